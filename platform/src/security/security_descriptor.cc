// Security descriptors in both forms. Absolute descriptors hold pointers to parts the caller owns;
// self-relative ones hold byte offsets into one buffer, with the parts in the order SACL, DACL,
// owner, group at 4-byte boundaries. An ACL keeps its whole size (free space included) in every
// conversion, so ACEs can later be added in place.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/error.h"
#include "security/security_internal.h"

namespace platform {
namespace {

// The header is 20 bytes: revision, padding byte, 16-bit control and four 32-bit offsets. No part
// can start inside it, which leaves offset 0 free to mean "no part".
constexpr DWORD kRelativeHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);

// The control word sits at byte 2 in both forms, so it can be read before the form is known.
bool IsSelfRelative(const BYTE* b) { return (Load16(b + 2) & SE_SELF_RELATIVE) != 0; }

// Copies the bytes instead of dereferencing a cast pointer, so the descriptor's buffer need not be
// aligned for pointers.
template <class T>
T* LoadPointer(const BYTE* b, size_t offset) {
  T* p;
  std::memcpy(&p, b + offset, sizeof p);
  return p;
}

template <class T>
void StorePointer(BYTE* b, size_t offset, T* p) {
  std::memcpy(b + offset, &p, sizeof p);
}

// Reads the parts without validating them.
void ReadPartsRaw(const BYTE* b, SdParts* parts) {
  WORD control = Load16(b + 2);
  // SdParts describes either form, so the form bit is left out; WriteSelfRelative puts it back.
  parts->control = static_cast<WORD>(control & ~SE_SELF_RELATIVE);
  parts->dacl_present = (control & SE_DACL_PRESENT) != 0;
  parts->sacl_present = (control & SE_SACL_PRESENT) != 0;
  if (control & SE_SELF_RELATIVE) {
    auto at = [b](size_t field) -> const BYTE* {
      DWORD offset = Load32(b + field);
      return offset ? b + offset : nullptr;
    };
    parts->owner = at(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner));
    parts->group = at(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group));
    parts->sacl = at(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl));
    parts->dacl = at(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl));
  } else {
    parts->owner = LoadPointer<const BYTE>(b, offsetof(SECURITY_DESCRIPTOR, Owner));
    parts->group = LoadPointer<const BYTE>(b, offsetof(SECURITY_DESCRIPTOR, Group));
    parts->sacl = LoadPointer<const BYTE>(b, offsetof(SECURITY_DESCRIPTOR, Sacl));
    parts->dacl = LoadPointer<const BYTE>(b, offsetof(SECURITY_DESCRIPTOR, Dacl));
  }
  // The present bit decides: an offset or pointer left behind without it is ignored. Later code
  // can then test the ACL pointer alone, and a set bit with a null pointer still stands for a null
  // ACL.
  if (!parts->dacl_present) parts->dacl = nullptr;
  if (!parts->sacl_present) parts->sacl = nullptr;
}

// Missing parts pass. The parts are measured by the sizes they state themselves, with no buffer
// end to compare with; IsValidRelativeSecurityDescriptor is the check that takes a length.
bool PartsValid(const SdParts& parts) {
  if (parts.owner && !SidBytesValid(parts.owner)) return false;
  if (parts.group && !SidBytesValid(parts.group)) return false;
  if (parts.dacl && !AclBytesValid(parts.dacl)) return false;
  if (parts.sacl && !AclBytesValid(parts.sacl)) return false;
  return true;
}

BYTE* Writable(PSECURITY_DESCRIPTOR sd) { return static_cast<BYTE*>(sd); }

// Common checks of the absolute-form setters.
bool CheckAbsolute(PSECURITY_DESCRIPTOR sd) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* b = static_cast<const BYTE*>(sd);
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // The setters store full pointers, and a self-relative header has only 32-bit offset fields in
  // their place.
  if (IsSelfRelative(b)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  return true;
}

// Clears before it sets, so a bit given in both arguments ends up set. The ACL setters rely on
// this to refresh the present bit and replace the defaulted bit in one step.
void SetControlBits(BYTE* b, WORD clear, WORD set) {
  Store16(b + 2, static_cast<WORD>((Load16(b + 2) & ~clear) | set));
}

}  // namespace

// On success `parts` points into the descriptor, or to the buffers an absolute one refers to, so
// it is usable only while those live. On failure it may already have been filled in and must not
// be used.
bool ReadSd(PSECURITY_DESCRIPTOR sd, SdParts* parts) {
  const BYTE* b = static_cast<const BYTE*>(sd);
  if (!b || b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
  ReadPartsRaw(b, parts);
  if (!PartsValid(*parts)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  return true;
}

// Has to count the same parts with the same rounding as WriteSelfRelative, since callers allocate
// from this figure. A 30-byte ACL counts as 32.
DWORD SelfRelativeSize(const SdParts& parts) {
  DWORD size = kRelativeHeader;
  if (parts.sacl) size += AlignUp4(AclSize(parts.sacl));
  if (parts.dacl) size += AlignUp4(AclSize(parts.dacl));
  if (parts.owner) size += AlignUp4(SidBytesLength(parts.owner));
  if (parts.group) size += AlignUp4(SidBytesLength(parts.group));
  return size;
}

// `out` needs room for SelfRelativeSize(parts) bytes and must not overlap any part, as it is
// cleared before the parts are copied.
void WriteSelfRelative(const SdParts& parts, BYTE* out) {
  std::memset(out, 0, SelfRelativeSize(parts));
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  WORD control = static_cast<WORD>(parts.control | SE_SELF_RELATIVE);
  // The present bits are rebuilt from the flags, so callers may fill `parts.control` without them.
  // A present but null ACL keeps its bit and gets offset 0.
  control = static_cast<WORD>((control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) |
                              (parts.dacl_present ? SE_DACL_PRESENT : 0) |
                              (parts.sacl_present ? SE_SACL_PRESENT : 0));
  Store16(out + 2, control);
  DWORD at = kRelativeHeader;
  // Copies the exact size but advances by the rounded one; the gap stays zero from the memset.
  // With a 52-byte DACL, a 28-byte owner and a 16-byte group, the parts land at 20, 72 and 100,
  // and the total is 116.
  auto place = [&](const BYTE* part, DWORD size, size_t field) {
    if (!part) return;
    std::memcpy(out + at, part, size);
    Store32(out + field, at);
    at += AlignUp4(size);
  };
  // The test is needed here as well as in `place`, because AclSize would read through the null
  // pointer while the arguments are evaluated.
  if (parts.sacl)
    place(parts.sacl, AclSize(parts.sacl), offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl));
  if (parts.dacl)
    place(parts.dacl, AclSize(parts.dacl), offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl));
  if (parts.owner)
    place(parts.owner, SidBytesLength(parts.owner), offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner));
  if (parts.group)
    place(parts.group, SidBytesLength(parts.group), offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group));
}

// Checks each part against `length` before its contents are used, so it suits a buffer whose size
// is known but whose contents are not. ReadSd has no such bound.
bool IsValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD length) {
  const BYTE* b = static_cast<const BYTE*>(sd);
  if (!b || length < kRelativeHeader || b[0] != SECURITY_DESCRIPTOR_REVISION || !IsSelfRelative(b))
    return false;
  WORD control = Load16(b + 2);
  auto offset_ok = [&](size_t field, bool is_acl, bool present) {
    DWORD offset = Load32(b + field);
    // An ACL without its present bit is not examined, which matches ReadPartsRaw, where it is
    // dropped.
    if (offset == 0 || !present) return true;
    // The offset is compared with the length first so that the subtraction cannot wrap. At least 8
    // bytes must remain, enough for an ACL header or the fixed part of a SID: with length 40, an
    // offset of 36 leaves 4 and is refused.
    if (offset < kRelativeHeader || offset > length || length - offset < 8) return false;
    const BYTE* part = b + offset;
    if (is_acl) return AclBytesValid(part, length - offset);
    // The SID's length depends on its sub-authority count, so the full extent can be compared only
    // after the fixed part is known to be in the buffer.
    return SidBytesValid(part) && SidBytesLength(part) <= length - offset;
  };
  return offset_ok(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner), false, true) &&
         offset_ok(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group), false, true) &&
         offset_ok(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl), true,
                   (control & SE_SACL_PRESENT) != 0) &&
         offset_ok(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl), true,
                   (control & SE_DACL_PRESENT) != 0);
}

}  // namespace platform

using platform::Fail;
using platform::SdParts;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // A zero control word means the absolute form with no ACL present, and the pointers are cleared
  // too. The buffer must have room for the full absolute structure, whatever it held before.
  std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<BYTE*>(sd)[0] = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

// Accepts both forms. For a self-relative one it follows the stored offsets without knowing the
// buffer's size.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  SdParts parts;
  return platform::ReadSd(sd, &parts) ? TRUE : FALSE;
}

// Does not validate: the stated sizes of the parts are taken as they are, so the descriptor has to
// be valid already. For an absolute descriptor the answer is the size MakeSelfRelativeSD would
// need.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  const BYTE* b = static_cast<const BYTE*>(sd);
  SdParts parts;
  if (!b) return 0;
  platform::ReadPartsRaw(b, &parts);
  if (!platform::IsSelfRelative(b)) return platform::SelfRelativeSize(parts);
  // A self-relative descriptor is as long as its parts reach: the packed size for the layout
  // MakeSelfRelativeSD writes, and never more than the bytes a valid descriptor covers.
  DWORD size = platform::kRelativeHeader;
  // Takes the furthest end rather than a sum, so parts may lie in any order or leave gaps. An
  // owner at 20 with 28 bytes and a DACL at 48 with 52 bytes reach to 100.
  auto extent = [&](const BYTE* part, DWORD part_size) {
    if (part) size = std::max<DWORD>(size, static_cast<DWORD>(part - b) + part_size);
  };
  // The size is asked for only when the part exists, because the argument is evaluated before
  // `extent` can test the pointer.
  extent(parts.owner, parts.owner ? platform::SidBytesLength(parts.owner) : 0);
  extent(parts.group, parts.group ? platform::SidBytesLength(parts.group) : 0);
  extent(parts.sacl, parts.sacl ? platform::AclSize(parts.sacl) : 0);
  extent(parts.dacl, parts.dacl ? platform::AclSize(parts.dacl) : 0);
  return size;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision) {
  if (!sd || !control || !revision) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* b = static_cast<const BYTE*>(sd);
  *control = platform::Load16(b + 2);
  *revision = b[0];
  // Tested after both outputs are set, so a caller that gets this error can still read the
  // revision found.
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  return TRUE;
}

// `mask` names the bits to change and `bits` their new values. A mask of SE_DACL_PROTECTED with
// bits 0 clears that flag; a bit missing from the mask is left unchanged even when it is given in
// `bits`.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  constexpr WORD kSettable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ |
                             SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED |
                             SE_SACL_PROTECTED;
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  // The form, present and defaulted bits are refused because they must agree with the stored
  // parts, which this call does not touch.
  if ((mask | bits) & ~kSettable) return Fail(ERROR_INVALID_PARAMETER);
  if (static_cast<BYTE*>(sd)[0] != SECURITY_DESCRIPTOR_REVISION)
    return Fail(ERROR_UNKNOWN_REVISION);
  platform::SetControlBits(platform::Writable(sd), mask, static_cast<WORD>(bits & mask));
  return TRUE;
}

namespace {

// Hands out a pointer to the descriptor's own ACL, not a copy, so it lives only as long as that
// storage. The ACL is not validated. `present` can be true with a null ACL, so callers need to
// look at both outputs.
BOOL GetAclPart(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* acl, LPBOOL defaulted, bool dacl) {
  if (!sd || !present || !acl || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* b = static_cast<const BYTE*>(sd);
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  SdParts parts;
  platform::ReadPartsRaw(b, &parts);
  WORD defaulted_bit = dacl ? SE_DACL_DEFAULTED : SE_SACL_DEFAULTED;
  *present = dacl ? parts.dacl_present : parts.sacl_present;
  *acl = reinterpret_cast<PACL>(const_cast<BYTE*>(dacl ? parts.dacl : parts.sacl));
  *defaulted = *present && (parts.control & defaulted_bit) != 0;
  return TRUE;
}

// A missing owner or group is no error: the call succeeds and gives a null SID.
BOOL GetSidPart(PSECURITY_DESCRIPTOR sd, PSID* sid, LPBOOL defaulted, bool owner) {
  if (!sd || !sid || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* b = static_cast<const BYTE*>(sd);
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  SdParts parts;
  platform::ReadPartsRaw(b, &parts);
  *sid = const_cast<BYTE*>(owner ? parts.owner : parts.group);
  *defaulted = (parts.control & (owner ? SE_OWNER_DEFAULTED : SE_GROUP_DEFAULTED)) != 0;
  return TRUE;
}

// Stores the caller's pointer without copying or checking the ACL, which must therefore outlive
// the descriptor's use. A null `acl` with `present` set is recorded as a present null ACL.
BOOL SetAclPart(PSECURITY_DESCRIPTOR sd, BOOL present, PACL acl, BOOL defaulted, bool dacl) {
  if (!platform::CheckAbsolute(sd)) return FALSE;
  BYTE* b = platform::Writable(sd);
  WORD present_bit = dacl ? SE_DACL_PRESENT : SE_SACL_PRESENT;
  WORD defaulted_bit = dacl ? SE_DACL_DEFAULTED : SE_SACL_DEFAULTED;
  size_t field = dacl ? offsetof(SECURITY_DESCRIPTOR, Dacl) : offsetof(SECURITY_DESCRIPTOR, Sacl);
  // `acl` and `defaulted` are ignored here, so no stale pointer or flag remains for an absent ACL.
  if (!present) {
    platform::SetControlBits(b, present_bit | defaulted_bit, 0);
    platform::StorePointer<ACL>(b, field, nullptr);
    return TRUE;
  }
  platform::SetControlBits(b, present_bit | defaulted_bit,
                           static_cast<WORD>(present_bit | (defaulted ? defaulted_bit : 0)));
  platform::StorePointer(b, field, acl);
  return TRUE;
}

// Also keeps only the pointer. A null SID removes the owner or group, as there is no present bit
// for these parts.
BOOL SetSidPart(PSECURITY_DESCRIPTOR sd, PSID sid, BOOL defaulted, bool owner) {
  if (!platform::CheckAbsolute(sd)) return FALSE;
  BYTE* b = platform::Writable(sd);
  WORD defaulted_bit = owner ? SE_OWNER_DEFAULTED : SE_GROUP_DEFAULTED;
  platform::SetControlBits(b, defaulted_bit, defaulted ? defaulted_bit : 0);
  platform::StorePointer(
      b, owner ? offsetof(SECURITY_DESCRIPTOR, Owner) : offsetof(SECURITY_DESCRIPTOR, Group), sid);
  return TRUE;
}

}  // namespace

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted) {
  return GetAclPart(sd, present, dacl, defaulted, true);
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* sacl,
                               LPBOOL defaulted) {
  return GetAclPart(sd, present, sacl, defaulted, false);
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
  return GetSidPart(sd, owner, defaulted, true);
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
  return GetSidPart(sd, group, defaulted, false);
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  return SetAclPart(sd, present, dacl, defaulted, true);
}

BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl, BOOL defaulted) {
  return SetAclPart(sd, present, sacl, defaulted, false);
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  return SetSidPart(sd, owner, defaulted, true);
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
  return SetSidPart(sd, group, defaulted, false);
}

// Packs an absolute descriptor and everything it points to into one block. `*length` is changed
// only when the buffer is missing or too small; on success it keeps the caller's value, even if
// fewer bytes were used.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative,
                        LPDWORD length) {
  if (!absolute || !length) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* b = static_cast<const BYTE*>(absolute);
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // Tested before ReadSd so that a descriptor in the wrong form gets its own error code.
  if (platform::IsSelfRelative(b)) return Fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  SdParts parts;
  if (!platform::ReadSd(absolute, &parts)) return FALSE;
  DWORD needed = platform::SelfRelativeSize(parts);
  if (!relative || *length < needed) {
    *length = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  platform::WriteSelfRelative(parts, static_cast<BYTE*>(relative));
  return TRUE;
}

// Splits a self-relative descriptor into five buffers supplied by the caller. The new descriptor
// points to those buffers, so they have to be kept as long as it is used.
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute,
                    LPDWORD absolute_size, PACL dacl, LPDWORD dacl_size, PACL sacl,
                    LPDWORD sacl_size, PSID owner, LPDWORD owner_size, PSID group,
                    LPDWORD group_size) {
  if (!relative || !absolute_size || !dacl_size || !sacl_size || !owner_size || !group_size)
    return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* b = static_cast<const BYTE*>(relative);
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  if (!platform::IsSelfRelative(b)) return Fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  SdParts parts;
  if (!platform::ReadSd(relative, &parts)) return FALSE;
  const DWORD need_sd = sizeof(SECURITY_DESCRIPTOR);
  // A missing part needs 0 bytes, so its buffer may be null, but its size pointer is still
  // required.
  const DWORD need_dacl = parts.dacl ? platform::AclSize(parts.dacl) : 0;
  const DWORD need_sacl = parts.sacl ? platform::AclSize(parts.sacl) : 0;
  const DWORD need_owner = parts.owner ? platform::SidBytesLength(parts.owner) : 0;
  const DWORD need_group = parts.group ? platform::SidBytesLength(parts.group) : 0;
  // One short or missing buffer fails the call before anything is copied, and all five sizes are
  // reported together. With a 28-byte owner and no group, `*owner_size` becomes 28 and
  // `*group_size` 0.
  if (*absolute_size < need_sd || *dacl_size < need_dacl || *sacl_size < need_sacl ||
      *owner_size < need_owner || *group_size < need_group || !absolute || (need_dacl && !dacl) ||
      (need_sacl && !sacl) || (need_owner && !owner) || (need_group && !group)) {
    *absolute_size = need_sd;
    *dacl_size = need_dacl;
    *sacl_size = need_sacl;
    *owner_size = need_owner;
    *group_size = need_group;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // The parts are copied out before the header is written, so nothing is read from `relative` once
  // `absolute` is being changed.
  if (parts.dacl) std::memmove(dacl, parts.dacl, need_dacl);
  if (parts.sacl) std::memmove(sacl, parts.sacl, need_sacl);
  if (parts.owner) std::memmove(owner, parts.owner, need_owner);
  if (parts.group) std::memmove(group, parts.group, need_group);
  BYTE* out = static_cast<BYTE*>(absolute);
  std::memset(out, 0, need_sd);
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  // ReadPartsRaw has already removed the self-relative bit, which makes this a valid control word
  // for the absolute form. The present and defaulted bits carry over.
  platform::Store16(out + 2, parts.control);
  // Missing parts are stored as null even if the caller passed a buffer, since nothing was copied
  // into it.
  platform::StorePointer(out, offsetof(SECURITY_DESCRIPTOR, Owner), parts.owner ? owner : nullptr);
  platform::StorePointer(out, offsetof(SECURITY_DESCRIPTOR, Group), parts.group ? group : nullptr);
  platform::StorePointer(out, offsetof(SECURITY_DESCRIPTOR, Sacl), parts.sacl ? sacl : nullptr);
  platform::StorePointer(out, offsetof(SECURITY_DESCRIPTOR, Dacl), parts.dacl ? dacl : nullptr);
  return TRUE;
}
