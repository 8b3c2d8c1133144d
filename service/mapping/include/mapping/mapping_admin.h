// Administration of the mapping table and the stored passwords on a computer's registry (null:
// this computer). The service does not call these; the mapping command does. Failures are FALSE
// with the last error: the registry's codes, the account look-up's, or the ones named here.
#pragma once

#include <string>
#include <vector>

#include "mapping/credential_cipher.h"
#include "platform/types.h"

namespace mapping {

// One mapping with a stored password, as EnumUserMappings lists it.
struct UserMappingRecord {
  std::string host, user;       // the source host and user ("*" for any)
  std::string domain, account;  // the local account it runs as
};
using UserMappingList = std::vector<UserMappingRecord>;

// Maps (host, user) to the local user account "domain\name" (domain may be empty). Refused with
// ERROR_NONE_MAPPED for an unknown account, ERROR_INVALID_LOGON_TYPE (1367) when the account is not
// a user (a group), ERROR_ALREADY_EXISTS when (host, user) is mapped already (nothing is changed
// then). *needs_password is TRUE when the account has no stored password yet. The Mapping, From
// and To keys are made when missing.
BOOL AddUserMapping(LPCSTR server, LPCSTR host, LPCSTR user, LPCSTR domain, LPCSTR name,
                    BOOL* needs_password);

// Removes the mapping of (host, user), and its host key when no user key is left under it. The
// last mapping that names an account takes its stored password with it. ERROR_FILE_NOT_FOUND
// when there is no such mapping.
BOOL RemoveUserMapping(LPCSTR server, LPCSTR host, LPCSTR user);

// Stores the 32-byte plain block (the password, a NUL, NULs to 32 bytes) for the user account
// "domain\name" (errors as AddUserMapping).
BOOL SetAccountPassword(LPCSTR server, LPCSTR domain, LPCSTR name, const uint8_t* block);

// The mappings whose account has a stored password, host by host, user by user (name order).
// A table that was never made is empty.
BOOL EnumUserMappings(LPCSTR server, UserMappingList* list);

// The plain block of `password`: FALSE (ERROR_INVALID_PARAMETER) when it has 32 characters or
// more or holds a NUL.
BOOL MakePasswordBlock(const std::string& password, CredentialBlock* block);

}  // namespace mapping
