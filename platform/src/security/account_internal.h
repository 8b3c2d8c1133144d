// Private: the mapping between Unix accounts and SIDs, shared by the look-ups and the tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "security/security_internal.h"

namespace platform {

inline std::vector<BYTE> SystemSid() { return MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID}); }
inline std::vector<BYTE> AdministratorsSid() {
  return MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}
inline std::vector<BYTE> EveryoneSid() { return MakeSid(1, {SECURITY_WORLD_RID}); }
inline std::vector<BYTE> AuthenticatedUsersSid() {
  return MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID});
}
inline std::vector<BYTE> LogonSid(const LUID& logon) {
  return MakeSid(5, {SECURITY_LOGON_IDS_RID, static_cast<DWORD>(logon.HighPart), logon.LowPart});
}
// S-1-22-1-<uid>, or SYSTEM for root.
inline std::vector<BYTE> UnixUserSid(uint32_t uid) {
  return uid == 0 ? SystemSid() : MakeSid(22, {SECURITY_UNIX_USERS_RID, uid});
}
inline std::vector<BYTE> UnixGroupSid(uint32_t gid) {
  return MakeSid(22, {SECURITY_UNIX_GROUPS_RID, gid});
}
inline std::vector<BYTE> NetworkSid() { return MakeSid(5, {SECURITY_NETWORK_RID}); }

// Accounts of other computers, as they reach this one through a remote pipe:
// S-1-5-21-<hash>-<hash>-<kNetworkAccountMark>-<uid>, the two hashes those of the computer's name
// in upper case. Never the SID of a local account, whatever the account is called.
inline constexpr DWORD kNetworkAccountMark = 0x71726D74u;
std::vector<BYTE> NetworkAccountSid(const std::string& host, uint32_t uid);
// True for such a SID; fills the two name hashes and the uid.
bool ParseNetworkAccountSid(const BYTE* sid, DWORD* hash_low, DWORD* hash_high, uint32_t* uid);
// The two hashes of a computer name.
void HostNameHashes(const std::string& host, DWORD* low, DWORD* high);

struct UnixUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Password-database look-ups (thread-safe, *_r calls). False when there is no such account.
bool FindUnixUserByUid(uint32_t uid, UnixUser* user);
bool FindUnixUserByName(const std::string& name, UnixUser* user);
bool FindUnixGroupByGid(uint32_t gid, std::string* name);
bool FindUnixGroupByName(const std::string& name, uint32_t* gid);
// The user's groups from the group database, its primary group first.
std::vector<uint32_t> UnixGroupsOf(const UnixUser& user);

// Whether an account with these groups is in BUILTIN\Administrators: root, or a member of the Unix
// group named by the "admingroup" setting.
bool IsAdministratorAccount(uint32_t uid, const std::vector<uint32_t>& groups);

// Whether `system` names this computer (null, empty, or its name with or without "\\").
bool IsLocalSystemName(const char* system);

}  // namespace platform
