// Adding, removing and listing mappings and setting an account's password on a registry.
#include "mapping/mapping_admin.h"

#include <cstring>

#include "mapping/credential_list.h"
#include "mapping/stored_passwords.h"
#include "mapping/user_mapping.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace mapping {
namespace {

// Edits and lists the mapping table of a chosen registry, where From holds a key per host, under
// it a key per user, and in that the account's SID. Each operation opens the keys through Table,
// which closes them on return. Adding and removing change From first and then have
// SyncCredentialReferences recount the account's mappings, so the stored references follow the
// table as it now stands. ForEachUserKey is the shared walk, used both for counting and for
// listing.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Owns one registry key. Copying is disabled because two holders of one handle would close it
// twice.
struct KeyHolder {
  HKEY key = nullptr;
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder() {
    if (key) RegCloseKey(key);
  }
};

// The registry of `server` and its table keys, made when `create`.
struct Table {
  // Members are destroyed in reverse order, so `machine` is closed after the keys opened through
  // it.
  KeyHolder machine, from, to;
  // Returns the first error as a code and does not set it as the last error; keys opened before it
  // are closed by their holders.
  LONG Open(LPCSTR server, bool create, REGSAM access) {
    LONG error = RegConnectRegistryA(server, HKEY_LOCAL_MACHINE, &machine.key);
    if (error != ERROR_SUCCESS) return error;
    // RegCreateKeyExA also makes the missing keys along the path, so Mapping comes into being with
    // From.
    auto open = [&](const char* path, HKEY* key) {
      return create ? RegCreateKeyExA(machine.key, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      access, nullptr, key, nullptr)
                    : RegOpenKeyExA(machine.key, path, 0, access, key);
    };
    error = open(kFromKey, &from.key);
    if (error != ERROR_SUCCESS) return error;
    return open(kToKey, &to.key);
  }
};

// The SID of the user account "domain\name" looked up on `server`.
BOOL LookUpUser(LPCSTR server, LPCSTR domain, LPCSTR name, BYTE (&sid)[kMaxSidSize]) {
  if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER);
  std::string account = domain && *domain ? std::string(domain) + "\\" + name : std::string(name);
  DWORD sid_size = sizeof sid;
  // The look-up demands a buffer for the domain it finds; only the SID and its kind are used here.
  char found_domain[1024];
  DWORD domain_size = sizeof found_domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountNameA(server, account.c_str(), sid, &sid_size, found_domain, &domain_size,
                          &use))
    return FALSE;
  // The look-up also succeeds for groups and other kinds of account, so the kind is checked apart.
  if (use != SidTypeUser) return Fail(ERROR_INVALID_LOGON_TYPE);
  return TRUE;
}

// The SID in a user key's Account value; FALSE with the error when it is missing or not binary.
BOOL ReadAccount(HKEY user_key, BYTE (&sid)[kMaxSidSize]) {
  DWORD type = 0, size = sizeof sid;
  LONG error = RegQueryValueExA(user_key, kAccountValue, nullptr, &type, sid, &size);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  // The length is taken only from a valid SID, and it must match the value's size exactly, so
  // trailing bytes are refused too.
  if (type != REG_BINARY || !IsValidSid(sid) || GetLengthSid(sid) != size)
    return Fail(ERROR_INVALID_DATA);
  return TRUE;
}

// Calls `visit` (host, user, user key) for every user key under `from`, in name order.
template <typename Visit>
BOOL ForEachUserKey(HKEY from, Visit visit) {
  // The walk goes by index, so `visit` must not add or delete keys under `from`: the indexes would
  // shift and keys be missed or repeated.
  for (DWORD h = 0;; ++h) {
    char host[REG_MAX_KEY_NAME + 1];
    // The call replaces the size with the name's length, so it is set again for each key.
    DWORD host_size = sizeof host;
    LONG error = RegEnumKeyExA(from, h, host, &host_size, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) return TRUE;
    if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
    KeyHolder host_key;
    error = RegOpenKeyExA(from, host, 0, KEY_READ, &host_key.key);
    if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
    for (DWORD u = 0;; ++u) {
      char user[REG_MAX_KEY_NAME + 1];
      DWORD user_size = sizeof user;
      error = RegEnumKeyExA(host_key.key, u, user, &user_size, nullptr, nullptr, nullptr, nullptr);
      // Ends this host only; the outer loop goes on with the next one.
      if (error == ERROR_NO_MORE_ITEMS) break;
      if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
      KeyHolder user_key;
      error = RegOpenKeyExA(host_key.key, user, 0, KEY_READ, &user_key.key);
      if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
      // The key is open only during the call, and `visit` has no way to stop the walk.
      visit(host, user, user_key.key);
    }
  }
}

// Counts the mappings of `from` that name a SID.
MappingCounter CounterOf(HKEY from) {
  // The handle is captured, not owned: `from` must stay open as long as the counter is in use.
  return [from](PSID sid, DWORD* count) -> BOOL {
    DWORD found = 0;
    BOOL ok = ForEachUserKey(from, [&](const char*, const char*, HKEY user_key) {
      BYTE account[kMaxSidSize];
      // A user key without a readable account is passed over and does not fail the count.
      if (ReadAccount(user_key, account) && EqualSid(account, sid)) ++found;
    });
    // A walk that broke off leaves *count untouched, so a partial number is not taken for the
    // total.
    if (ok) *count = found;
    return ok;
  };
}

// One name of a key: not empty, no backslash, not too long.
bool IsKeyName(LPCSTR name) {
  // A backslash would be read as a path separator and reach a key at another depth.
  return name && *name && !std::strchr(name, '\\') && std::strlen(name) <= REG_MAX_KEY_NAME;
}

}  // namespace

BOOL AddUserMapping(LPCSTR server, LPCSTR host, LPCSTR user, LPCSTR domain, LPCSTR name,
                    BOOL* needs_password) {
  if (!IsKeyName(host) || !IsKeyName(user) || !needs_password) return Fail(ERROR_INVALID_PARAMETER);
  BYTE sid[kMaxSidSize];
  // The account is resolved before any key is made, so an unknown one leaves the registry as it
  // was.
  if (!LookUpUser(server, domain, name, sid)) return FALSE;
  Table table;
  LONG error = table.Open(server, true, KEY_ALL_ACCESS);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  // One create call with this path makes the host key, if missing, and the user key.
  std::string path = std::string(host) + "\\" + user;
  KeyHolder user_key;
  DWORD disposition = 0;
  error = RegCreateKeyExA(table.from.key, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &user_key.key, &disposition);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    DWORD type = 0;
    // Only the type is asked for: any binary Account value counts as an existing mapping, whatever
    // its bytes.
    if (RegQueryValueExA(user_key.key, kAccountValue, nullptr, &type, nullptr, nullptr) ==
            ERROR_SUCCESS &&
        type == REG_BINARY)
      return Fail(ERROR_ALREADY_EXISTS);
    // A user key without a mapping in it is taken over.
  }
  error = RegSetValueExA(user_key.key, kAccountValue, 0, REG_BINARY, sid, GetLengthSid(sid));
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  bool has_entry = false;
  // Runs after the value is written so that the count includes it: an account with one mapping
  // before now gets 2 references. Without an entry nothing is stored and a password is still
  // needed.
  if (!SyncCredentialReferences(table.to.key, sid, CounterOf(table.from.key), &has_entry))
    return FALSE;
  *needs_password = has_entry ? FALSE : TRUE;
  return TRUE;
}

BOOL RemoveUserMapping(LPCSTR server, LPCSTR host, LPCSTR user) {
  if (!IsKeyName(host) || !IsKeyName(user)) return Fail(ERROR_INVALID_PARAMETER);
  Table table;
  LONG error = table.Open(server, false, KEY_ALL_ACCESS);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  KeyHolder host_key, user_key;
  error = RegOpenKeyExA(table.from.key, host, 0, KEY_ALL_ACCESS, &host_key.key);
  if (error == ERROR_SUCCESS)
    error = RegOpenKeyExA(host_key.key, user, 0, KEY_ALL_ACCESS, &user_key.key);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  BYTE sid[kMaxSidSize];
  // The SID is read before its key is deleted; the recount at the end needs it.
  if (!ReadAccount(user_key.key, sid)) return FALSE;
  RegCloseKey(user_key.key);
  // Cleared so that the holder does not close the handle a second time.
  user_key.key = nullptr;
  // The mapping goes first; the recount then leaves it out.
  error = RegDeleteKeyA(host_key.key, user);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  RegCloseKey(host_key.key);
  host_key.key = nullptr;
  RegDeleteKeyA(table.from.key, host);  // refused while other user keys are left under it
  // If two mappings named the account, the count is now 1 and the password stays; at 0 it is
  // removed.
  return SyncCredentialReferences(table.to.key, sid, CounterOf(table.from.key), nullptr);
}

BOOL SetAccountPassword(LPCSTR server, LPCSTR domain, LPCSTR name, const uint8_t* block) {
  if (!block) return Fail(ERROR_INVALID_PARAMETER);
  BYTE sid[kMaxSidSize];
  if (!LookUpUser(server, domain, name, sid)) return FALSE;
  Table table;
  LONG error = table.Open(server, true, KEY_ALL_ACCESS);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  // No mapping is required: for a new entry the counter may find 0, and a later AddUserMapping
  // brings the references up to date.
  return StoreCredential(table.to.key, sid, block, CounterOf(table.from.key));
}

BOOL EnumUserMappings(LPCSTR server, UserMappingList* list) {
  if (!list) return Fail(ERROR_INVALID_PARAMETER);
  list->clear();
  Table table;
  LONG error = table.Open(server, false, KEY_READ);
  if (error == ERROR_FILE_NOT_FOUND) return TRUE;
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  return ForEachUserKey(table.from.key, [&](const char* host, const char* user, HKEY user_key) {
    BYTE sid[kMaxSidSize];
    // Mappings with an unreadable account or no password are left out without an error. The ACL
    // and PCL are read afresh for each mapping.
    if (!ReadAccount(user_key, sid) || !HasStoredPassword(table.to.key, sid)) return;
    char name[1024], domain[1024];
    DWORD name_size = sizeof name, domain_size = sizeof domain;
    SID_NAME_USE use = SidTypeUnknown;
    // An account that `server` can no longer name is left out as well.
    if (!LookupAccountSidA(server, sid, name, &name_size, domain, &domain_size, &use)) return;
    list->push_back({host, user, domain, name});
  });
}

BOOL MakePasswordBlock(const std::string& password, CredentialBlock* block) {
  // 31 characters pass and 32 do not, as the last byte is kept for the NUL. A NUL inside would end
  // the password early when it is read back as a string.
  if (!block || password.size() >= kPasswordSize || password.find('\0') != std::string::npos)
    return Fail(ERROR_INVALID_PARAMETER);
  block->fill(0);
  std::memcpy(block->data(), password.data(), password.size());
  return TRUE;
}

}  // namespace mapping
