// Account look-ups: well-known accounts from a fixed table, local users and groups from the Unix
// password and group databases (through the reentrant *_r calls).
#include "platform/account.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file/host_table.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "security/account_cache.h"
#include "security/account_internal.h"

namespace platform {
namespace {

// Runs a *_r look-up with a buffer that grows while the call asks for more room. The entry's
// strings point into `buffer`, so the caller keeps it while it reads them.
template <class Call>
bool WithBuffer(std::vector<char>& buffer, Call call) {
  // The buffer goes 1024, 4096, 16384, 65536, 262144, 1048576 bytes. An ERANGE at the last size
  // ends the loop and counts as a failure, so a huge entry cannot make it grow without end.
  buffer.resize(1024);
  for (;;) {
    int result = call(buffer.data(), buffer.size());
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // Zero only says that the call worked. The *_r functions also return 0 when there is no such
    // entry and leave the result pointer null, so callers test both.
    return result == 0;
  }
}

// One row of the fixed table. An empty `domain` means the account belongs to none, so a look-up by
// name finds it only when no domain was given.
struct WellKnown {
  const char* name;
  const char* domain;
  BYTE authority;
  DWORD sub0;
  int sub1;  // -1: a single sub-authority
  SID_NAME_USE use;

  std::vector<BYTE> Sid() const {
    // The sign of `sub1` picks the SID's length: SYSTEM has -1 and gets one sub-authority, while
    // Administrators gets two, the BUILTIN domain's followed by the alias's own.
    return sub1 < 0 ? MakeSid(authority, {sub0})
                    : MakeSid(authority, {sub0, static_cast<DWORD>(sub1)});
  }
};

// SYSTEM must stay the first row, because SystemAccount() takes it by index. Both look-ups scan
// the rows in order and stop at the first match.
const WellKnown kWellKnown[] = {
    {"SYSTEM", "NT AUTHORITY", 5, SECURITY_LOCAL_SYSTEM_RID, -1, SidTypeWellKnownGroup},
    {"Administrators", "BUILTIN", 5, SECURITY_BUILTIN_DOMAIN_RID,
     static_cast<int>(DOMAIN_ALIAS_RID_ADMINS), SidTypeAlias},
    {"Everyone", "", 1, SECURITY_WORLD_RID, -1, SidTypeWellKnownGroup},
    {"Authenticated Users", "NT AUTHORITY", 5, SECURITY_AUTHENTICATED_USER_RID, -1,
     SidTypeWellKnownGroup},
    {"INTERACTIVE", "NT AUTHORITY", 5, SECURITY_INTERACTIVE_RID, -1, SidTypeWellKnownGroup},
    {"NETWORK", "NT AUTHORITY", 5, SECURITY_NETWORK_RID, -1, SidTypeWellKnownGroup},
    {"BATCH", "NT AUTHORITY", 5, SECURITY_BATCH_RID, -1, SidTypeWellKnownGroup},
    {"SERVICE", "NT AUTHORITY", 5, SECURITY_SERVICE_RID, -1, SidTypeWellKnownGroup},
    {"CREATOR OWNER", "", 3, SECURITY_CREATOR_OWNER_RID, -1, SidTypeWellKnownGroup},
    {"CREATOR GROUP", "", 3, SECURITY_CREATOR_GROUP_RID, -1, SidTypeWellKnownGroup},
    {"LOCAL", "", 2, SECURITY_LOCAL_RID, -1, SidTypeWellKnownGroup},
    {"BUILTIN", "BUILTIN", 5, SECURITY_BUILTIN_DOMAIN_RID, -1, SidTypeDomain},
};

bool SameText(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The answer of either look-up, with the SID as raw bytes. It owns copies of its strings, so
// nothing in it depends on the table or on a look-up buffer.
struct Account {
  std::vector<BYTE> sid;
  std::string name;
  std::string domain;
  SID_NAME_USE use = SidTypeUnknown;
};

Account FromWellKnown(const WellKnown& entry) {
  return Account{entry.Sid(), entry.name, entry.domain, entry.use};
}

Account SystemAccount() { return FromWellKnown(kWellKnown[0]); }

// Looks a name up among the local accounts; `domain` is empty when none was given.
bool FindByName(const std::string& domain, const std::string& name, Account* found) {
  const std::string computer = ComputerNameSetting();
  // The table goes before the Unix databases, so a bare "network" in any letter case gives the
  // well-known account even if a Unix group has that name. Putting the computer's name in front
  // reaches the Unix one.
  for (const WellKnown& entry : kWellKnown) {
    if (SameText(name, entry.name) && (domain.empty() || SameText(domain, entry.domain))) {
      *found = FromWellKnown(entry);
      return true;
    }
  }
  // From here on only this computer's own accounts are left, so any other domain ends the search
  // before the databases are asked.
  if (!domain.empty() && !SameText(domain, computer)) return false;
  UnixUser user;
  // Users are tried before groups: where a user and a group share a name, the user is the answer.
  // Uid 0 is reported as SYSTEM in NT AUTHORITY, in line with UnixUserSid(), which gives root the
  // SYSTEM SID.
  if (FindUnixUserByName(name, &user)) {
    *found = user.uid == 0 ? SystemAccount()
                           : Account{UnixUserSid(user.uid), name, computer, SidTypeUser};
    return true;
  }
  uint32_t gid = 0;
  if (FindUnixGroupByName(name, &gid)) {
    *found = Account{UnixGroupSid(gid), name, computer, SidTypeGroup};
    return true;
  }
  // The computer's bare name stands for its account domain. It comes last, so a user or group with
  // the same name wins.
  if (domain.empty() && SameText(name, computer)) {
    *found = Account{MakeSid(22, {SECURITY_UNIX_USERS_RID}), computer, computer, SidTypeDomain};
    return true;
  }
  return false;
}

// Reads the SID's bytes without checking them, so the caller must have validated it first, as
// LookupAccountSidA does. The layout used is: count of sub-authorities at byte 1, authority at
// bytes 2 to 7, sub-authorities from byte 8 on.
bool FindBySid(const BYTE* sid, Account* found) {
  for (const WellKnown& entry : kWellKnown) {
    if (SidEquals(sid, entry.Sid().data())) {
      *found = FromWellKnown(entry);
      return true;
    }
  }
  DWORD low = 0, high = 0;
  uint32_t remote_uid = 0;
  if (ParseNetworkAccountSid(sid, &low, &high, &remote_uid)) {
    // The computer is the host-table entry whose name hashes to the SID's; the account's name is
    // the one its uid has here, the cluster sharing one account database (only the name: the
    // token of such a client is never a local one).
    for (const HostEntry& host : HostEntries(InstanceRoot())) {
      DWORD host_low = 0, host_high = 0;
      HostNameHashes(host.name, &host_low, &host_high);
      // Both hashes must agree. The hashes cannot be turned back into a name, so each host's name
      // is hashed and compared until one fits.
      if (host_low != low || host_high != high) continue;
      // Uid 0 of the other computer is named SYSTEM, with that host as its domain instead of NT
      // AUTHORITY, which keeps it distinct from the local SYSTEM.
      std::string name = "SYSTEM";
      if (remote_uid != 0) {
        UnixUser user;
        // A uid without an account here still gets a printable name: 1234 becomes "#1234".
        name = FindUnixUserByUid(remote_uid, &user) ? user.name : "#" + std::to_string(remote_uid);
      }
      *found = Account{SidVector(sid), name, host.name, SidTypeUser};
      return true;
    }
    // A network account whose host is not in the table stays unmapped; it must not go on to the
    // local accounts below.
    return false;
  }
  const BYTE unix_authority[6] = {0, 0, 0, 0, 0, 22};
  // Only authority 22 with one or two sub-authorities is left to map. In S-1-22-1-1000 the count
  // is 2, `kind` is the 1 at byte 8 and `id` is the 1000 at byte 12.
  if (std::memcmp(sid + 2, unix_authority, 6) != 0 || sid[1] < 1 || sid[1] > 2) return false;
  const DWORD kind = Load32(sid + 8);
  const std::string computer = ComputerNameSetting();
  // With one sub-authority the SID names the whole set of users or groups. Both give the
  // computer's name, though looking that name up again returns the users' SID only. The test also
  // keeps the read at byte 12 within the SID.
  if (sid[1] == 1) {
    if (kind != SECURITY_UNIX_USERS_RID && kind != SECURITY_UNIX_GROUPS_RID) return false;
    *found = Account{SidVector(sid), computer, computer, SidTypeDomain};
    return true;
  }
  const DWORD id = Load32(sid + 12);
  if (kind == SECURITY_UNIX_USERS_RID) {
    UnixUser user;
    // An id without an account is not mapped, unlike a network uid, which gets a "#" name.
    if (!FindUnixUserByUid(id, &user)) return false;
    *found = id == 0 ? SystemAccount() : Account{SidVector(sid), user.name, computer, SidTypeUser};
    return true;
  }
  if (kind == SECURITY_UNIX_GROUPS_RID) {
    std::string name;
    if (!FindUnixGroupByGid(id, &name)) return false;
    *found = Account{SidVector(sid), name, computer, SidTypeGroup};
    return true;
  }
  return false;
}

bool ReadUserByUid(uint32_t uid, UnixUser* user) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> storage;
  bool ok = WithBuffer(storage, [&](char* buffer, size_t size) {
    return getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, size, &result);
  });
  // A failed call and a missing entry look the same to the caller. The fields are copied into
  // `user` while `storage` is still alive, since entry.pw_name points into it.
  if (!ok || !result) return false;
  *user = UnixUser{entry.pw_name, static_cast<uint32_t>(entry.pw_uid),
                   static_cast<uint32_t>(entry.pw_gid)};
  return true;
}

bool ReadUserByName(const std::string& name, UnixUser* user) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> storage;
  bool ok = WithBuffer(storage, [&](char* buffer, size_t size) {
    return getpwnam_r(name.c_str(), &entry, buffer, size, &result);
  });
  if (!ok || !result) return false;
  *user = UnixUser{entry.pw_name, static_cast<uint32_t>(entry.pw_uid),
                   static_cast<uint32_t>(entry.pw_gid)};
  return true;
}

bool ReadGroupByGid(uint32_t gid, std::string* name) {
  struct group entry {};
  struct group* result = nullptr;
  std::vector<char> storage;
  bool ok = WithBuffer(storage, [&](char* buffer, size_t size) {
    return getgrgid_r(static_cast<gid_t>(gid), &entry, buffer, size, &result);
  });
  if (!ok || !result) return false;
  *name = entry.gr_name;
  return true;
}

bool ReadGroupByName(const std::string& name, uint32_t* gid) {
  // An empty name never reaches the group database; FindUnixGroupByName makes the same test before
  // it touches the cache.
  if (name.empty()) return false;
  struct group entry {};
  struct group* result = nullptr;
  std::vector<char> storage;
  bool ok = WithBuffer(storage, [&](char* buffer, size_t size) {
    return getgrnam_r(name.c_str(), &entry, buffer, size, &result);
  });
  if (!ok || !result) return false;
  *gid = static_cast<uint32_t>(entry.gr_gid);
  return true;
}

std::vector<uint32_t> ReadGroupsOf(const UnixUser& user) {
  int count = 16;
  std::vector<gid_t> groups(count);
  // `count` goes in as the room in the array and comes back as the number of groups, which on
  // failure is the number needed. If 40 are needed, the next try has room for 56, so a few groups
  // added in between do not force another round.
  while (getgrouplist(user.name.c_str(), static_cast<gid_t>(user.gid), groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 16);
    count = static_cast<int>(groups.size());
  }
  // The primary group is put first and then skipped in the list, which normally contains it too:
  // gid 100 with {27, 100, 44} gives {100, 27, 44}.
  std::vector<uint32_t> result{user.gid};
  for (int i = 0; i < count; ++i)
    if (groups[i] != user.gid) result.push_back(static_cast<uint32_t>(groups[i]));
  return result;
}

}  // namespace

// Every look-up goes through the process's account cache (account_cache.h): an answer is at most
// kAccountCacheLifetime old and never older than the last change of /etc/passwd or /etc/group.
bool FindUnixUserByUid(uint32_t uid, UnixUser* user) {
  // The key's prefix keeps the kinds of look-up apart: "u#100" is the uid 100, "u:100" a user
  // called "100". A miss is stored like a hit, so asking again for an unknown account is cheap as
  // well.
  CachedAccount found = SystemAccountCache().Lookup(
      "u#" + std::to_string(uid),
      [&](CachedAccount* a) { a->found = ReadUserByUid(uid, &a->user); });
  // `user` is written only on success; after a miss it keeps what the caller had in it.
  if (found.found) *user = found.user;
  return found.found;
}

bool FindUnixUserByName(const std::string& name, UnixUser* user) {
  CachedAccount found = SystemAccountCache().Lookup(
      "u:" + name, [&](CachedAccount* a) { a->found = ReadUserByName(name, &a->user); });
  if (found.found) *user = found.user;
  return found.found;
}

bool FindUnixGroupByGid(uint32_t gid, std::string* name) {
  CachedAccount found = SystemAccountCache().Lookup(
      "g#" + std::to_string(gid),
      [&](CachedAccount* a) { a->found = ReadGroupByGid(gid, &a->name); });
  if (found.found) *name = found.name;
  return found.found;
}

bool FindUnixGroupByName(const std::string& name, uint32_t* gid) {
  if (name.empty()) return false;
  CachedAccount found = SystemAccountCache().Lookup(
      "g:" + name, [&](CachedAccount* a) { a->found = ReadGroupByName(name, &a->id); });
  if (found.found) *gid = found.id;
  return found.found;
}

std::vector<uint32_t> UnixGroupsOf(const UnixUser& user) {
  // The gid is part of the key because the result starts with it. It stands before the name, so
  // the first colon after the prefix always ends the number.
  CachedAccount found = SystemAccountCache().Lookup(
      "l:" + std::to_string(user.gid) + ":" + user.name, [&](CachedAccount* a) {
        a->groups = ReadGroupsOf(user);
        a->found = true;
      });
  return found.groups;
}

bool IsAdministratorAccount(uint32_t uid, const std::vector<uint32_t>& groups) {
  // Root needs no group and is answered without reading the setting.
  if (uid == 0) return true;
  // The account's groups are looked up by number: each is found at once, where a look-up of the
  // setting's name that finds nothing (no such group) asks every name service and costs more than
  // all of them together.
  const std::string admin_group = AdministratorsGroupSetting();
  for (uint32_t gid : groups) {
    std::string name;
    // A gid without a name is passed over. The comparison is exact, letter case included, unlike
    // the account names matched with SameText.
    if (FindUnixGroupByGid(gid, &name) && name == admin_group) return true;
  }
  return false;
}

bool IsLocalSystemName(const char* system) {
  if (!system || !*system) return true;
  std::string name = system;
  // Strips the leading "\\" of a UNC-style name, so "\\HOST" and "HOST" compare alike.
  if (name.rfind("\\\\", 0) == 0) name = name.substr(2);
  return name == "." || SameText(name, ComputerNameSetting());
}

}  // namespace platform

namespace {

// Whether `text` and its NUL fit a buffer of *length characters.
bool FitsText(const std::string& text, LPSTR buffer, LPDWORD length) {
  // A null buffer never fits, which makes it a way to ask for the size. "NT AUTHORITY" has 12
  // characters and needs a *length of at least 13.
  return buffer && *length >= text.size() + 1;
}

// Copies `text` with its NUL and sets *length to its length without the NUL.
void CopyText(const std::string& text, LPSTR buffer, LPDWORD length) {
  // The caller must have checked the room with FitsText; nothing is checked here.
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
}

}  // namespace

BOOL LookupAccountNameA(LPCSTR system, LPCSTR account, PSID sid, LPDWORD sid_length, LPSTR domain,
                        LPDWORD domain_length, PSID_NAME_USE use) {
  if (!account || !sid_length || !domain_length || !use)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  if (!platform::IsLocalSystemName(system)) return platform::Fail(RPC_S_SERVER_UNAVAILABLE);
  std::string text = account;
  std::string domain_part, name_part = text;
  // Splits at the first backslash: "BUILTIN\Administrators" gives the domain "BUILTIN" and the
  // name "Administrators". Without a backslash the domain stays empty, which FindByName takes as
  // any.
  size_t slash = text.find('\\');
  if (slash != std::string::npos) {
    domain_part = text.substr(0, slash);
    name_part = text.substr(slash + 1);
  }
  platform::Account found;
  if (name_part.empty() || !platform::FindByName(domain_part, name_part, &found))
    return platform::Fail(ERROR_NONE_MAPPED);
  const DWORD need_sid = static_cast<DWORD>(found.sid.size());
  // All buffers are checked before any is written, and both sizes are reported together, so one
  // failed call tells the caller everything to allocate. The domain's size counts the NUL here,
  // whereas after success *domain_length does not.
  if (!sid || *sid_length < need_sid || !FitsText(found.domain, domain, domain_length)) {
    *sid_length = need_sid;
    *domain_length = static_cast<DWORD>(found.domain.size() + 1);
    return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, found.sid.data(), need_sid);
  *sid_length = need_sid;
  CopyText(found.domain, domain, domain_length);
  *use = found.use;
  return TRUE;
}

BOOL LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD name_length, LPSTR domain,
                       LPDWORD domain_length, PSID_NAME_USE use) {
  if (!name_length || !domain_length || !use) return platform::Fail(ERROR_INVALID_PARAMETER);
  // Must come before FindBySid, which reads the SID at fixed offsets.
  if (!platform::SidBytesValid(sid)) return platform::Fail(ERROR_INVALID_SID);
  if (!platform::IsLocalSystemName(system)) return platform::Fail(RPC_S_SERVER_UNAVAILABLE);
  platform::Account found;
  if (!platform::FindBySid(static_cast<const BYTE*>(sid), &found))
    return platform::Fail(ERROR_NONE_MAPPED);
  // As in LookupAccountNameA, one short buffer fails the whole call with both sizes set and
  // neither text copied.
  if (!FitsText(found.name, name, name_length) || !FitsText(found.domain, domain, domain_length)) {
    *name_length = static_cast<DWORD>(found.name.size() + 1);
    *domain_length = static_cast<DWORD>(found.domain.size() + 1);
    return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  CopyText(found.name, name, name_length);
  CopyText(found.domain, domain, domain_length);
  *use = found.use;
  return TRUE;
}
