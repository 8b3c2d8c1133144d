// SetFileSecurityA: a DACL given to an existing file or directory as its permission bits, its
// access ACL and (for a directory's inheritable ACEs) its default ACL, through libacl.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/syscall_table.h"
#include "file/directory_security.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/security.h"
#include "security/account_internal.h"

namespace {

// The rights one ACL grants, by POSIX class.
struct Grants {
  // Each value holds rwx in its low three bits, 0 to 7. `everyone` feeds both the group and the
  // others class when the mode or ACL is built.
  mode_t owner = 0, everyone = 0;
  std::map<uid_t, mode_t> users;
  std::map<gid_t, mode_t> groups;
  // Decides the form of the result: without named users or groups the plain mode bits can express
  // all grants, with them an extended ACL is needed.
  bool named() const { return !users.empty() || !groups.empty(); }
  bool any() const { return owner || everyone || named(); }
};

// The uid or gid an S-1-22 SID (or SYSTEM, root) names; false for any other SID.
bool UnixIdOf(PSID sid, bool* is_group, uint32_t* id) {
  // SYSTEM has to be tested first, because its SID does not have the two-part S-1-22 shape that
  // the checks below demand.
  if (EqualSid(sid, platform::SystemSid().data())) {
    *is_group = false;
    *id = 0;
    return true;
  }
  auto* authority = GetSidIdentifierAuthority(sid);
  if (!authority || authority->Value[5] != 22 || *GetSidSubAuthorityCount(sid) != 2) return false;
  DWORD kind = *GetSidSubAuthority(sid, 0);
  if (kind != SECURITY_UNIX_USERS_RID && kind != SECURITY_UNIX_GROUPS_RID) return false;
  *is_group = kind == SECURITY_UNIX_GROUPS_RID;
  *id = *GetSidSubAuthority(sid, 1);
  return true;
}

// ORs `bits` into the class that `sid` falls in, so several ACEs for one account add up: 4 and
// then 2 give 6. A SID that is neither Everyone nor a Unix account or group adds nothing.
void Grant(Grants* grants, PSID sid, mode_t bits, uid_t owner) {
  if (EqualSid(sid, platform::EveryoneSid().data())) {
    grants->everyone |= bits;
    return;
  }
  bool is_group = false;
  uint32_t id = 0;
  if (!UnixIdOf(sid, &is_group, &id)) return;
  // The file's owner goes to the owner class and not to `users`, since a POSIX access check for
  // the owner looks at the owner entry alone and would pass over a named entry with the same uid.
  if (is_group)
    grants->groups[id] |= bits;
  else if (id == owner)
    grants->owner |= bits;
  else
    grants->users[id] |= bits;
}

// The grants of `dacl` on the object itself (`inherited` false) or for what is made in it.
bool ReadGrants(PACL dacl, uid_t owner, bool inherited, Grants* grants) {
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    LPVOID entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    BYTE flags = ace->Header.AceFlags;
    bool inherits = flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    bool only_inherits = flags & INHERIT_ONLY_ACE;
    // An ACE without inherit flags counts only for the object itself, one that also has
    // INHERIT_ONLY only for what is made inside, and one with just OBJECT_INHERIT or
    // CONTAINER_INHERIT in both passes.
    if (inherited ? !inherits : only_inherits) continue;
    Grant(grants, &ace->SidStart, platform::PosixBitsOfMask(ace->Mask), owner);
  }
  return true;
}

struct AclFree {
  void operator()(void* acl) const { acl_free(acl); }
};
using AclOwner = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Takes the ACL by address because acl_create_entry may move it. `qualifier` is the uid or gid of
// a named entry, and null for the tags that carry no id.
bool AddEntry(acl_t* acl, acl_tag_t tag, const void* qualifier, mode_t bits) {
  acl_entry_t entry;
  acl_permset_t permissions;
  if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0) return false;
  if (qualifier && acl_set_qualifier(entry, qualifier) != 0) return false;
  if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0) return false;
  if ((bits & 04) && acl_add_perm(permissions, ACL_READ) != 0) return false;
  if ((bits & 02) && acl_add_perm(permissions, ACL_WRITE) != 0) return false;
  if ((bits & 01) && acl_add_perm(permissions, ACL_EXECUTE) != 0) return false;
  return true;
}

// The ACL of `grants`, with a mask when it has named entries; null with errno set on failure.
acl_t MakeAcl(const Grants& grants) {
  // Room for the three base entries, the mask and each named entry, so adding them need not move
  // the ACL away from the pointer `owned` holds. Two users and one group make 7.
  acl_t acl = acl_init(static_cast<int>(4 + grants.users.size() + grants.groups.size()));
  if (!acl) return nullptr;
  AclOwner owned(acl);
  // Everyone's bits go to the owning group as well as to others: a member of that group is judged
  // by the group entries and never reaches the others entry.
  bool ok = AddEntry(&acl, ACL_USER_OBJ, nullptr, grants.owner) &&
            AddEntry(&acl, ACL_GROUP_OBJ, nullptr, grants.everyone) &&
            AddEntry(&acl, ACL_OTHER, nullptr, grants.everyone);
  for (const auto& [uid, bits] : grants.users) ok = ok && AddEntry(&acl, ACL_USER, &uid, bits);
  for (const auto& [gid, bits] : grants.groups) ok = ok && AddEntry(&acl, ACL_GROUP, &gid, bits);
  // An ACL with named entries is valid only with a mask. acl_calc_mask raises the 0 given here to
  // the union of the group and named entries: everyone 4 and a user with 6 give mask 6.
  if (ok && grants.named()) ok = AddEntry(&acl, ACL_MASK, nullptr, 0) && acl_calc_mask(&acl) == 0;
  if (!ok) return nullptr;
  // From here the caller owns the ACL and must acl_free it; on the earlier returns `owned` does
  // so.
  owned.release();
  return acl;
}

BOOL FailAcl(int error) {
  if (error == ENOTSUP || error == EOPNOTSUPP) return platform::Fail(ERROR_NOT_SUPPORTED);
  return platform::FailWithErrno(error);
}

}  // namespace

BOOL SetFileSecurityA(LPCSTR file_name, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR sd) {
  if (!file_name || !sd) return platform::Fail(ERROR_INVALID_PARAMETER);
  if (information != DACL_SECURITY_INFORMATION) return platform::Fail(ERROR_NOT_SUPPORTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return platform::Fail(ERROR_INVALID_SECURITY_DESCR);
  std::string path;
  if (!platform::ToPosixPath(file_name, &path)) return FALSE;
  struct stat st {};
  if (platform::sys::Stat(path.c_str(), &st) != 0) return platform::FailWithPathErrno(errno, path);
  const bool directory = S_ISDIR(st.st_mode);
  // chmod replaces the set-id and sticky bits along with the rest, so they are kept aside and
  // merged into each mode passed to it below.
  const mode_t special = st.st_mode & 07000;

  // An absent or null DACL means full access for everyone. A DACL that is there but has no ACEs is
  // different: it goes on below and ends as mode 0 plus the special bits.
  if (!present || !dacl) {
    if (directory) acl_delete_def_file(path.c_str());
    if (platform::sys::Chmod(path.c_str(), special | (directory ? 0777 : 0666)) != 0)
      return platform::FailWithPathErrno(errno, path);
    return TRUE;
  }
  // Both sets are read before the file is touched, so a malformed ACL fails with nothing changed.
  Grants own, inherited;
  if (!ReadGrants(dacl, st.st_uid, false, &own) ||
      (directory && !ReadGrants(dacl, st.st_uid, true, &inherited)))
    return platform::Fail(ERROR_INVALID_SECURITY_DESCR);

  // Owner 6 and everyone 4, for example, become 0644.
  if (!own.named()) {
    // Permission bits say it all; an ACL left from before goes with the chmod of a minimal one.
    mode_t mode = special | own.owner << 6 | own.everyone << 3 | own.everyone;
    AclOwner minimal(acl_from_mode(mode & 0777));
    if (!minimal || acl_set_file(path.c_str(), ACL_TYPE_ACCESS, minimal.get()) != 0) {
      // A file system without ACLs has no old one to replace, so that error is passed over and the
      // chmod below does the work. The ACL also cannot carry the special bits, which is why the
      // chmod follows in either case.
      int error = errno;
      if (error != ENOTSUP && error != EOPNOTSUPP) return FailAcl(error);
    }
    if (platform::sys::Chmod(path.c_str(), mode) != 0)
      return platform::FailWithPathErrno(errno, path);
  } else {
    AclOwner access(MakeAcl(own));
    // Named entries have no equivalent in mode bits, so here a file system without ACLs is a
    // failure, reported as ERROR_NOT_SUPPORTED.
    if (!access || acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.get()) != 0)
      return FailAcl(errno);
  }
  if (directory) {
    // Without inheritable grants an earlier default ACL must go, or new files would still receive
    // its entries. Where ACLs are unsupported there is none to remove, so that error is ignored.
    if (inherited.any()) {
      AclOwner made(MakeAcl(inherited));
      if (!made || acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, made.get()) != 0)
        return FailAcl(errno);
    } else if (acl_delete_def_file(path.c_str()) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return FailAcl(errno);
    }
  }
  return TRUE;
}
