// Secret files named by settings (the stored passwords' key): read whole, with the process's own
// file credentials, and only from a file that nobody but its owner may reach.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/syscall_table.h"
#include "core/unique_fd.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "security/token_internal.h"

namespace platform {

BOOL ReadSecretSetting(const std::string& setting, const std::string& fallback, BYTE* buffer,
                       size_t size) {
  if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
  std::string path = Setting(setting, fallback);
  if (path.empty()) path = fallback;
  if (path.empty() || path[0] != '/') path = InstancePath(path);
  ProcessFileCredentials own_files;
  UniqueFd file(sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return FailWithErrno(errno, ErrnoContext::kPath);
  struct stat st {};
  DWORD error = ERROR_SUCCESS;
  if (sys::Fstat(file.get(), &st) != 0) {
    error = Win32FromErrno(errno);
  } else if ((st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;  // a secret others may reach is no secret
  } else if (st.st_size != static_cast<off_t>(size)) {
    error = ERROR_INVALID_DATA;
  } else {
    size_t got = 0;
    while (got < size) {
      ssize_t n = sys::Read(file.get(), buffer + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? Win32FromErrno(errno) : ERROR_INVALID_DATA;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  if (error == ERROR_SUCCESS) return TRUE;
  explicit_bzero(buffer, size);
  return Fail(error);
}

}  // namespace platform
