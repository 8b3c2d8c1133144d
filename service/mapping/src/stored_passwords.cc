// Reading and changing the ACL and PCL values of the To key, both at once.
#include "mapping/stored_passwords.h"

#include <cstring>

#include "mapping/credential_key.h"
#include "mapping/credential_list.h"
#include "platform/error.h"
#include "qclient/protocol.h"

namespace mapping {
namespace {

// Keeps one cipher block per account in two registry values, finding an account's position in the
// ACL and its block at the same position in the PCL. Readers query both values, check them with
// TakePair and then search. Writers do the same inside UpdateRegistryValues, change local copies
// and hand them back through PutPair, so a step that fails leaves the values being updated
// untouched. The order set here, ACL first and PCL second, is what TakePair and PutPair index by.
std::vector<platform::RegistryValue> PairNames() {
  std::vector<platform::RegistryValue> values(2);
  values[0].name = kCredentialAclValue;
  values[1].name = kCredentialListValue;
  return values;
}

// The pair as it is, or new empty values when `create` and both are missing. ERROR_FILE_NOT_FOUND
// when missing without `create`; ERROR_INVALID_DATA when either is unsound, only one of them
// exists, or their counts disagree.
LONG TakePair(std::vector<platform::RegistryValue>& values, bool create, Bytes* acl, Bytes* list) {
  platform::RegistryValue& acl_value = values[0];
  platform::RegistryValue& list_value = values[1];
  if (!acl_value.present && !list_value.present) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    *acl = NewCredentialAcl();
    // Both new values start with no entries, so their counts agree from the beginning.
    InitCredentialList(list, kNewCredentialListSize);
    return ERROR_SUCCESS;
  }
  if (!acl_value.present || !list_value.present || acl_value.type != REG_BINARY ||
      list_value.type != REG_BINARY)
    return ERROR_INVALID_DATA;
  *acl = acl_value.data;
  *list = list_value.data;
  // Equal counts make an index found in the ACL valid in the list: with 3 ACEs and 2 entries,
  // index 2 would lie beyond the list, so such a pair is refused.
  if (!IsCredentialAcl(*acl) || !IsCredentialList(*list) ||
      CredentialAclCount(*acl) != CredentialCount(*list))
    return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Marks both values present, which also covers a pair that did not exist before. The list must
// have its full header, as one from TakePair does.
void PutPair(std::vector<platform::RegistryValue>& values, Bytes&& acl, Bytes&& list) {
  for (auto& value : values) {
    value.present = true;
    value.type = REG_BINARY;
  }
  // Bytes 12 to 15 of the list have no meaning; they are always written 0.
  std::memset(list.data() + 12, 0, 4);
  values[0].data = std::move(acl);
  values[1].data = std::move(list);
}

// Keeps a failed step from being reported as success when the last error happens to be 0.
LONG Fail(LONG error) {
  return error == ERROR_SUCCESS ? static_cast<LONG>(ERROR_GEN_FAILURE) : error;
}

}  // namespace

BOOL StoreCredential(HKEY to, PSID sid, const uint8_t* plain, const MappingCounter& counter) {
  if (!plain || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CredentialKey key{};
  // The key is loaded before the transaction, so a missing key fails without touching the registry
  // values.
  if (!LoadCredentialKey(&key)) return FALSE;
  std::vector<platform::RegistryValue> values = PairNames();
  LONG error = platform::UpdateRegistryValues(to, &values, [&](auto& current) -> LONG {
    Bytes acl, list;
    LONG taken = TakePair(current, true, &acl, &list);
    if (taken != ERROR_SUCCESS) return taken;
    DWORD index = 0;
    // An account that has an entry gets only a new block; the counter is not called and the
    // references stay.
    if (FindSidIndex(acl, sid, &index)) {
      if (!ReplaceCredential(&list, index, key, plain)) return Fail(GetLastError());
    } else {
      DWORD references = 0;
      if (!counter(sid, &references)) return Fail(GetLastError());
      // Both appends use the old count as their index, and TakePair has checked that the counts
      // agree, so ACE and entry stay paired.
      if (!AppendCredentialAce(&acl, sid)) return Fail(GetLastError());
      if (!AppendCredential(&list, key, plain, references)) return Fail(GetLastError());
    }
    PutPair(current, std::move(acl), std::move(list));
    return ERROR_SUCCESS;
  });
  // The key and the value buffers are wiped on failure as well as on success.
  ClearSecret(key.data(), key.size());
  for (auto& value : values) ClearSecret(value.data.data(), value.data.size());
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  return TRUE;
}

BOOL SyncCredentialReferences(HKEY to, PSID sid, const MappingCounter& counter, bool* has_entry) {
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool found = false;
  std::vector<platform::RegistryValue> values = PairNames();
  LONG error = platform::UpdateRegistryValues(to, &values, [&](auto& current) -> LONG {
    // Set afresh at the start of each run, so the answer belongs to the run that finished last.
    found = false;
    Bytes acl, list;
    LONG taken = TakePair(current, false, &acl, &list);
    if (taken == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // written back as they are: absent
    if (taken != ERROR_SUCCESS) return taken;
    DWORD index = 0;
    // No entry means nothing to count: `current` goes back unchanged and `found` stays false.
    if (!FindSidIndex(acl, sid, &index)) return ERROR_SUCCESS;
    DWORD references = 0;
    if (!counter(sid, &references)) return Fail(GetLastError());
    if (references == 0) {
      // Both removals take the same index, so later accounts move down together in the ACL and the
      // list.
      if (!RemoveCredential(&list, index) || !DeleteCredentialAce(&acl, index))
        return Fail(GetLastError());
    } else {
      SetCredentialReferences(&list, index, references);
      found = true;
    }
    PutPair(current, std::move(acl), std::move(list));
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  // Written only on success; after a failure the caller's variable is as it was.
  if (has_entry) *has_entry = found;
  return TRUE;
}

// Any failure, from an unreadable registry to an unsound pair, gives the same answer as no entry:
// false.
bool HasStoredPassword(HKEY to, PSID sid) {
  std::vector<platform::RegistryValue> values = PairNames();
  if (platform::QueryRegistryValues(to, &values) != ERROR_SUCCESS) return false;
  Bytes acl, list;
  if (TakePair(values, false, &acl, &list) != ERROR_SUCCESS) return false;
  return FindSidIndex(acl, sid, nullptr);
}

BOOL GetStoredPassword(HKEY to, PSID sid, CredentialBlock* block) {
  if (!block || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<platform::RegistryValue> values = PairNames();
  LONG error = platform::QueryRegistryValues(to, &values);
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  Bytes acl, list;
  error = TakePair(values, false, &acl, &list);
  DWORD index = 0;
  // `index` is used below only if this search succeeded; the equal counts then place it inside the
  // list.
  if (error == ERROR_SUCCESS && !FindSidIndex(acl, sid, &index)) error = ERROR_FILE_NOT_FOUND;
  // A pair that does not agree could hand out another account's password: refuse it.
  if (error == ERROR_INVALID_DATA) error = static_cast<LONG>(BATCH_ERR_BAD_USER);
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  CredentialKey key{};
  // The key is read only once an entry is found, so a look-up for an account without one does not
  // depend on the key file.
  if (!LoadCredentialKey(&key)) return FALSE;
  DecipherCredential(key, CredentialCipherBlock(list, index), block->data());
  ClearSecret(key.data(), key.size());
  ClearSecret(list.data(), list.size());
  return TRUE;
}

}  // namespace mapping
