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

// The fields of one ACE. `mask` is 0 for an ACE too short to hold one; `sid` is null unless the
// ACE's type lays out a SID (the simple, callback and object types and the mandatory label) and
// the ACE holds the whole of it. Callers pass over, or delete, an ACE without a SID.
struct AceView {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  PSID sid = nullptr;
};

// Where the ACE's type lays out its SID, or 0 when it lays out none that is read here.
inline DWORD AceSidOffset(const BYTE* ace, DWORD size) {
  constexpr BYTE kSidAtEight[] = {0x0, 0x1, 0x2, 0x3, 0x9, 0xA, 0xD, 0xE, 0x11};
  constexpr BYTE kObjectTypes[] = {0x5, 0x6, 0x7, 0x8, 0xB, 0xC, 0xF, 0x10};
  constexpr DWORD kGuid = 16;
  for (BYTE type : kSidAtEight)
    if (ace[0] == type) return 8;
  for (BYTE type : kObjectTypes) {
    if (ace[0] != type) continue;
    if (size < 12) return 0;
    DWORD object_flags;
    std::memcpy(&object_flags, ace + 8, sizeof object_flags);
    return 12 + (object_flags & 0x1 ? kGuid : 0) + (object_flags & 0x2 ? kGuid : 0);
  }
  return 0;
}

// Reads ACE `index` of a valid ACL; false when GetAce cannot give it.
inline bool ReadAce(PACL acl, DWORD index, AceView* view) {
  LPVOID ace = nullptr;
  if (!GetAce(acl, index, &ace) || !ace) return false;
  BYTE* bytes = static_cast<BYTE*>(ace);
  WORD size;
  std::memcpy(&size, bytes + 2, sizeof size);
  *view = AceView{bytes[0], bytes[1], 0, nullptr};
  if (size >= 8) std::memcpy(&view->mask, bytes + 4, sizeof view->mask);
  DWORD offset = AceSidOffset(bytes, size);
  constexpr DWORD kSidHeader = 8, kSubAuthority = 4;
  if (offset == 0 || offset + kSidHeader > size) return true;
  const BYTE* sid = bytes + offset;
  if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES ||
      offset + kSidHeader + kSubAuthority * sid[1] > size)
    return true;
  view->sid = bytes + offset;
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
