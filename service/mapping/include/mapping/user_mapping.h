// The user mapping table: which local account the owner of a job (host and user) runs as, read
// from HKEY_LOCAL_MACHINE\Software\Corvath\Batch Service\Mapping\From, and with which stored
// password (Mapping\To). Look-ups only read and open their own keys each time, so any thread may
// call them and a change of the table takes effect at the next look-up.
#pragma once

#include "platform/types.h"

namespace mapping {

inline constexpr const char kMappingKey[] = "Software\\Corvath\\Batch Service\\Mapping";
inline constexpr const char kFromKey[] = "Software\\Corvath\\Batch Service\\Mapping\\From";
inline constexpr const char kToKey[] = "Software\\Corvath\\Batch Service\\Mapping\\To";
inline constexpr const char kAccountValue[] = "Account";
inline constexpr const char kAnyName[] = "*";
// The caller's domain and name buffers, in bytes; the password buffer of MapUser.
inline constexpr size_t kAccountTextSize = 256;
inline constexpr size_t kPasswordSize = 32;
inline constexpr size_t kMaxSidSize = 1024;

// Maps `owner` ("host\user"; the host part below 512 characters, possibly empty) to the local
// user account it runs as: its domain and name into the 256-byte buffers and, when `password` is
// not null, its deciphered password (at most 31 characters and a NUL) into a 32-byte buffer. The
// user key tried first is (host, user), then (host, "*") when the host is not empty, then
// ("*", user) and ("*", "*"). FALSE with the last error on any failure (callers answer
// BATCH_ERR_BAD_USER): no backslash, no mapping, an account that is not a user (a group), no
// stored password when one is wanted.
BOOL MapUser(LPCSTR owner, LPSTR domain, LPSTR name, LPSTR password);

// MapUser after the owner was split.
BOOL LookupMapping(LPCSTR host, LPCSTR user, LPSTR domain, LPSTR name, LPSTR password);

// MapUser, also giving the mapped account's SID: into `sid` (*sid_size bytes on entry, the SID's
// length on return; kMaxSidSize always suffices). A mapping to the service's own account
// (S-1-5-18) is the one mapping to an account that is not a user that is accepted; it needs no
// stored password and gives an empty one.
BOOL MapUserWithSid(LPCSTR owner, LPSTR domain, LPSTR name, LPSTR password, BYTE* sid,
                    DWORD* sid_size);

// Whether `sid` is the service's own account, S-1-5-18: jobs mapped to it run without a logon.
// Decided by the SID alone, never by the account's name.
bool IsServiceAccount(const BYTE* sid);

// "domain\name", or "name" alone for a null or empty domain, into `buffer`; *size is its size on
// entry and the size needed (with the NUL) on return. FALSE with ERROR_INSUFFICIENT_BUFFER for a
// null buffer or one below the need.
BOOL BuildQualifiedName(LPCSTR domain, LPCSTR name, LPSTR buffer, LPDWORD size);

}  // namespace mapping
