// Access control lists: an 8-byte header (revision, whole size, ACE count) followed by packed
// ACEs; the rest of the size is free space that later ACEs fill in place.
#include <cstring>

#include "platform/error.h"
#include "security/security_internal.h"

namespace platform {

// Gives the distance from an ACE's start to its SID, or 0 for a type not known to hold one. Plain
// ACEs have a 4-byte header and a 4-byte mask, hence 8. Object ACEs add 4 bytes of flags and 16
// for each GUID the flags announce: 12 with none, 28 with one, 44 with both.
DWORD AceSidOffset(const BYTE* ace, DWORD ace_size) {
  constexpr BYTE kAllowedCallback = 0x9, kDeniedCallback = 0xA, kAuditCallback = 0xD,
                 kAlarmCallback = 0xE, kMandatoryLabel = 0x11;
  constexpr BYTE kObjectTypes[] = {0x5, 0x6, 0x7, 0x8, 0xB, 0xC, 0xF, 0x10};
  constexpr DWORD kObjectTypePresent = 0x1, kInheritedObjectTypePresent = 0x2, kGuid = 16;
  const BYTE type = ace[0];
  if (IsSimpleAceType(type) || type == kAllowedCallback || type == kDeniedCallback ||
      type == kAuditCallback || type == kAlarmCallback || type == kMandatoryLabel)
    return 8;
  for (BYTE object_type : kObjectTypes) {
    if (type != object_type) continue;
    // The result lies past the ACE's end on purpose: AclBytesValid then finds that no SID fits and
    // rejects the list.
    if (ace_size < 12) return 12;  // no room for the flags, nor for a SID behind them
    DWORD flags = Load32(ace + 8);
    return 12 + (flags & kObjectTypePresent ? kGuid : 0) +
           (flags & kInheritedObjectTypePresent ? kGuid : 0);
  }
  return 0;
}

// The other functions here walk an ACL by the sizes stored in it and do no bounds checks of their
// own, so this test has to come first. `limit` is the largest size the ACL may claim.
bool AclBytesValid(const void* acl, DWORD limit) {
  if (!acl) return false;
  const BYTE* b = static_cast<const BYTE*>(acl);
  if (b[0] < MIN_ACL_REVISION || b[0] > MAX_ACL_REVISION) return false;
  DWORD size = AclSize(b);
  if (size < sizeof(ACL) || size % 4 != 0 || size > limit) return false;
  DWORD at = sizeof(ACL);
  for (DWORD i = 0, count = AclCount(b); i < count; ++i) {
    // The header must lie inside the ACL before its size field is read. The minimum size checked
    // next also makes every step move forward.
    if (at + sizeof(ACE_HEADER) > size) return false;
    const BYTE* ace = b + at;
    DWORD ace_size = Load16(ace + 2);
    if (ace_size < sizeof(ACE_HEADER) || ace_size % 4 != 0 || at + ace_size > size) return false;
    // Every type whose layout holds a SID must hold a whole one; other types are passed over,
    // so their readers must assume neither a mask nor a SID.
    if (DWORD offset = AceSidOffset(ace, ace_size)) {
      // A SID's fixed part is 8 bytes and holds its sub-authority count, so these must be present
      // before the SID's length can be worked out.
      if (offset + 8 > ace_size) return false;
      const BYTE* sid = ace + offset;
      if (!SidBytesValid(sid) || offset + SidBytesLength(sid) > ace_size) return false;
    }
    at += ace_size;
  }
  return true;
}

// Also the offset at which the next ACE is appended. ACEs of 20 and 24 bytes give 8 + 20 + 24 =
// 52. The ACL must already be valid.
DWORD AclBytesInUse(const void* acl) {
  const BYTE* b = static_cast<const BYTE*>(acl);
  DWORD at = sizeof(ACL);
  for (DWORD i = 0, count = AclCount(b); i < count; ++i) at += Load16(b + at + 2);
  return at;
}

// ACEs vary in size, so reaching one means stepping over those before it. The result points into
// the ACL itself; an index equal to the count gives null.
BYTE* AclAce(void* acl, DWORD index) {
  BYTE* b = static_cast<BYTE*>(acl);
  if (index >= AclCount(b)) return nullptr;
  DWORD at = sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) at += Load16(b + at + 2);
  return b + at;
}

void MapAclGenericBits(BYTE* acl, const GENERIC_MAPPING& mapping) {
  for (DWORD i = 0, count = AclCount(acl); i < count; ++i) {
    BYTE* ace = AclAce(acl, i);
    // An inherit-only ACE does not apply to the object that carries it, so its generic bits stay
    // as they are. Types that are not simple are skipped because a mask at byte 4 is not assured
    // for them.
    if (!IsSimpleAceType(ace[0]) || (ace[1] & INHERIT_ONLY_ACE)) continue;
    DWORD mask = AceMask(ace);
    MapGenericMask(&mask, const_cast<PGENERIC_MAPPING>(&mapping));
    Store32(ace + 4, mask);
  }
}

}  // namespace platform

namespace {

using platform::AclBytesInUse;
using platform::AclBytesValid;

BOOL AddSimpleAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
  if (!AclBytesValid(acl)) return platform::Fail(ERROR_INVALID_ACL);
  if (!platform::SidBytesValid(sid)) return platform::Fail(ERROR_INVALID_SID);
  if (revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION)
    return platform::Fail(ERROR_REVISION_MISMATCH);
  if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS | SUCCESSFUL_ACCESS_ACE_FLAG |
                                  FAILED_ACCESS_ACE_FLAG))
    return platform::Fail(ERROR_INVALID_FLAGS);
  BYTE* b = reinterpret_cast<BYTE*>(acl);
  DWORD sid_length = platform::SidBytesLength(sid);
  // Header and mask take 8 bytes; a SID with one sub-authority takes 12, making an ACE of 20.
  DWORD ace_size = 8 + sid_length;
  DWORD in_use = AclBytesInUse(b);
  // The ACL never grows: the new ACE must fit the free space behind the last one. Its size
  // therefore also fits the 16-bit field.
  if (in_use + ace_size > platform::AclSize(b))
    return platform::Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  BYTE* ace = b + in_use;
  ace[0] = type;
  ace[1] = static_cast<BYTE>(flags);
  platform::Store16(ace + 2, static_cast<WORD>(ace_size));
  platform::Store32(ace + 4, mask);
  // memmove, because the caller's SID may itself lie inside this ACL's memory.
  std::memmove(ace + 8, sid, sid_length);
  platform::Store16(b + 4, static_cast<WORD>(platform::AclCount(b) + 1));
  // The revision is only ever raised, so adding an ACE with a lower one leaves the list's own in
  // place.
  if (b[0] < revision) b[0] = static_cast<BYTE>(revision);
  return TRUE;
}

}  // namespace

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl) return platform::Fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL)) return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  // The header stores the size in 16 bits, so a longer ACL could not be described.
  if (length > 0xFFFF || revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  BYTE* b = reinterpret_cast<BYTE*>(acl);
  std::memset(b, 0, sizeof(ACL));
  b[0] = static_cast<BYTE>(revision);
  // Rounded down to a multiple of 4, which AclBytesValid demands: 1023 becomes 1020. Only the
  // header is cleared; the space behind it keeps its old bytes until ACEs fill it.
  platform::Store16(b + 2, static_cast<WORD>(length & ~3u));
  return TRUE;
}

BOOL IsValidAcl(PACL acl) {
  if (AclBytesValid(acl)) return TRUE;
  return platform::Fail(ERROR_INVALID_ACL);
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS kind) {
  if (!AclBytesValid(acl)) return platform::Fail(ERROR_INVALID_ACL);
  if (!information) return platform::Fail(ERROR_INVALID_PARAMETER);
  const BYTE* b = reinterpret_cast<const BYTE*>(acl);
  switch (kind) {
    case AclRevisionInformation: {
      if (length < sizeof(ACL_REVISION_INFORMATION))
        return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
      ACL_REVISION_INFORMATION info{b[0]};
      std::memcpy(information, &info, sizeof info);
      return TRUE;
    }
    case AclSizeInformation: {
      if (length < sizeof(ACL_SIZE_INFORMATION)) return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
      DWORD in_use = AclBytesInUse(b);
      // Bytes in use include the 8-byte header, so used and free add up to the whole size.
      ACL_SIZE_INFORMATION info{platform::AclCount(b), in_use, platform::AclSize(b) - in_use};
      std::memcpy(information, &info, sizeof info);
      return TRUE;
    }
  }
  return platform::Fail(ERROR_INVALID_PARAMETER);
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return AddSimpleAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return AddSimpleAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  return AddSimpleAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}

BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  return AddSimpleAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// Inserts a run of ready-made ACEs before the one at index `start`; a `start` at or past the count
// appends them. Everything is checked before the first byte moves, so a failed call leaves the ACL
// unchanged.
BOOL AddAce(PACL acl, DWORD revision, DWORD start, LPVOID list, DWORD length) {
  if (!AclBytesValid(acl)) return platform::Fail(ERROR_INVALID_ACL);
  if (revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION)
    return platform::Fail(ERROR_REVISION_MISMATCH);
  if (!list && length) return platform::Fail(ERROR_INVALID_PARAMETER);
  // Count the ACEs of the list and check that they tile it exactly.
  const BYTE* src = static_cast<const BYTE*>(list);
  DWORD added = 0;
  for (DWORD at = 0; at < length;) {
    if (at + sizeof(ACE_HEADER) > length) return platform::Fail(ERROR_INVALID_PARAMETER);
    DWORD size = platform::Load16(src + at + 2);
    // A size below the header's would stall or misalign the walk, and one beyond `length` would
    // read past the list.
    if (size < sizeof(ACE_HEADER) || size % 4 != 0 || at + size > length)
      return platform::Fail(ERROR_INVALID_PARAMETER);
    at += size;
    ++added;
  }
  BYTE* b = reinterpret_cast<BYTE*>(acl);
  DWORD count = platform::AclCount(b);
  // The ACE count is a 16-bit field too and would wrap.
  if (count + added > 0xFFFF) return platform::Fail(ERROR_INVALID_PARAMETER);
  DWORD in_use = AclBytesInUse(b);
  if (in_use + length > platform::AclSize(b)) return platform::Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  BYTE* insert = start >= count ? b + in_use : platform::AclAce(b, start);
  // Opens a gap of `length` bytes by shifting the later ACEs up. With 48 bytes in use and an
  // insertion at 28, 20 bytes move; the ranges may overlap, hence memmove.
  std::memmove(insert + length, insert, static_cast<size_t>(b + in_use - insert));
  std::memcpy(insert, src, length);
  platform::Store16(b + 4, static_cast<WORD>(count + added));
  if (b[0] < revision) b[0] = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!AclBytesValid(acl)) return platform::Fail(ERROR_INVALID_ACL);
  if (!ace) return platform::Fail(ERROR_INVALID_PARAMETER);
  BYTE* found = platform::AclAce(acl, index);
  if (!found) return platform::Fail(ERROR_INVALID_PARAMETER);
  *ace = found;
  return TRUE;
}

BOOL DeleteAce(PACL acl, DWORD index) {
  if (!AclBytesValid(acl)) return platform::Fail(ERROR_INVALID_ACL);
  BYTE* b = reinterpret_cast<BYTE*>(acl);
  BYTE* ace = platform::AclAce(b, index);
  if (!ace) return platform::Fail(ERROR_INVALID_PARAMETER);
  DWORD size = platform::Load16(ace + 2);
  DWORD in_use = AclBytesInUse(b);
  BYTE* end = b + in_use;
  // Closes the gap and clears the freed tail. With two 20-byte ACEs, 48 bytes are in use; deleting
  // the first moves bytes 28 to 47 down to 8 and zeroes 28 to 47.
  std::memmove(ace, ace + size, static_cast<size_t>(end - (ace + size)));
  std::memset(end - size, 0, size);
  platform::Store16(b + 4, static_cast<WORD>(platform::AclCount(b) - 1));
  return TRUE;
}
