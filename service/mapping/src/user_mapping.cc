// MapUser and the look-up of an owner in the From table.
#include "mapping/user_mapping.h"

#include <cstring>
#include <string>

#include "mapping/stored_passwords.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace mapping {
namespace {

constexpr size_t kMaxHostLength = 511;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Closes a key handle when it goes.
struct KeyHolder {
  HKEY key = nullptr;
  ~KeyHolder() {
    if (key) RegCloseKey(key);
  }
};

}  // namespace

// Validity and length are tested before the bytes, so memcmp never reads past a shorter SID; null
// gives false.
bool IsServiceAccount(const BYTE* sid) {
  static const BYTE kLocalSystem[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  return sid && IsValidSid(const_cast<BYTE*>(sid)) &&
         GetLengthSid(const_cast<BYTE*>(sid)) == sizeof kLocalSystem &&
         std::memcmp(sid, kLocalSystem, sizeof kLocalSystem) == 0;
}

namespace {

BOOL Lookup(LPCSTR host, LPCSTR user, LPSTR domain, LPSTR name, LPSTR password, BYTE* sid_out,
            DWORD* sid_size);

BOOL MapOwner(LPCSTR owner, LPSTR domain, LPSTR name, LPSTR password, BYTE* sid, DWORD* sid_size) {
  if (!owner || !domain || !name) return Fail(ERROR_INVALID_PARAMETER);
  // The split is at the first backslash: "a\b\c" gives host "a" and user "b\c", and Lookup then
  // skips the pairs that name this user and tries only those with kAnyName in its place.
  const char* slash = std::strchr(owner, '\\');
  if (!slash) return Fail(ERROR_INVALID_PARAMETER);
  size_t host_length = static_cast<size_t>(slash - owner);
  if (host_length > kMaxHostLength) return Fail(ERROR_INVALID_PARAMETER);
  std::string host(owner, host_length);
  return Lookup(host.c_str(), slash + 1, domain, name, password, sid, sid_size);
}

}  // namespace

BOOL MapUser(LPCSTR owner, LPSTR domain, LPSTR name, LPSTR password) {
  return MapOwner(owner, domain, name, password, nullptr, nullptr);
}

BOOL MapUserWithSid(LPCSTR owner, LPSTR domain, LPSTR name, LPSTR password, BYTE* sid,
                    DWORD* sid_size) {
  if (!sid || !sid_size) return Fail(ERROR_INVALID_PARAMETER);
  return MapOwner(owner, domain, name, password, sid, sid_size);
}

BOOL LookupMapping(LPCSTR host, LPCSTR user, LPSTR domain, LPSTR name, LPSTR password) {
  return Lookup(host, user, domain, name, password, nullptr, nullptr);
}

namespace {

BOOL Lookup(LPCSTR host, LPCSTR user, LPSTR domain, LPSTR name, LPSTR password, BYTE* sid_out,
            DWORD* sid_size) {
  if (!host || !user || !domain || !name) return Fail(ERROR_INVALID_PARAMETER);
  KeyHolder from;
  LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFromKey, 0, KEY_READ, &from.key);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  // Key names are one name each: a name with a backslash would reach another level.
  std::string pairs[4][2];
  int count = 0;
  // For host h and user u the order is (h, u), (h, any), (any, u), (any, any), so a host match
  // outranks a user match. An empty host leaves only the last two.
  if (*host) {
    pairs[count][0] = host, pairs[count++][1] = user;
    pairs[count][0] = host, pairs[count++][1] = kAnyName;
  }
  pairs[count][0] = kAnyName, pairs[count++][1] = user;
  pairs[count][0] = kAnyName, pairs[count++][1] = kAnyName;
  KeyHolder user_key;
  // Stands only if every pair is skipped; otherwise the caller gets the error of the last pair
  // tried.
  error = ERROR_FILE_NOT_FOUND;
  // The first key that opens ends the search for good: if its contents are refused further down,
  // no wider pair is tried instead.
  for (int i = 0; i < count && !user_key.key; ++i) {
    if (pairs[i][0].find('\\') != std::string::npos ||
        pairs[i][1].find('\\') != std::string::npos || pairs[i][1].empty())
      continue;
    std::string path = pairs[i][0] + "\\" + pairs[i][1];
    HKEY key = nullptr;
    error = RegOpenKeyExA(from.key, path.c_str(), 0, KEY_READ, &key);
    if (error == ERROR_SUCCESS) user_key.key = key;
  }
  if (!user_key.key) return Fail(static_cast<DWORD>(error));

  BYTE sid[kMaxSidSize];
  DWORD type = 0, size = sizeof sid;
  error = RegQueryValueExA(user_key.key, kAccountValue, nullptr, &type, sid, &size);
  if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
  // The value must be exactly one SID. Bytes after a valid SID make GetLengthSid differ from the
  // stored size, and the value is refused.
  if (type != REG_BINARY || !IsValidSid(sid) || GetLengthSid(sid) != size)
    return Fail(ERROR_INVALID_DATA);

  char found_name[1024], found_domain[1024];
  DWORD name_length = sizeof found_name, domain_length = sizeof found_domain;
  SID_NAME_USE use = SidTypeUnknown;
  // LookupAccountSidA has set the last error itself, so its failure is returned without Fail.
  if (!LookupAccountSidA(nullptr, sid, found_name, &name_length, found_domain, &domain_length,
                         &use))
    return FALSE;
  const bool service_account = IsServiceAccount(sid);
  if (use != SidTypeUser && !service_account) return Fail(ERROR_INVALID_LOGON_TYPE);
  // The strcpy calls at the end have no bound of their own. This test limits them to
  // kAccountTextSize bytes with the terminator, so callers must pass domain and name buffers of at
  // least that size.
  if (std::strlen(found_name) >= kAccountTextSize || std::strlen(found_domain) >= kAccountTextSize)
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (sid_out) {
    // *sid_size is the room on entry and the SID's length on return, also when the room is too
    // small, so the caller can retry.
    if (*sid_size < size) {
      *sid_size = size;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid_out, sid, size);
    *sid_size = size;
  }
  // The service account gets an empty password without the To key being opened; a null password
  // skips the step altogether.
  if (password && service_account) {
    *password = '\0';
  } else if (password) {
    KeyHolder to;
    error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kToKey, 0, KEY_READ, &to.key);
    if (error != ERROR_SUCCESS) return Fail(static_cast<DWORD>(error));
    CredentialBlock block{};
    if (!GetStoredPassword(to.key, sid, &block)) return FALSE;
    // The copy below runs up to and including this zero byte, so the caller's buffer may need as
    // many bytes as the block has. A block without a zero is refused instead of being copied
    // unterminated.
    void* nul = std::memchr(block.data(), 0, block.size());
    if (!nul) {
      ClearSecret(block.data(), block.size());
      return Fail(ERROR_INVALID_DATA);
    }
    std::memcpy(password, block.data(),
                static_cast<size_t>(static_cast<uint8_t*>(nul) - block.data()) + 1);
    ClearSecret(block.data(), block.size());
  }
  std::strcpy(domain, found_domain);
  std::strcpy(name, found_name);
  return TRUE;
}

}  // namespace

BOOL BuildQualifiedName(LPCSTR domain, LPCSTR name, LPSTR buffer, LPDWORD size) {
  if (!name || !size) return Fail(ERROR_INVALID_PARAMETER);
  bool has_domain = domain && *domain;
  // The 2 is for the backslash and the terminator: "DOM" and "bob" need 3 + 3 + 2 = 8 bytes, "bob"
  // alone 4.
  size_t need = has_domain ? std::strlen(domain) + std::strlen(name) + 2 : std::strlen(name) + 1;
  // The caller's room is saved first because *size is then overwritten with the need, on success
  // and on a short or null buffer alike.
  DWORD given = *size;
  *size = static_cast<DWORD>(need);
  if (!buffer || given < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (has_domain) {
    std::strcpy(buffer, domain);
    std::strcat(buffer, "\\");
    std::strcat(buffer, name);
  } else {
    std::strcpy(buffer, name);
  }
  return TRUE;
}

}  // namespace mapping
