// Tokens: made from a Unix account (uid, gid, groups) with the SIDs and privileges that account
// has here, held by handles, copied by DuplicateTokenEx, queried and adjusted. The process token
// is one shared object made on first use from the process's own credentials.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/out_of_memory.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "security/account_internal.h"
#include "security/security_internal.h"
#include "security/token_internal.h"

namespace platform {
namespace {

// Gathers an account's identity into a TokenData value and wraps it in a shared TokenObject that
// handles refer to. Readers take a Snapshot and work on that copy, while AdjustTokenPrivileges
// changes the shared object through Modify, so each handle to the same object sees the change.
// DuplicateTokenEx turns a snapshot into a new object that is adjusted separately. Queries go
// through BuildInformation, which lays the answer out in an InfoBuilder with offsets; these become
// pointers only when the result is copied into the caller's buffer.
struct Privilege {
  DWORD value;
  const char* name;
};

// Searched by name in LookupPrivilegeValueA and by value in LookupPrivilegeNameA. The value is the
// low part of the LUID; the high part is 0 for each privilege here.
const Privilege kPrivileges[] = {
    {2, SE_CREATE_TOKEN_NAME},
    {3, SE_ASSIGNPRIMARYTOKEN_NAME},
    {4, SE_LOCK_MEMORY_NAME},
    {5, SE_INCREASE_QUOTA_NAME},
    {6, SE_MACHINE_ACCOUNT_NAME},
    {7, SE_TCB_NAME},
    {8, SE_SECURITY_NAME},
    {9, SE_TAKE_OWNERSHIP_NAME},
    {10, SE_LOAD_DRIVER_NAME},
    {11, SE_SYSTEM_PROFILE_NAME},
    {12, SE_SYSTEMTIME_NAME},
    {13, SE_PROF_SINGLE_PROCESS_NAME},
    {14, SE_INC_BASE_PRIORITY_NAME},
    {15, SE_CREATE_PAGEFILE_NAME},
    {16, SE_CREATE_PERMANENT_NAME},
    {17, SE_BACKUP_NAME},
    {18, SE_RESTORE_NAME},
    {19, SE_SHUTDOWN_NAME},
    {20, SE_DEBUG_NAME},
    {21, SE_AUDIT_NAME},
    {22, SE_SYSTEM_ENVIRONMENT_NAME},
    {23, SE_CHANGE_NOTIFY_NAME},
    {24, SE_REMOTE_SHUTDOWN_NAME},
};

// What root holds: the privileges the service uses, and those a system account has by default.
// Enabled-by-default ones start enabled; the others are held and enabled on demand.
const struct {
  DWORD value;
  bool enabled;
} kRootPrivileges[] = {
    {SE_ASSIGNPRIMARYTOKEN_PRIVILEGE, false},
    {5, false},  // increase quota
    {SE_TCB_PRIVILEGE, true},
    {SE_SECURITY_PRIVILEGE, false},
    {SE_TAKE_OWNERSHIP_PRIVILEGE, false},
    {12, false},  // system time
    {14, true},   // increase base priority
    {16, true},   // create permanent objects
    {SE_BACKUP_PRIVILEGE, false},
    {SE_RESTORE_PRIVILEGE, false},
    {19, false},  // shut down
    {20, true},   // debug
    {21, true},   // audit
    {SE_CHANGE_NOTIFY_PRIVILEGE, true},
};

// SE_GROUP_ENABLED is the bit TokenHasSid looks for, so a group with these attributes counts for
// both allowing and denying.
constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// A privilege that starts disabled is still listed, with attributes 0. That matters because
// AdjustTokenPrivileges can enable only what the token already holds.
LUID_AND_ATTRIBUTES PrivilegeEntry(DWORD value, bool enabled) {
  LUID_AND_ATTRIBUTES entry{};
  entry.Luid.LowPart = value;
  entry.Attributes = enabled ? (SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED) : 0;
  return entry;
}

LUID NewLuid() {
  LUID luid;
  // The address is not null, which is the one case AllocateLocallyUniqueId rejects, so the result
  // needs no check.
  AllocateLocallyUniqueId(&luid);
  return luid;
}

// A token for an account whose credentials are known.
TokenData BuildToken(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& unix_groups) {
  TokenData t;
  t.type = TokenPrimary;
  t.level = SecurityImpersonation;
  t.token_id = NewLuid();
  // Stands for the logon rather than for this token object: the logon SID below is made from it,
  // and DuplicateTokenEx keeps it while replacing token_id.
  t.authentication_id = NewLuid();
  t.modified_id = t.token_id;
  t.uid = uid;
  t.gid = gid;
  // The primary group goes first and is skipped in the loop, so it is listed once: gid 100 with
  // groups {4, 100, 27} gives 100, 4, 27.
  t.unix_groups.push_back(gid);
  for (uint32_t g : unix_groups)
    if (g != gid) t.unix_groups.push_back(g);

  t.user = UnixUserSid(uid);
  for (uint32_t g : t.unix_groups) t.groups.push_back({UnixGroupSid(g), kGroupOn});
  t.groups.push_back({EveryoneSid(), kGroupOn});
  t.groups.push_back({AuthenticatedUsersSid(), kGroupOn});
  // Must follow the loop above, since the decision takes the complete group list.
  const bool administrator = IsAdministratorAccount(uid, t.unix_groups);
  if (administrator) t.groups.push_back({AdministratorsSid(), kGroupOn | SE_GROUP_OWNER});
  t.groups.push_back({LogonSid(t.authentication_id), kGroupOn | SE_GROUP_LOGON_ID});

  // Members of Administrators create objects owned by the alias, as on NT; others own them.
  t.owner = administrator ? AdministratorsSid() : t.user;
  t.primary_group = UnixGroupSid(gid);

  // Default DACL: the user and SYSTEM have all access.
  const std::vector<BYTE> system = SystemSid();
  // Each ACE takes 8 bytes for header and mask, plus its SID. A 16-byte user SID and a 12-byte
  // SYSTEM SID would give 8 + 24 + 20 = 52. If the user is SYSTEM, a single ACE serves both.
  DWORD size =
      sizeof(ACL) + 8 + static_cast<DWORD>(t.user.size()) +
      (SidEquals(t.user.data(), system.data()) ? 0 : 8 + static_cast<DWORD>(system.size()));
  t.default_dacl.resize(size);
  PACL dacl = reinterpret_cast<PACL>(t.default_dacl.data());
  InitializeAcl(dacl, size, ACL_REVISION);
  AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, t.user.data());
  // Must be the same test as in the size computation, because the ACL was sized for exactly the
  // ACEs added here.
  if (!SidEquals(t.user.data(), system.data()))
    AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, const_cast<BYTE*>(system.data()));

  // Only uid 0 gets the root set. A member of Administrators with another uid gets the group and
  // the owner SID, but no more privileges than other users.
  if (uid == 0) {
    for (const auto& p : kRootPrivileges)
      t.privileges.push_back(PrivilegeEntry(p.value, p.enabled));
  } else {
    t.privileges.push_back(PrivilegeEntry(SE_CHANGE_NOTIFY_PRIVILEGE, true));
  }
  std::memcpy(t.source.SourceName, "Unix", 4);
  return t;
}

HANDLE NewTokenHandle(TokenData data, bool inheritable = false) {
  return InsertHandle(std::make_shared<TokenObject>(std::move(data)), inheritable);
}

// Lays out one information class: the fixed part, then SIDs and ACLs it points at.
class InfoBuilder {
 public:
  // The fixed part starts zeroed, so a pointer field that no Append call names reaches the caller
  // as null.
  explicit InfoBuilder(size_t fixed) : bytes_(fixed) {}
  // The pointer holds only until the next Append, which may move the bytes; callers therefore ask
  // again for each write.
  BYTE* at(size_t offset) { return bytes_.data() + offset; }
  // Appends `data` at a 4-byte boundary and records that the pointer at `field` points at it.
  void Append(size_t field, const std::vector<BYTE>& data) {
    // Rounds up to a multiple of 4: data appended to 29 bytes starts at 32, and data appended to
    // 32 bytes starts at 32.
    size_t offset = (bytes_.size() + 3) & ~size_t{3};
    bytes_.resize(offset + data.size());
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
    // Offsets are kept instead of addresses because the vector may still move and the data finally
    // lives in the caller's buffer.
    fixups_.push_back({field, offset});
  }
  DWORD size() const { return static_cast<DWORD>(bytes_.size()); }
  // `out` must hold size() bytes. The pointers written lead into `out` itself, so they stay good
  // only while that buffer stays where it is.
  void CopyTo(BYTE* out) const {
    std::memcpy(out, bytes_.data(), bytes_.size());
    for (const auto& [field, offset] : fixups_) {
      BYTE* target = out + offset;
      // Copied bytewise because the caller's buffer need not be aligned for a pointer.
      std::memcpy(out + field, &target, sizeof target);
    }
  }

 private:
  std::vector<BYTE> bytes_;
  std::vector<std::pair<size_t, size_t>> fixups_;
};

// Replaces the caller's builder with one sized for the requested class. Returns false through Fail
// for a class not handled here, or for the impersonation level of a primary token.
bool BuildInformation(const TokenData& t, TOKEN_INFORMATION_CLASS kind, InfoBuilder* out) {
  switch (kind) {
    case TokenUser:
      *out = InfoBuilder(sizeof(TOKEN_USER));
      out->Append(offsetof(TOKEN_USER, User.Sid), t.user);
      return true;
    case TokenGroups: {
      // With 8-byte pointers the array starts at 8 and an entry takes 16 bytes, so three groups
      // make a fixed part of 56 bytes, and the first SID lands at offset 56.
      const size_t base = offsetof(TOKEN_GROUPS, Groups);
      *out = InfoBuilder(base + t.groups.size() * sizeof(SID_AND_ATTRIBUTES));
      DWORD count = static_cast<DWORD>(t.groups.size());
      Store32(out->at(0), count);
      for (size_t i = 0; i < t.groups.size(); ++i) {
        size_t entry = base + i * sizeof(SID_AND_ATTRIBUTES);
        Store32(out->at(entry + offsetof(SID_AND_ATTRIBUTES, Attributes)), t.groups[i].attributes);
        out->Append(entry + offsetof(SID_AND_ATTRIBUTES, Sid), t.groups[i].sid);
      }
      return true;
    }
    case TokenPrivileges: {
      // These entries hold their LUIDs by value, so there is nothing to append or fix up and the
      // array is copied whole.
      const size_t base = offsetof(TOKEN_PRIVILEGES, Privileges);
      *out = InfoBuilder(base + t.privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
      Store32(out->at(0), static_cast<DWORD>(t.privileges.size()));
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!t.privileges.empty())
        std::memcpy(out->at(base), t.privileges.data(),
                    t.privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
      return true;
    }
    case TokenOwner:
      *out = InfoBuilder(sizeof(TOKEN_OWNER));
      out->Append(offsetof(TOKEN_OWNER, Owner), t.owner);
      return true;
    case TokenPrimaryGroup:
      *out = InfoBuilder(sizeof(TOKEN_PRIMARY_GROUP));
      out->Append(offsetof(TOKEN_PRIMARY_GROUP, PrimaryGroup), t.primary_group);
      return true;
    case TokenDefaultDacl:
      *out = InfoBuilder(sizeof(TOKEN_DEFAULT_DACL));
      // Without a default DACL the pointer stays null, instead of pointing at an empty block.
      if (!t.default_dacl.empty())
        out->Append(offsetof(TOKEN_DEFAULT_DACL, DefaultDacl), t.default_dacl);
      return true;
    case TokenSource:
      *out = InfoBuilder(sizeof(TOKEN_SOURCE));
      std::memcpy(out->at(0), &t.source, sizeof t.source);
      return true;
    case TokenType:
      *out = InfoBuilder(sizeof(TOKEN_TYPE));
      std::memcpy(out->at(0), &t.type, sizeof t.type);
      return true;
    case TokenImpersonationLevel:
      if (t.type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
      *out = InfoBuilder(sizeof(SECURITY_IMPERSONATION_LEVEL));
      std::memcpy(out->at(0), &t.level, sizeof t.level);
      return true;
    case TokenStatistics: {
      TOKEN_STATISTICS s{};
      s.TokenId = t.token_id;
      s.AuthenticationId = t.authentication_id;
      s.ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
      s.TokenType = t.type;
      // A primary token stores SecurityImpersonation as its level, but the level has meaning only
      // for impersonation tokens, so the stored value is not reported.
      s.ImpersonationLevel = t.type == TokenImpersonation ? t.level : SecurityAnonymous;
      s.GroupCount = static_cast<DWORD>(t.groups.size());
      s.PrivilegeCount = static_cast<DWORD>(t.privileges.size());
      s.ModifiedId = t.modified_id;
      *out = InfoBuilder(sizeof s);
      std::memcpy(out->at(0), &s, sizeof s);
      return true;
    }
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

// The result points into t.privileges and is lost once an entry is added or erased. Both halves of
// the LUID must match.
LUID_AND_ATTRIBUTES* FindPrivilege(TokenData& t, const LUID& luid) {
  for (auto& p : t.privileges)
    if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart) return &p;
  return nullptr;
}

}  // namespace

std::shared_ptr<TokenObject> LookupToken(HANDLE token) {
  return LookupHandleAs<TokenObject>(token);
}

bool QueryTokenIdentity(HANDLE token, TokenIdentity* identity) {
  auto object = LookupToken(token);
  if (!object) return false;
  // One snapshot supplies all the fields, so they describe the same state of the token.
  TokenData t = object->Snapshot();
  identity->uid = t.uid;
  identity->gid = t.gid;
  identity->groups = t.unix_groups;
  identity->user_sid = t.user;
  return true;
}

std::shared_ptr<TokenObject> ProcessToken() {
  // Made once, before any thread impersonates (SetThreadToken asks for it first), so the
  // credentials read here are the process's own.
  static std::shared_ptr<TokenObject>* token = [] {
    std::vector<uint32_t> groups;
    // A size of 0 only asks for the number of groups; the second call fetches them.
    int count = getgroups(0, nullptr);
    std::vector<gid_t> list(count > 0 ? count : 0);
    // If this call fails, count becomes -1, the loop below does not run, and the token is built
    // with the effective gid as its only Unix group.
    if (count > 0) count = getgroups(count, list.data());
    for (int i = 0; i < count; ++i) groups.push_back(static_cast<uint32_t>(list[i]));
    // The shared pointer is created with new and never deleted, so the token remains usable while
    // static objects are destroyed at process exit.
    return new std::shared_ptr<TokenObject>(std::make_shared<TokenObject>(
        BuildToken(static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid()), groups)));
  }();
  return *token;
}

// With for_deny, a group marked deny-only also counts: it can make a deny entry match but cannot
// help an allow entry. The user's own SID matches either way. `sid` must be valid, because its
// length is read from its bytes.
bool TokenHasSid(const TokenData& token, const BYTE* sid, bool for_deny) {
  if (SidEquals(token.user.data(), sid)) return true;
  for (const TokenGroup& group : token.groups) {
    bool counts = (group.attributes & SE_GROUP_ENABLED) ||
                  (for_deny && (group.attributes & SE_GROUP_USE_FOR_DENY_ONLY));
    if (counts && SidEquals(group.sid.data(), sid)) return true;
  }
  return false;
}

// Accepts the user, or a group carrying SE_GROUP_OWNER, which BuildToken gives only to
// Administrators. Ordinary membership is not enough. An enabled restore privilege permits any
// owner SID.
bool TokenMayOwn(const TokenData& token, const BYTE* sid) {
  if (SidEquals(token.user.data(), sid)) return true;
  for (const TokenGroup& group : token.groups)
    if ((group.attributes & SE_GROUP_OWNER) && SidEquals(group.sid.data(), sid)) return true;
  return TokenPrivilegeEnabled(token, SE_RESTORE_PRIVILEGE);
}

// Holding the privilege is not enough: one held but disabled gives false, the same as one not
// held.
bool TokenPrivilegeEnabled(const TokenData& token, DWORD privilege) {
  for (const auto& p : token.privileges)
    if (p.Luid.HighPart == 0 && p.Luid.LowPart == privilege)
      return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  return false;
}

HANDLE CreateNetworkToken(const std::string& host, uint32_t uid) {
  return platform::OrOutOfMemory<HANDLE>(nullptr, [&]() -> HANDLE {
    // The remote uid goes only into the user SID. On the Unix side the token is this account
    // whatever uid is given, so remote uid 0 gets neither root's uid nor its privileges.
    constexpr uint32_t kNobody = 65534;
    TokenData t;
    t.type = TokenPrimary;
    t.level = SecurityImpersonation;
    t.token_id = NewLuid();
    t.authentication_id = NewLuid();
    t.modified_id = t.token_id;
    t.uid = kNobody;
    t.gid = kNobody;
    t.unix_groups.push_back(kNobody);
    t.user = NetworkAccountSid(host, uid);
    t.groups.push_back({EveryoneSid(), kGroupOn});
    t.groups.push_back({NetworkSid(), kGroupOn});
    t.groups.push_back({AuthenticatedUsersSid(), kGroupOn});
    t.groups.push_back({LogonSid(t.authentication_id), kGroupOn | SE_GROUP_LOGON_ID});
    t.owner = t.user;
    // No local group belongs to the remote account, so its own SID fills this place too.
    t.primary_group = t.user;
    // Room for one ACE, the user's: a 28-byte SID would give 8 + 8 + 28 = 44 bytes. Unlike
    // BuildToken, this default DACL has no entry for SYSTEM.
    DWORD size = sizeof(ACL) + 8 + static_cast<DWORD>(t.user.size());
    t.default_dacl.resize(size);
    PACL dacl = reinterpret_cast<PACL>(t.default_dacl.data());
    InitializeAcl(dacl, size, ACL_REVISION);
    AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, t.user.data());
    t.privileges.push_back(PrivilegeEntry(SE_CHANGE_NOTIFY_PRIVILEGE, true));
    std::memcpy(t.source.SourceName, "Network", 7);
    return NewTokenHandle(std::move(t));
  });
}

HANDLE CreateTokenForUnixAccount(DWORD uid) {
  return platform::OrOutOfMemory<HANDLE>(nullptr, [&]() -> HANDLE {
    UnixUser user;
    // The uid must belong to a known account, since the gid and the group list come from its
    // record.
    if (!FindUnixUserByUid(uid, &user)) {
      SetLastError(ERROR_NO_SUCH_USER);
      return nullptr;
    }
    return NewTokenHandle(BuildToken(user.uid, user.gid, UnixGroupsOf(user)));
  });
}

}  // namespace platform

using platform::Fail;
using platform::TokenData;

BOOL AllocateLocallyUniqueId(PLUID luid) {
  // The atomic counter gives concurrent callers different low parts, and the process id in the
  // high part separates processes. As that id is not 0, these LUIDs also differ from the privilege
  // LUIDs, whose high part is 0.
  static std::atomic<DWORD> next{1000};
  if (!luid) return Fail(ERROR_INVALID_PARAMETER);
  luid->LowPart = next.fetch_add(1);
  luid->HighPart = static_cast<LONG>(getpid());
  return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  return platform::OrOutOfMemory<BOOL>(FALSE, [&]() -> BOOL {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    // Only the value GetCurrentProcess returns is accepted; there is no lookup of other processes.
    if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
    // Each call makes a new handle to the one shared object, so privileges adjusted through one
    // handle change for all of them.
    HANDLE handle = platform::InsertHandle(platform::ProcessToken());
    if (!handle) return FALSE;
    *token = handle;
    return TRUE;
  });
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information,
                         DWORD length, PDWORD returned) {
  // Required even when the caller's buffer is large enough, because the size is stored on success
  // as well.
  if (!returned) return Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::LookupToken(token);
  if (!object) return FALSE;
  platform::InfoBuilder built(0);
  if (!platform::BuildInformation(object->Snapshot(), kind, &built)) return FALSE;
  *returned = built.size();
  // The needed size has been stored by now, so a caller can pass a null buffer first, allocate
  // that many bytes and call again.
  if (!information || length < built.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  built.CopyTo(static_cast<BYTE*>(information));
  return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE result) {
  return platform::OrOutOfMemory<BOOL>(FALSE, [&]() -> BOOL {
    // The level is range-checked for a primary token too, although it is then not used.
    if (!result || (type != TokenPrimary && type != TokenImpersonation) ||
        level < SecurityAnonymous || level > SecurityDelegation)
      return Fail(ERROR_INVALID_PARAMETER);
    auto object = platform::LookupToken(existing);
    if (!object) return FALSE;
    TokenData data = object->Snapshot();
    if (data.type == TokenImpersonation) {
      // Duplicating may keep or lower the level but not raise it: from SecurityIdentification, a
      // request for SecurityImpersonation fails. A primary source has no such limit.
      if (type == TokenImpersonation && level > data.level)
        return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
      // A primary token can be made only from one that may fully impersonate; an anonymous or
      // identification token would otherwise gain rights by being copied.
      if (type == TokenPrimary && data.level < SecurityImpersonation)
        return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    }
    // Without a descriptor the copy keeps the object_security that came with the snapshot.
    if (attributes && attributes->lpSecurityDescriptor) {
      platform::SdParts parts;
      if (!platform::ReadSd(attributes->lpSecurityDescriptor, &parts)) return FALSE;
      // The parts point into the caller's descriptor, so they are written out into a buffer the
      // new token owns.
      data.object_security = platform::SelfRelative(parts);
    }
    data.type = type;
    data.level = type == TokenImpersonation ? level : SecurityImpersonation;
    // Only the token's own id is renewed. The authentication id, modified id, groups and current
    // privilege states carry over from the source.
    data.token_id = platform::NewLuid();
    HANDLE handle =
        platform::NewTokenHandle(std::move(data), attributes && attributes->bInheritHandle);
    if (!handle) return FALSE;
    *result = handle;
    return TRUE;
  });
}

BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE result) {
  return DuplicateTokenEx(existing, TOKEN_ALL_ACCESS, nullptr, level, TokenImpersonation, result);
}

BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID value) {
  if (!name || !value) return Fail(ERROR_INVALID_PARAMETER);
  if (!platform::IsLocalSystemName(system)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  for (const auto& p : platform::kPrivileges) {
    // Names match without regard to case.
    if (strcasecmp(p.name, name) == 0) {
      value->LowPart = p.value;
      value->HighPart = 0;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL LookupPrivilegeNameA(LPCSTR system, PLUID value, LPSTR name, LPDWORD length) {
  if (!value || !length) return Fail(ERROR_INVALID_PARAMETER);
  if (!platform::IsLocalSystemName(system)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  for (const auto& p : platform::kPrivileges) {
    if (value->HighPart != 0 || value->LowPart != p.value) continue;
    DWORD size = static_cast<DWORD>(std::strlen(p.name));
    // On failure the stored length includes the terminator, on success it does not:
    // SeDebugPrivilege reports 17 when the buffer is too small and 16 once copied.
    if (!name || *length < size + 1) {
      *length = size + 1;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(name, p.name, size + 1);
    *length = size;
    return TRUE;
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

// Returns TRUE even when some requested privileges are not held. Callers that need them all must
// also check the last error for ERROR_NOT_ALL_ASSIGNED.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES new_state,
                           DWORD length, PTOKEN_PRIVILEGES previous, PDWORD returned) {
  if (!disable_all && !new_state) return Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::LookupToken(token);
  if (!object) return FALSE;
  return object->Modify([&](TokenData& t) -> BOOL {
    // Work out every change first, so that a too-small `previous` leaves the token as it was.
    struct Change {
      // Identifies the entry by LUID rather than by index or pointer, because erasing a removed
      // privilege shifts the entries after it.
      LUID luid;
      DWORD before;
      DWORD after;
      bool remove;
    };
    std::vector<Change> changes;
    bool not_all = false;
    // new_state is not read in this case and may be null.
    if (disable_all) {
      for (const auto& p : t.privileges)
        if (p.Attributes & SE_PRIVILEGE_ENABLED)
          changes.push_back({p.Luid, p.Attributes, p.Attributes & ~SE_PRIVILEGE_ENABLED, false});
    } else {
      for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
        LUID_AND_ATTRIBUTES wanted;
        // Copied out because the caller's array may lie at any alignment.
        std::memcpy(&wanted, &new_state->Privileges[i], sizeof wanted);
        LUID_AND_ATTRIBUTES* held = platform::FindPrivilege(t, wanted.Luid);
        if (!held) {
          // A privilege the token lacks does not stop the rest; it only changes the last error set
          // at the end.
          not_all = true;
          continue;
        }
        // Removal is tested first, so it wins when the enabled bit is set as well.
        if (wanted.Attributes & SE_PRIVILEGE_REMOVED) {
          changes.push_back({held->Luid, held->Attributes, 0, true});
          continue;
        }
        // Only the enabled bit changes. An entry that is enabled and enabled by default goes from
        // 3 to 1 when disabled, keeping its default mark.
        DWORD after = (wanted.Attributes & SE_PRIVILEGE_ENABLED)
                          ? held->Attributes | SE_PRIVILEGE_ENABLED
                          : held->Attributes & ~SE_PRIVILEGE_ENABLED;
        // Requests that change nothing are not recorded, so `previous` lists only entries that
        // differ, and the modified id stays when there are none.
        if (after != held->Attributes)
          changes.push_back({held->Luid, held->Attributes, after, false});
      }
    }
    // With a 4-byte count and 12-byte entries, two changes need 4 + 24 = 28 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                            changes.size() * sizeof(LUID_AND_ATTRIBUTES));
    if (previous) {
      if (length < needed) {
        if (returned) *returned = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      previous->PrivilegeCount = static_cast<DWORD>(changes.size());
      for (size_t i = 0; i < changes.size(); ++i) {
        // Stores the old attributes, so that passing `previous` back as new_state restores the
        // enabled bits. A removed privilege cannot be regained this way, since it is no longer
        // held.
        LUID_AND_ATTRIBUTES before{changes[i].luid, changes[i].before};
        std::memcpy(&previous->Privileges[i], &before, sizeof before);
      }
    }
    if (returned) *returned = previous ? needed : 0;
    for (const Change& change : changes) {
      for (size_t i = 0; i < t.privileges.size(); ++i) {
        LUID_AND_ATTRIBUTES& p = t.privileges[i];
        if (p.Luid.LowPart != change.luid.LowPart || p.Luid.HighPart != change.luid.HighPart)
          continue;
        if (change.remove)
          t.privileges.erase(t.privileges.begin() + static_cast<std::ptrdiff_t>(i));
        else
          p.Attributes = change.after;
        // Leaves the loop after the match; after an erase, `p` no longer refers to the changed
        // entry.
        break;
      }
    }
    if (!changes.empty()) t.modified_id = platform::NewLuid();
    // Set last, after NewLuid, so that the outcome of the adjustment is what the caller reads.
    SetLastError(not_all ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
  });
}

// Reports through `result` whether the privileges are enabled; the return value says only whether
// the check could be made. Primary tokens are refused.
BOOL PrivilegeCheck(HANDLE token, PPRIVILEGE_SET privileges, LPBOOL result) {
  if (!privileges || !result) return Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::LookupToken(token);
  if (!object) return FALSE;
  TokenData t = object->Snapshot();
  if (t.type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
  DWORD enabled = 0;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    LUID_AND_ATTRIBUTES entry;
    std::memcpy(&entry, &privileges->Privilege[i], sizeof entry);
    LUID_AND_ATTRIBUTES* held = platform::FindPrivilege(t, entry.Luid);
    if (held && (held->Attributes & SE_PRIVILEGE_ENABLED)) {
      entry.Attributes |= SE_PRIVILEGE_USED_FOR_ACCESS;
      ++enabled;
    } else {
      // Clears a mark left from an earlier check, since the caller's set may be used again.
      entry.Attributes &= ~SE_PRIVILEGE_USED_FOR_ACCESS;
    }
    std::memcpy(&privileges->Privilege[i], &entry, sizeof entry);
  }
  // With three privileges asked for and two enabled, requiring all gives FALSE and requiring any
  // gives TRUE. An empty set gives TRUE for all and FALSE for any.
  bool all = (privileges->Control & PRIVILEGE_SET_ALL_NECESSARY) != 0;
  *result = (all ? enabled == privileges->PrivilegeCount : enabled > 0) ? TRUE : FALSE;
  return TRUE;
}
