// SetSecurityInfo for files: the owner and group of an open regular file become the Unix account
// and group its SIDs name (fchown on the open descriptor, so no path can be swapped under it).
#include <sys/stat.h>

#include <cerrno>

#include "core/syscall_table.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/file.h"
#include "security/account_internal.h"

namespace platform {
namespace {

// The id of a SID S-1-22-<kind>-<id>, or of SYSTEM (0) when `kind` is users; false otherwise.
bool UnixIdOf(PSID sid, DWORD kind, uid_t* id) {
  if (!sid || !IsValidSid(sid)) return false;
  if (kind == SECURITY_UNIX_USERS_RID) {
    std::vector<BYTE> system = SystemSid();
    if (EqualSid(sid, system.data())) {
      *id = 0;
      return true;
    }
  }
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  static const BYTE kUnix[6] = {0, 0, 0, 0, 0, 22};
  for (int i = 0; i < 6; ++i)
    if (authority->Value[i] != kUnix[i]) return false;
  if (*GetSidSubAuthorityCount(sid) != 2 || *GetSidSubAuthority(sid, 0) != kind) return false;
  *id = static_cast<uid_t>(*GetSidSubAuthority(sid, 1));
  return true;
}

}  // namespace
}  // namespace platform

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                      PSID owner, PSID group, PACL, PACL) {
  if (type != SE_FILE_OBJECT ||
      (information & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0)
    return ERROR_NOT_SUPPORTED;
  DWORD saved = GetLastError();
  auto object = platform::LookupHandleAs<platform::IoObject>(handle);
  SetLastError(saved);
  int fd = object ? object->Fd() : -1;
  struct stat status {};
  if (fd < 0 || platform::sys::Fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    return ERROR_INVALID_HANDLE;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if ((information & OWNER_SECURITY_INFORMATION) &&
      !platform::UnixIdOf(owner, SECURITY_UNIX_USERS_RID, &uid))
    return ERROR_INVALID_SID;
  uid_t group_id = 0;
  if (information & GROUP_SECURITY_INFORMATION) {
    if (!platform::UnixIdOf(group, SECURITY_UNIX_GROUPS_RID, &group_id)) return ERROR_INVALID_SID;
    gid = static_cast<gid_t>(group_id);
  }
  if (platform::sys::Fchown(fd, uid, gid) != 0)
    return platform::Win32FromErrno(errno, platform::ErrnoContext::kFile);
  return ERROR_SUCCESS;
}
