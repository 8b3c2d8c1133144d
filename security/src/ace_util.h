// Private: reading ACEs and ACL sizes, and the prefix SID of NT AUTHORITY's built-in accounts,
// shared by the helper sources. ACE fields are read with memcpy: descriptors from the wire or the
// registry may sit at any alignment.
#pragma once

#include <cstring>

#include "platform/account.h"
#include "platform/error.h"
#include "platform/security.h"

namespace security::detail {

using platform::Fail;

// The fields of one simple ACE (allowed, denied, audit, alarm): the SID follows the mask.
struct AceView {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  PSID sid = nullptr;
};

inline bool ReadAce(PACL acl, DWORD index, AceView* view) {
  LPVOID ace = nullptr;
  if (!GetAce(acl, index, &ace) || !ace) return false;
  BYTE* bytes = static_cast<BYTE*>(ace);
  view->type = bytes[0];
  view->flags = bytes[1];
  std::memcpy(&view->mask, bytes + 4, sizeof view->mask);
  view->sid = bytes + 8;
  return true;
}

inline bool ReadAclSize(PACL acl, ACL_SIZE_INFORMATION* info) {
  return GetAclInformation(acl, info, sizeof *info, AclSizeInformation) != FALSE;
}

// The DACL of a descriptor: `present` false for none; `acl` null for a NULL DACL.
struct DaclView {
  BOOL present = FALSE;
  PACL acl = nullptr;
  BOOL defaulted = FALSE;
};

inline bool ReadDacl(PSECURITY_DESCRIPTOR sd, DaclView* view) {
  return GetSecurityDescriptorDacl(sd, &view->present, &view->acl, &view->defaulted) != FALSE;
}

// Whether a descriptor grants everyone everything: no DACL, or a NULL one.
inline bool DaclIsOpen(const DaclView& view) { return !view.present || !view.acl; }

// S-1-5-2: EqualPrefixSid against it holds for every SID of authority 5 with one sub-authority.
// Made once, never freed.
PSID NtAuthorityPrefixSid();

// A well-known group of NT AUTHORITY is shown without its domain.
inline bool ShowsWithoutDomain(PSID sid, SID_NAME_USE use, const char* domain) {
  return use == SidTypeWellKnownGroup && domain && *domain &&
         EqualPrefixSid(sid, NtAuthorityPrefixSid());
}

}  // namespace security::detail
