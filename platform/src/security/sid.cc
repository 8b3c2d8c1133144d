// Security identifiers: 8 bytes of revision, count and big-endian authority, then the 32-bit
// sub-authorities. Allocated SIDs come from malloc and go back with FreeSid.
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "security/security_internal.h"

namespace platform {

// Treats a SID as one run of bytes whose length follows from the count in byte 1, so copying and
// comparing need no other size. Validating calls check revision and count through SidBytesValid
// and report failure through Fail. InitializeSid writes just the first 8 bytes; the caller then
// fills the sub-authorities through GetSidSubAuthority, which returns a pointer into the caller's
// own SID.
std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> sub_authorities) {
  std::vector<BYTE> sid(8 + 4 * sub_authorities.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(sub_authorities.size());
  sid[7] = authority;
  size_t at = 8;
  for (DWORD sub : sub_authorities) {
    Store32(&sid[at], sub);
    at += 4;
  }
  return sid;
}

}  // namespace platform

using platform::SidBytesLength;
using platform::SidBytesValid;

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) {
  if (!authority || !sid) return platform::Fail(ERROR_INVALID_PARAMETER);
  // Only eight sub-authorities can be passed as parameters, so the limit is 8 here, not
  // SID_MAX_SUB_AUTHORITIES; a larger count would read past `subs`.
  if (count > 8) return platform::Fail(ERROR_INVALID_SID);
  BYTE* bytes = static_cast<BYTE*>(std::malloc(8 + 4 * count));
  if (!bytes) return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
  bytes[0] = SID_REVISION;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  for (BYTE i = 0; i < count; ++i) platform::Store32(bytes + 8 + 4 * i, subs[i]);
  *sid = bytes;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

DWORD GetSidLengthRequired(UCHAR count) { return 8u + 4u * count; }

BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
  // The buffer must already hold GetSidLengthRequired(count) bytes, for example 28 for a count of
  // 5.
  if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  BYTE* bytes = static_cast<BYTE*>(sid);
  bytes[0] = SID_REVISION;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  if (SidBytesValid(sid)) return TRUE;
  return platform::Fail(ERROR_INVALID_SID);
}

BOOL EqualSid(PSID sid1, PSID sid2) {
  if (!SidBytesValid(sid1) || !SidBytesValid(sid2)) return platform::Fail(ERROR_INVALID_SID);
  // Unequal and invalid SIDs both return FALSE; the cleared last error is what tells the caller
  // they were merely unequal.
  SetLastError(ERROR_SUCCESS);
  return platform::SidEquals(sid1, sid2) ? TRUE : FALSE;
}

BOOL EqualPrefixSid(PSID sid1, PSID sid2) {
  if (!SidBytesValid(sid1) || !SidBytesValid(sid2)) return platform::Fail(ERROR_INVALID_SID);
  SetLastError(ERROR_SUCCESS);
  const BYTE* a = static_cast<const BYTE*>(sid1);
  const BYTE* b = static_cast<const BYTE*>(sid2);
  if (a[1] != b[1]) return FALSE;
  // Leaves out the last sub-authority: with a count of 5, 24 of the 28 bytes are compared. A count
  // of 0 has none to leave out, so the 8 header bytes decide.
  DWORD prefix = a[1] == 0 ? 8 : 8 + 4 * (a[1] - 1u);
  return std::memcmp(a, b, prefix) == 0 ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) { return sid ? SidBytesLength(sid) : 0; }

BOOL CopySid(DWORD length, PSID destination, PSID source) {
  if (!SidBytesValid(source)) return platform::Fail(ERROR_INVALID_SID);
  DWORD needed = SidBytesLength(source);
  if (!destination || length < needed) return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  // memmove keeps the copy correct when the two buffers overlap.
  std::memmove(destination, source, needed);
  return TRUE;
}

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(sid) + 2);
}

PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
  SetLastError(ERROR_SUCCESS);
  // Index 0 lies at byte 8 and index 2 at byte 16; the caller keeps the index below the count.
  return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

PUCHAR GetSidSubAuthorityCount(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return static_cast<PUCHAR>(sid) + 1;
}
