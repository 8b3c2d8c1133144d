// The two parallel values of the stored passwords, as bytes: ACL (a revision-2 ACL whose ACE i is
// the account of entry i) and PCL (the credential list). PCL's layout, little-endian:
//   0  magic 0xA5B6C7D8     4  count (entries in use)     8  capacity (slots that follow)
//   12 a 32-bit field with no meaning, written 0
//   16 capacity slots of 36 bytes: references (4), the enciphered 32-byte block
// These operations work on buffers only (no registry, no key); any thread may call them.
#pragma once

#include <cstdint>
#include <vector>

#include "mapping/credential_cipher.h"
#include "platform/security.h"

namespace mapping {

inline constexpr uint32_t kCredentialMagic = 0xA5B6C7D8u;
inline constexpr size_t kCredentialHeaderSize = 16;
inline constexpr size_t kCredentialEntrySize = 36;
inline constexpr DWORD kNewCredentialAclSize = 1024;
inline constexpr DWORD kNewCredentialListSize = 1096;  // capacity 30
// An ACL's size is a 16-bit field.
inline constexpr size_t kMaxAclSize = 0xFFFF;

using Bytes = std::vector<uint8_t>;

// A new empty credential ACL of 1024 bytes.
Bytes NewCredentialAcl();

// Whether `acl` is a whole, valid ACL: at least an ACL header, IsValidAcl, and its AclSize equal
// to the buffer's size.
bool IsCredentialAcl(const Bytes& acl);

// The ACL's ACE count (0 for a buffer shorter than the header).
DWORD CredentialAclCount(const Bytes& acl);

// Whether an ACE of `acl` is for `sid`; *index (may be null) is the position of the first one.
// ACEs that cannot be read are passed over.
bool FindSidIndex(const Bytes& acl, PSID sid, DWORD* index);

// Appends an access-allowed ACE with mask 0 for `sid`, first growing the ACL to
// 2 * (size rounded down to a multiple of 512) + 1024 bytes (capped at 65535) when fewer than the
// SID's length + 12 bytes are free. FALSE with ERROR_NOT_ENOUGH_MEMORY when even the largest ACL
// has no room, or the error of the ACL calls.
BOOL AppendCredentialAce(Bytes* acl, PSID sid);

// Deletes ACE `index`. FALSE with the error of DeleteAce.
BOOL DeleteCredentialAce(Bytes* acl, DWORD index);

// ---- the credential list --------------------------------------------------------------------

// Writes a list header into a zero-filled buffer of `size` bytes: capacity (size - 16) / 36.
// FALSE (ERROR_INVALID_PARAMETER) below 16 bytes.
BOOL InitCredentialList(Bytes* list, size_t size);

// Whether `list` is a credential list that can be used: the magic, and a capacity and a count
// that the buffer holds (count <= capacity, 16 + capacity * 36 <= size).
bool IsCredentialList(const Bytes& list);

DWORD CredentialCount(const Bytes& list);
DWORD CredentialCapacity(const Bytes& list);
uint32_t CredentialReferences(const Bytes& list, DWORD index);
void SetCredentialReferences(Bytes* list, DWORD index, uint32_t references);
// The enciphered block of entry `index`.
const uint8_t* CredentialCipherBlock(const Bytes& list, DWORD index);

// A list of 2 * ((capacity * 36 + 16) rounded down to a multiple of 512) + 1024 bytes holding the
// entries in use of `list`.
Bytes GrowCredentialList(const Bytes& list);

// Appends an entry with `references` and `plain` enciphered with `key`, growing the list when it
// is full.
BOOL AppendCredential(Bytes* list, const CredentialKey& key, const uint8_t* plain,
                      uint32_t references);

// Replaces entry `index`'s block; its references stay. FALSE with ERROR_FILE_NOT_FOUND when
// `index` is not below the count.
BOOL ReplaceCredential(Bytes* list, DWORD index, const CredentialKey& key, const uint8_t* plain);

// Removes entry `index`, moving the later entries down by one slot.
BOOL RemoveCredential(Bytes* list, DWORD index);

}  // namespace mapping
