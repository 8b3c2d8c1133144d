// Impersonation: each thread may run as another account. The thread keeps the token, and its
// file-system credentials (fsuid, fsgid, supplementary groups) are switched with the raw system
// calls, which change the calling thread only; the C library's wrappers would change every
// thread of the process. RevertToSelf puts back the process's own credentials.
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "core/kernel_object.h"
#include "core/thread_state.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "security/token_internal.h"

namespace platform {
namespace {

thread_local std::shared_ptr<TokenObject> t_token;
// Whether this thread's file-system credentials differ from the process's own.
thread_local bool t_switched = false;

struct Credentials {
  uint32_t uid;
  uint32_t gid;
  std::vector<uint32_t> groups;

  // The same access to files: same fsuid, fsgid and set of groups (the fsgid counted in).
  bool SameAccess(const Credentials& other) const {
    return uid == other.uid && gid == other.gid && GroupSet() == other.GroupSet();
  }
  std::set<uint32_t> GroupSet() const {
    std::set<uint32_t> set(groups.begin(), groups.end());
    set.insert(gid);
    return set;
  }
};

Credentials CredentialsOf(const TokenData& t) { return {t.uid, t.gid, t.unix_groups}; }

// The process's own credentials, exactly as they were before any thread switched: read once, at
// the first impersonation (no thread can have switched before it).
const Credentials& ProcessCredentials() {
  static const Credentials* own = [] {
    ProcessToken();  // the process token is made from the same unswitched credentials
    int count = getgroups(0, nullptr);
    std::vector<gid_t> list(count > 0 ? count : 0);
    if (count > 0) count = getgroups(count, list.data());
    auto* credentials =
        new Credentials{static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid()), {}};
    for (int i = 0; i < count; ++i) credentials->groups.push_back(static_cast<uint32_t>(list[i]));
    return credentials;
  }();
  return *own;
}

long CurrentFsUid() { return syscall(SYS_setfsuid, -1); }
long CurrentFsGid() { return syscall(SYS_setfsgid, -1); }

// Switches the calling thread's file-system credentials. Groups and fsgid go first: dropping the
// fsuid from root also drops the file-system capabilities, and going back to root restores them.
bool Apply(const Credentials& to, bool to_process) {
  std::vector<gid_t> groups(to.groups.begin(), to.groups.end());
  if (to_process) {
    syscall(SYS_setfsuid, static_cast<uid_t>(to.uid));
    syscall(SYS_setfsgid, static_cast<gid_t>(to.gid));
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
    return CurrentFsUid() == to.uid && CurrentFsGid() == to.gid;
  }
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
  syscall(SYS_setfsgid, static_cast<gid_t>(to.gid));
  if (CurrentFsGid() != to.gid) return false;
  syscall(SYS_setfsuid, static_cast<uid_t>(to.uid));
  return CurrentFsUid() == to.uid;
}

// Makes `token` the thread's token, switching the credentials to its account.
bool Impersonate(std::shared_ptr<TokenObject> token) {
  const Credentials& own = ProcessCredentials();
  const Credentials wanted = CredentialsOf(token->Snapshot());
  if (wanted.SameAccess(own)) {
    if (t_switched && !Apply(own, true)) return Fail(ERROR_ACCESS_DENIED);
    t_switched = false;
  } else if (!Apply(wanted, false)) {
    // Put back what was there: the process's own, or the previous token's account.
    if (t_switched && t_token) {
      Apply(CredentialsOf(t_token->Snapshot()), false);
    } else {
      Apply(own, true);
      t_switched = false;
    }
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
  } else {
    t_switched = true;
  }
  t_token = std::move(token);
  return true;
}

// Whether `thread` is the calling thread; false with the last error set otherwise
// (ERROR_NOT_SUPPORTED for another thread: only a thread's own credentials can be switched).
bool IsCallingThread(HANDLE thread) {
  if (thread == GetCurrentThread()) return true;
  auto object = LookupHandleAs<ThreadObject>(thread);
  if (!object) return false;
  if (object != CurrentThreadObject()) return Fail(ERROR_NOT_SUPPORTED);
  return true;
}

std::shared_ptr<TokenObject> ImpersonationCopy(const TokenData& source,
                                               SECURITY_IMPERSONATION_LEVEL level) {
  TokenData copy = source;
  copy.type = TokenImpersonation;
  copy.level = level;
  AllocateLocallyUniqueId(&copy.token_id);
  return std::make_shared<TokenObject>(std::move(copy));
}

}  // namespace

std::shared_ptr<TokenObject> ThreadImpersonationToken() { return t_token; }

}  // namespace platform

BOOL RevertToSelf() {
  if (platform::t_switched) {
    if (!platform::Apply(platform::ProcessCredentials(), true))
      return platform::Fail(ERROR_ACCESS_DENIED);
    platform::t_switched = false;
  }
  platform::t_token.reset();
  return TRUE;
}

BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
  if (thread && !platform::IsCallingThread(*thread)) return FALSE;
  if (!token) return RevertToSelf();
  auto object = platform::LookupToken(token);
  if (!object) return FALSE;
  if (object->Snapshot().type != TokenImpersonation) return platform::Fail(ERROR_BAD_TOKEN_TYPE);
  return platform::Impersonate(std::move(object)) ? TRUE : FALSE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  auto object = platform::LookupToken(token);
  if (!object) return FALSE;
  platform::TokenData data = object->Snapshot();
  if (data.type == TokenPrimary) object = platform::ImpersonationCopy(data, SecurityImpersonation);
  return platform::Impersonate(std::move(object)) ? TRUE : FALSE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  if (level < SecurityAnonymous || level > SecurityDelegation)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  auto copy = platform::ImpersonationCopy(platform::ProcessToken()->Snapshot(), level);
  return platform::Impersonate(std::move(copy)) ? TRUE : FALSE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, PHANDLE token) {
  if (!token) return platform::Fail(ERROR_INVALID_PARAMETER);
  if (!platform::IsCallingThread(thread)) return FALSE;
  if (!platform::t_token) return platform::Fail(ERROR_NO_TOKEN);
  HANDLE handle = platform::InsertHandle(platform::t_token);
  if (!handle) return FALSE;
  *token = handle;
  return TRUE;
}
