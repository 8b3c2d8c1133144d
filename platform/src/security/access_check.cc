// The access check: a token's SIDs and privileges against a descriptor's DACL, in the standard
// order (owner's implicit rights, then the ACEs in order; the first decision on a bit stands).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/error.h"
#include "security/security_internal.h"
#include "security/token_internal.h"

namespace {

// AccessCheck refuses a desired mask that still carries one of these bits, so callers must run
// MapGenericMask on it first.
constexpr DWORD kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

void UsePrivilege(std::vector<LUID_AND_ATTRIBUTES>* used, DWORD privilege) {
  LUID_AND_ATTRIBUTES entry{};
  entry.Luid.LowPart = privilege;
  entry.Attributes = SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_USED_FOR_ACCESS;
  used->push_back(entry);
}

}  // namespace

// Adds the specific rights behind each generic bit, then strips the generic bits: GENERIC_READ
// with a GenericRead of 0x20089 becomes 0x20089. A null argument leaves the mask as it was.
void MapGenericMask(PDWORD mask, PGENERIC_MAPPING mapping) {
  if (!mask || !mapping) return;
  DWORD m = *mask;
  if (m & GENERIC_READ) m |= mapping->GenericRead;
  if (m & GENERIC_WRITE) m |= mapping->GenericWrite;
  if (m & GENERIC_EXECUTE) m |= mapping->GenericExecute;
  if (m & GENERIC_ALL) m |= mapping->GenericAll;
  *mask = m & ~kGenericBits;
}

// The return value says only whether the check could be carried out; the decision itself is in
// *status and *granted. A refusal therefore still returns TRUE, with the reason as the last error.
BOOL AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired, PGENERIC_MAPPING mapping,
                 PPRIVILEGE_SET privileges, LPDWORD privileges_length, LPDWORD granted,
                 LPBOOL status) {
  if (!mapping || !privileges_length || !granted || !status)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::LookupToken(token);
  if (!object) return FALSE;
  // One copy serves the whole check, so every privilege and SID test sees the same token state.
  const platform::TokenData client = object->Snapshot();
  if (client.type != TokenImpersonation) return platform::Fail(ERROR_NO_IMPERSONATION_TOKEN);
  if (client.level < SecurityIdentification) return platform::Fail(ERROR_BAD_IMPERSONATION_LEVEL);
  platform::SdParts parts;
  if (!platform::ReadSd(sd, &parts)) return FALSE;
  if (!parts.owner || !parts.group) return platform::Fail(ERROR_INVALID_SECURITY_DESCR);
  if (desired & kGenericBits) return platform::Fail(ERROR_GENERIC_NOT_MAPPED);

  const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  // MAXIMUM_ALLOWED is a way of asking, not a right an ACE could grant, so it must not stay among
  // the bits to satisfy.
  DWORD wanted = desired & ~MAXIMUM_ALLOWED;

  // Rights that privileges give, decided before the DACL.
  std::vector<LUID_AND_ATTRIBUTES> used;
  DWORD by_privilege = 0;
  bool privilege_missing = false;
  if (wanted & ACCESS_SYSTEM_SECURITY) {
    if (platform::TokenPrivilegeEnabled(client, SE_SECURITY_PRIVILEGE)) {
      UsePrivilege(&used, SE_SECURITY_PRIVILEGE);
      by_privilege |= ACCESS_SYSTEM_SECURITY;
    } else {
      // The refusal is held back until the end, so the buffer size is still checked and the
      // outputs are still filled in.
      privilege_missing = true;
    }
  }
  // Lacking this privilege is no failure, since the DACL may still grant WRITE_OWNER.
  if ((wanted & WRITE_OWNER) &&
      platform::TokenPrivilegeEnabled(client, SE_TAKE_OWNERSHIP_PRIVILEGE)) {
    UsePrivilege(&used, SE_TAKE_OWNERSHIP_PRIVILEGE);
    by_privilege |= WRITE_OWNER;
  }
  // The structure already has room for one entry, so none or one needs 20 bytes and two need 8 + 2
  // * 12 = 32.
  const DWORD set_size = std::max<DWORD>(
      sizeof(PRIVILEGE_SET), offsetof(PRIVILEGE_SET, Privilege) +
                                 static_cast<DWORD>(used.size()) * sizeof(LUID_AND_ATTRIBUTES));
  if (!privileges || *privileges_length < set_size) {
    *privileges_length = set_size;
    return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Bits won by privilege leave the request here, so no deny ACE can take them back.
  wanted &= ~by_privilege;

  DWORD allowed = 0;
  if (!parts.dacl) {
    // No DACL, or a null one: everything is granted.
    allowed = wanted | (maximum ? mapping->GenericAll : 0);
  } else {
    DWORD denied = 0;
    // Set before the walk, so a later deny ACE cannot remove the owner's rights, and an empty DACL
    // still leaves them.
    if (platform::TokenHasSid(client, parts.owner, false)) allowed |= READ_CONTROL | WRITE_DAC;
    BYTE* acl = const_cast<BYTE*>(parts.dacl);
    for (DWORD i = 0, count = platform::AclCount(acl); i < count; ++i) {
      const BYTE* ace = platform::AclAce(acl, i);
      if (ace[1] & INHERIT_ONLY_ACE) continue;
      if (ace[0] != ACCESS_ALLOWED_ACE_TYPE && ace[0] != ACCESS_DENIED_ACE_TYPE) continue;
      DWORD mask = platform::AceMask(ace);
      MapGenericMask(&mask, mapping);
      if (ace[0] == ACCESS_ALLOWED_ACE_TYPE) {
        if (platform::TokenHasSid(client, platform::AceSid(ace), false)) allowed |= mask & ~denied;
      } else if (platform::TokenHasSid(client, platform::AceSid(ace), true)) {
        // Each side skips bits the other has already decided: deny 0x2 then allow 0x3 yields 0x1,
        // while the reverse order yields 0x3.
        denied |= mask & ~allowed;
      }
      // A maximum request must walk the whole list, as any later ACE may add rights.
      if (!maximum && ((wanted & ~allowed) == 0 || (wanted & denied) != 0)) break;
    }
  }

  // An ordinary request gets back just what it asked for, even where the DACL allows more.
  DWORD result = maximum ? (allowed | by_privilege) : (wanted | by_privilege);
  // A request that ends up with no rights at all, such as a desired mask of 0, is refused.
  bool ok = !privilege_missing && (wanted & ~allowed) == 0 && result != 0;

  privileges->PrivilegeCount = static_cast<DWORD>(used.size());
  privileges->Control = 0;
  if (!used.empty())
    std::memcpy(privileges->Privilege, used.data(), used.size() * sizeof(LUID_AND_ATTRIBUTES));
  *privileges_length = set_size;
  *granted = ok ? result : 0;
  *status = ok ? TRUE : FALSE;
  SetLastError(ok ? ERROR_SUCCESS
                  : (privilege_missing ? ERROR_PRIVILEGE_NOT_HELD : ERROR_ACCESS_DENIED));
  return TRUE;
}
