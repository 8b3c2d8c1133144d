// Descriptors and ACLs built by the module, the grown copy of a DACL, and access-allowed ACEs added
// and removed by SID or account name. Every intermediate buffer is owned by a LocalBlock, so each
// failure path frees what was made before it.
#include "security/sd_helpers.h"

#include <memory>

#include "ace_util.h"
#include "platform/error.h"

namespace security {
namespace {

using detail::AceView;
using detail::DaclView;
using detail::Fail;

struct LocalFreer {
  void operator()(void* block) const { LocalFree(block); }
};
using LocalBlock = std::unique_ptr<void, LocalFreer>;

// The account kind of a SID_NAME_USE when an ACE is added (0: never accepted) and when one is
// removed (any kind other than user and the group kinds is accepted under either bit).
DWORD KindWhenAdding(SID_NAME_USE use) {
  switch (use) {
    case SidTypeUser:
      return ACCOUNT_KIND_USER;
    case SidTypeGroup:
    case SidTypeDomain:
    case SidTypeAlias:
    case SidTypeWellKnownGroup:
      return ACCOUNT_KIND_GROUP;
    default:
      return 0;
  }
}

DWORD KindWhenRemoving(SID_NAME_USE use) {
  DWORD kind = KindWhenAdding(use);
  return kind ? kind : ACCOUNT_KIND_USER | ACCOUNT_KIND_GROUP;
}

// Converts an absolute descriptor to a new self-relative block of exactly its length.
PSECURITY_DESCRIPTOR ToSelfRelative(PSECURITY_DESCRIPTOR absolute, UINT flags) {
  DWORD length = GetSecurityDescriptorLength(absolute);
  LocalBlock relative(LocalAlloc(flags, length));
  if (!relative) return nullptr;
  if (!MakeSelfRelativeSD(absolute, relative.get(), &length)) return nullptr;
  return relative.release();
}

PSECURITY_DESCRIPTOR SelfRelativeWithDacl(bool empty_acl) {
  LocalBlock absolute(AllocAbsoluteSecurityDescriptor());
  if (!absolute) return nullptr;
  LocalBlock acl;
  if (empty_acl) {
    acl.reset(AllocEmptyAcl());
    if (!acl) return nullptr;
  }
  if (!SetSecurityDescriptorDacl(absolute.get(), TRUE, static_cast<PACL>(acl.get()), FALSE))
    return nullptr;
  return ToSelfRelative(absolute.get(), LPTR);
}

// Looks an account name up with the module's buffer sizes; a domain name is not an account.
BOOL LookUpAccount(LPCSTR system, LPCSTR account, BYTE (&sid)[512], SID_NAME_USE* use) {
  DWORD sid_length = sizeof sid;
  char domain[512];
  DWORD domain_length = sizeof domain;
  if (!LookupAccountNameA(system, account, sid, &sid_length, domain, &domain_length, use))
    return FALSE;
  if (*use == SidTypeDomain) return Fail(ERROR_NONE_MAPPED);
  return TRUE;
}

BOOL CheckSidAndAcl(PSID sid, PACL acl) {
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  if (!IsValidAcl(acl)) return Fail(ERROR_INVALID_ACL);
  return TRUE;
}

}  // namespace

namespace detail {

PSID NtAuthorityPrefixSid() {
  // S-1-5-2 in static storage: made once, never freed, the same for every thread.
  alignas(4) static BYTE prefix[12] = {SID_REVISION, 1, 0, 0, 0, 0, 0, 5, SECURITY_NETWORK_RID};
  return prefix;
}

}  // namespace detail

PSECURITY_DESCRIPTOR AllocAbsoluteSecurityDescriptor() {
  LocalBlock sd(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
  if (!sd || !InitializeSecurityDescriptor(sd.get(), SECURITY_DESCRIPTOR_REVISION)) return nullptr;
  return sd.release();
}

PACL AllocEmptyAcl() {
  LocalBlock acl(LocalAlloc(LPTR, kStandardAclSize));
  if (!acl || !InitializeAcl(static_cast<PACL>(acl.get()), kStandardAclSize, ACL_REVISION))
    return nullptr;
  return static_cast<PACL>(acl.release());
}

PSECURITY_DESCRIPTOR CreateEmptyDaclSelfRelativeSD() { return SelfRelativeWithDacl(true); }

PSECURITY_DESCRIPTOR CreateNullDaclSelfRelativeSD() { return SelfRelativeWithDacl(false); }

PSECURITY_DESCRIPTOR CopySDWithGrownDacl(PSECURITY_DESCRIPTOR sd) {
  DaclView old_dacl;
  if (!detail::ReadDacl(sd, &old_dacl)) return nullptr;
  DWORD old_size = 0, new_size = kStandardAclSize;
  if (!detail::DaclIsOpen(old_dacl)) {
    ACL_SIZE_INFORMATION info;
    if (!detail::ReadAclSize(old_dacl.acl, &info)) return nullptr;
    old_size = info.AclBytesInUse + info.AclBytesFree;
    new_size = 2 * (old_size & ~511u) + kStandardAclSize;
  }

  // Split the descriptor into absolute parts. Each part buffer gets the length of everything but
  // the DACL, which bounds every part; the descriptor itself needs at least the absolute size.
  DWORD total = GetSecurityDescriptorLength(sd);
  DWORD rest = total > old_size ? total - old_size : 0;
  DWORD absolute_size =
      rest > SECURITY_DESCRIPTOR_MIN_LENGTH ? rest : SECURITY_DESCRIPTOR_MIN_LENGTH;
  DWORD dacl_size = old_size, sacl_size = rest, owner_size = rest, group_size = rest;
  LocalBlock absolute(LocalAlloc(LMEM_FIXED, absolute_size));
  LocalBlock dacl(LocalAlloc(LMEM_FIXED, dacl_size));
  LocalBlock sacl(LocalAlloc(LMEM_FIXED, sacl_size));
  LocalBlock owner(LocalAlloc(LMEM_FIXED, owner_size));
  LocalBlock group(LocalAlloc(LMEM_FIXED, group_size));
  if (!absolute || !dacl || !sacl || !owner || !group) return nullptr;
  if (!MakeAbsoluteSD(sd, absolute.get(), &absolute_size, static_cast<PACL>(dacl.get()), &dacl_size,
                      static_cast<PACL>(sacl.get()), &sacl_size, owner.get(), &owner_size,
                      group.get(), &group_size))
    return nullptr;

  LocalBlock grown(LocalAlloc(LMEM_FIXED, new_size));
  if (!grown) return nullptr;
  PACL grown_acl = static_cast<PACL>(grown.get());
  if (!InitializeAcl(grown_acl, new_size, ACL_REVISION)) return nullptr;
  DaclView split;
  if (!detail::ReadDacl(absolute.get(), &split)) return nullptr;
  if (!detail::DaclIsOpen(split)) {
    ACL_SIZE_INFORMATION info;
    if (!detail::ReadAclSize(split.acl, &info)) return nullptr;
    for (DWORD i = 0; i < info.AceCount; ++i) {
      AceView ace;
      if (!detail::ReadAce(split.acl, i, &ace)) return nullptr;
      if (!ace.sid) continue;  // a type without a SID grants no account anything to carry over
      if (!AddAccessAllowedAce(grown_acl, ACL_REVISION, ace.mask, ace.sid)) return nullptr;
    }
  }
  if (!SetSecurityDescriptorDacl(absolute.get(), TRUE, grown_acl, TRUE)) return nullptr;
  LocalBlock copy(ToSelfRelative(absolute.get(), LMEM_FIXED));
  if (!copy) return nullptr;
  if (!IsValidSecurityDescriptor(copy.get())) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return copy.release();
}

PSECURITY_DESCRIPTOR MakeSelfRelativeCopy(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return nullptr;
  if (control & SE_SELF_RELATIVE) return sd;
  LocalBlock copy(ToSelfRelative(sd, LPTR));
  if (!copy) return nullptr;
  if (!IsValidSecurityDescriptor(copy.get())) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return copy.release();
}

BOOL AddSidAce(PSID sid, SID_NAME_USE use, PACL acl, DWORD mask, DWORD allowed_kinds) {
  if (!CheckSidAndAcl(sid, acl)) return FALSE;
  if (mask & ~kAceMaskBits) return Fail(ERROR_INVALID_PARAMETER);
  if (!(KindWhenAdding(use) & allowed_kinds)) return Fail(ERROR_INVALID_LOGON_TYPE);
  if (IsSidInAcl(sid, acl)) return Fail(ERROR_ALREADY_EXISTS);
  ACL_SIZE_INFORMATION info;
  if (!detail::ReadAclSize(acl, &info)) return FALSE;
  if (info.AclBytesFree < GetLengthSid(sid) + 12) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!AddAccessAllowedAce(acl, ACL_REVISION, mask, sid)) return FALSE;
  if (!IsValidAcl(acl)) return Fail(ERROR_INVALID_ACL);
  return TRUE;
}

BOOL AddAccountAce(LPCSTR system, LPCSTR account, PACL acl, DWORD mask, DWORD allowed_kinds) {
  BYTE sid[512];
  SID_NAME_USE use;
  if (!LookUpAccount(system, account, sid, &use)) return FALSE;
  return AddSidAce(sid, use, acl, mask, allowed_kinds);
}

BOOL IsSidInAcl(PSID sid, PACL acl) {
  ACL_SIZE_INFORMATION info;
  if (!detail::ReadAclSize(acl, &info)) return FALSE;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    AceView ace;
    if (detail::ReadAce(acl, i, &ace) && ace.sid && EqualSid(sid, ace.sid)) return TRUE;
  }
  return FALSE;
}

BOOL RemoveSidAce(PSID sid, SID_NAME_USE use, PACL acl, DWORD allowed_kinds) {
  if (!CheckSidAndAcl(sid, acl)) return FALSE;
  if (!(KindWhenRemoving(use) & allowed_kinds)) return Fail(ERROR_INVALID_LOGON_TYPE);
  ACL_SIZE_INFORMATION info;
  if (!detail::ReadAclSize(acl, &info)) return FALSE;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    AceView ace;
    if (!detail::ReadAce(acl, i, &ace) || !ace.sid || !EqualSid(sid, ace.sid)) continue;
    if (!DeleteAce(acl, i)) return FALSE;
    if (!IsValidAcl(acl)) return Fail(ERROR_INVALID_ACL);
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOL RemoveAccountAce(LPCSTR system, LPCSTR account, PACL acl, DWORD allowed_kinds) {
  BYTE sid[512];
  SID_NAME_USE use;
  if (!LookUpAccount(system, account, sid, &use)) return FALSE;
  return RemoveSidAce(sid, use, acl, allowed_kinds);
}

}  // namespace security
