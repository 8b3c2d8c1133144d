// Account look-ups between names and SIDs. Local accounts are the Unix users (S-1-22-1-<uid>) and
// groups (S-1-22-2-<gid>) of this computer, whose name is their domain; root is NT AUTHORITY\SYSTEM
// (S-1-5-18); BUILTIN\Administrators (S-1-5-32-544) holds root and the members of the Unix group
// named by the "admingroup" setting; Everyone is S-1-1-0. Any thread may call these.
#pragma once

#include "platform/security.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef enum _SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
  SidTypeDeletedAccount = 6,
  SidTypeInvalid = 7,
  SidTypeUnknown = 8,
  SidTypeComputer = 9,
} SID_NAME_USE,
    *PSID_NAME_USE;

// The SID, domain and kind of an account given as "name" or "DOMAIN\name" (the domain this
// computer's name, "NT AUTHORITY", "BUILTIN" or empty). Unix names match exactly, well-known names
// and domains ignoring case; a user name is found before a group of the same name. `system` must
// be null, empty, or this computer (with or without leading backslashes); another one gives
// RPC_S_SERVER_UNAVAILABLE. Buffers: *sid_length in bytes, *domain_length in characters; when one
// is too small (or null) both are set to what is needed (the domain with its NUL) and the call
// fails with ERROR_INSUFFICIENT_BUFFER. On success *domain_length is the domain's length without
// the NUL. An unknown name gives ERROR_NONE_MAPPED.
BOOL LookupAccountNameA(LPCSTR system, LPCSTR account, PSID sid, LPDWORD sid_length, LPSTR domain,
                        LPDWORD domain_length, PSID_NAME_USE use);

// The name, domain and kind of a SID. Both lengths are in characters; the buffer protocol is that
// of LookupAccountNameA. SIDs that no account has (logon SIDs, unknown uids) give
// ERROR_NONE_MAPPED.
BOOL LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD name_length, LPSTR domain,
                       LPDWORD domain_length, PSID_NAME_USE use);

#pragma GCC visibility pop
