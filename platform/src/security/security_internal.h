// Private: byte-level access to SIDs, ACLs and descriptors, shared by the security sources.
// Descriptors arrive from the registry and the wire at any alignment, so every multi-byte field is
// read and written through memcpy; pointers handed back to callers point into their buffers.
#pragma once

#include <cstring>
#include <vector>

#include "platform/security.h"

namespace platform {

inline WORD Load16(const void* p) {
  WORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline DWORD Load32(const void* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store16(void* p, WORD v) { std::memcpy(p, &v, sizeof v); }
inline void Store32(void* p, DWORD v) { std::memcpy(p, &v, sizeof v); }

inline DWORD AlignUp4(DWORD n) { return (n + 3u) & ~3u; }

// SID bytes: revision 1, at most 15 sub-authorities.
inline bool SidBytesValid(const void* sid) {
  if (!sid) return false;
  const BYTE* b = static_cast<const BYTE*>(sid);
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}
inline DWORD SidBytesLength(const void* sid) { return 8u + 4u * static_cast<const BYTE*>(sid)[1]; }
inline std::vector<BYTE> SidVector(const void* sid) {
  const BYTE* b = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(b, b + SidBytesLength(sid));
}
inline bool SidEquals(const void* a, const void* b) {
  DWORD length = SidBytesLength(a);
  return length == SidBytesLength(b) && std::memcmp(a, b, length) == 0;
}
// A SID from an authority byte and sub-authorities (the other authority bytes are 0).
std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> sub_authorities);

// ACL header fields.
inline WORD AclSize(const void* acl) { return Load16(static_cast<const BYTE*>(acl) + 2); }
inline WORD AclCount(const void* acl) { return Load16(static_cast<const BYTE*>(acl) + 4); }
// Validates an ACL, optionally bounded by `limit` bytes (the buffer the ACL lies in).
bool AclBytesValid(const void* acl, DWORD limit = 0xFFFFFFFFu);
// The bytes in use (header plus ACEs) of a valid ACL.
DWORD AclBytesInUse(const void* acl);
// The ACE at `index` of a valid ACL, or null.
BYTE* AclAce(void* acl, DWORD index);

// The simple ACE types (allowed, denied, audit, alarm) carry mask and SID at fixed places.
inline bool IsSimpleAceType(BYTE type) { return type <= SYSTEM_ALARM_ACE_TYPE; }
// Where the SID of an ACE of `ace_size` bytes starts: 8 for the simple types, the callback types
// and the mandatory label; behind the object flags and the GUIDs they announce for the object
// types (12 for one too short to hold its flags); 0 for the other types (compound and unknown
// ones, whose layout is not read here). Whether the SID fits is for the caller to check.
DWORD AceSidOffset(const BYTE* ace, DWORD ace_size);
inline DWORD AceMask(const BYTE* ace) { return Load32(ace + 4); }
inline const BYTE* AceSid(const BYTE* ace) { return ace + 8; }

// A descriptor taken apart, in either form. Pointers refer to the original buffer.
struct SdParts {
  WORD control = 0;  // without SE_SELF_RELATIVE
  const BYTE* owner = nullptr;
  const BYTE* group = nullptr;
  bool dacl_present = false;
  const BYTE* dacl = nullptr;  // null with dacl_present: a null DACL
  bool sacl_present = false;
  const BYTE* sacl = nullptr;
};

// Reads and validates a descriptor; false with ERROR_INVALID_SECURITY_DESCR when it is not valid.
bool ReadSd(PSECURITY_DESCRIPTOR sd, SdParts* parts);
// The self-relative size of the parts (header, then SACL, DACL, owner, group at 4-byte
// boundaries).
DWORD SelfRelativeSize(const SdParts& parts);
// Writes the self-relative form into `out`, which holds SelfRelativeSize(parts) bytes.
void WriteSelfRelative(const SdParts& parts, BYTE* out);
inline std::vector<BYTE> SelfRelative(const SdParts& parts) {
  std::vector<BYTE> out(SelfRelativeSize(parts));
  WriteSelfRelative(parts, out.data());
  return out;
}

// Maps the generic bits of every effective (not inherit-only) simple ACE of an ACL in place.
void MapAclGenericBits(BYTE* acl, const GENERIC_MAPPING& mapping);

}  // namespace platform
