// The stored passwords of mapped accounts: the values ACL and PCL of the To key, kept parallel
// (ACE i is the account of entry i). Every change reads both values again and writes both inside
// one registry transaction (UpdateRegistryValues), so they never part and concurrent
// administrators do not lose each other's changes; every look-up reads both as one state
// (QueryRegistryValues). The references of an entry are the number of From mappings that name its
// account, counted inside the transaction by the caller's counter.
#pragma once

#include <functional>

#include "mapping/credential_cipher.h"
#include "platform/registry.h"
#include "platform/security.h"

namespace mapping {

inline constexpr const char kCredentialAclValue[] = "ACL";
inline constexpr const char kCredentialListValue[] = "PCL";

// Counts the From mappings that name `sid` into *count; FALSE with the last error when the table
// cannot be read. Called with the registry's write lock held: it may read the registry only.
using MappingCounter = std::function<BOOL(PSID sid, DWORD* count)>;

// Stores the 32-byte plain block `plain` as the password of `sid`: an account with an entry gets
// its block replaced (references kept); a new one gets an ACE, an entry whose references are what
// `counter` finds, and both values are written. FALSE with the last error: the registry's error,
// ERROR_INVALID_DATA for an ACL or PCL that is not sound (or whose counts disagree),
// ERROR_NOT_ENOUGH_MEMORY when the ACL is at its largest size, or the key's error.
BOOL StoreCredential(HKEY to, PSID sid, const uint8_t* plain, const MappingCounter& counter);

// Sets the references of `sid`'s entry to what `counter` finds; at 0 the entry and its ACE are
// removed. *has_entry (may be null) tells whether the account has a stored password after the
// call. TRUE also when the account has no entry (nothing is written then).
BOOL SyncCredentialReferences(HKEY to, PSID sid, const MappingCounter& counter, bool* has_entry);

// Whether `sid` has a stored password (a sound pair of values that holds it).
bool HasStoredPassword(HKEY to, PSID sid);

// Deciphers the stored password of `sid` into *block. FALSE with the last error: the registry's
// error, ERROR_FILE_NOT_FOUND when there is no entry for it, BATCH_ERR_BAD_USER when the ACL and
// PCL do not agree (counts that differ, an index beyond the list, an unsound value), or the
// key's error.
BOOL GetStoredPassword(HKEY to, PSID sid, CredentialBlock* block);

}  // namespace mapping
