// Private: the token object behind token handles, and what other parts of the platform read from
// a token (process creation adopts its Unix credentials; access checks read its SIDs).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel_object.h"
#include "platform/token.h"

namespace platform {

struct TokenGroup {
  std::vector<BYTE> sid;
  DWORD attributes = 0;
};

// Everything a token holds. Copyable: DuplicateTokenEx copies it.
struct TokenData {
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;  // impersonation tokens only
  LUID token_id{};
  LUID authentication_id{};  // the logon session; its logon SID is S-1-5-5-High-Low
  LUID modified_id{};
  std::vector<BYTE> user;  // the user SID
  std::vector<TokenGroup> groups;
  std::vector<LUID_AND_ATTRIBUTES> privileges;
  std::vector<BYTE> owner;          // default owner of new objects (user or a group SID)
  std::vector<BYTE> primary_group;  // default group of new objects
  std::vector<BYTE> default_dacl;   // empty: none
  TOKEN_SOURCE source{};
  // The Unix account behind the token.
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> unix_groups;  // supplementary groups, the primary one included
  // The token object's own descriptor (self-relative); empty: made from the defaults on demand.
  std::vector<BYTE> object_security;
};

class TokenObject : public KernelObject {
 public:
  explicit TokenObject(TokenData data) : data_(std::move(data)) {}

  TokenData Snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return data_;
  }
  template <class F>
  auto Modify(F&& change) {
    std::lock_guard<std::mutex> guard(lock_);
    return change(data_);
  }

 private:
  mutable std::mutex lock_;
  TokenData data_;
};

// The token behind a handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<TokenObject> LookupToken(HANDLE token);

// The Unix account and user SID a token stands for, as process creation needs them.
struct TokenIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups for setgroups
  std::vector<BYTE> user_sid;
};

// Fills *identity from a token handle; false with ERROR_INVALID_HANDLE for a handle that is not a
// token.
bool QueryTokenIdentity(HANDLE token, TokenIdentity* identity);

// A new primary token for account `uid` of computer `host` as it reaches this computer through a
// remote pipe: its user is the network account's SID (never a local account's), its groups
// Everyone, NETWORK, Authenticated Users and a fresh logon SID, its one privilege change-notify,
// and its Unix identity the unprivileged account nobody (65534), so that files opened while
// impersonating it are those everyone may open. Null with the last error when it cannot be made.
HANDLE CreateNetworkToken(const std::string& host, uint32_t uid);

// The process's own primary token (made on first use from the process's credentials).
std::shared_ptr<TokenObject> ProcessToken();

// The calling thread's impersonation token, or null when it does not impersonate.
std::shared_ptr<TokenObject> ThreadImpersonationToken();

// While it lives, the calling thread's file-system credentials are the process's own whatever the
// thread impersonates, and the ones it had come back when it ends (the thread's token stays
// meanwhile; safe also while the thread's other thread-local state is being destroyed). The
// platform's own stores (registry, event log) work under it: their files belong to the service, not
// to the client a thread impersonates. Costs nothing on a thread that does not impersonate.
class ProcessFileCredentials {
 public:
  ProcessFileCredentials();
  ~ProcessFileCredentials();
  ProcessFileCredentials(const ProcessFileCredentials&) = delete;
  ProcessFileCredentials& operator=(const ProcessFileCredentials&) = delete;

 private:
  bool switched_ = false;
  uint32_t uid_ = 0, gid_ = 0;  // the thread's file-system credentials before
  std::vector<uint32_t> groups_;
};

// RevertToSelf: drops the calling thread's token and gives it the process's own file-system
// credentials whenever the kernel's differ (a thread started by an impersonating thread carries
// its creator's). False with ERROR_ACCESS_DENIED when they could not be put back (or
// ERROR_NOT_ENOUGH_MEMORY when they could not even be read); the thread must
// then run nothing more on the service's behalf.
bool RestoreThreadIdentity();

// Whether a token holds `sid` as its user or as a group that counts for the check: enabled
// groups for allow ACEs; for deny ACEs also deny-only groups.
bool TokenHasSid(const TokenData& token, const BYTE* sid, bool for_deny);

// Whether the token may make `sid` the owner of an object: its user, a group marked
// SE_GROUP_OWNER, or any SID with SeRestorePrivilege enabled.
bool TokenMayOwn(const TokenData& token, const BYTE* sid);

// Whether a privilege is held and enabled.
bool TokenPrivilegeEnabled(const TokenData& token, DWORD privilege);

}  // namespace platform
