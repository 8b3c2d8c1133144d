// Typed reads and writes of one registry value (see registry_values.h).
#include "queue/registry_values.h"

#include <strings.h>

#include <cstring>

namespace regval {

// Writes the native in-memory DWORD, which ReadDword and KeyValues::Dword copy back the same way,
// accepting exactly four bytes of type REG_DWORD.
LONG WriteDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

// Stored as eight REG_BINARY bytes, least significant first, whatever the host's byte order:
// 0x10000000A becomes 0A 00 00 00 01 00 00 00. ReadTime and KeyValues::Time undo exactly this
// layout.
LONG WriteTime(HKEY key, const char* name, ULONGLONG value) {
  BYTE bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
  return RegSetValueExA(key, name, 0, REG_BINARY, bytes, sizeof bytes);
}

// A null text and an empty one are stored differently: null gives a REG_SZ of zero bytes, "" gives
// one NUL byte. The readers report that difference through `present`.
LONG WriteString(HKEY key, const char* name, const char* text) {
  if (!text) return RegSetValueExA(key, name, 0, REG_SZ, nullptr, 0);
  // The size counts the closing NUL, so "perl" is written as 5 bytes.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1));
}

// Writes the bytes as they stand, so the caller supplies the NULs, normally through JoinMulti. An
// empty string is stored as zero bytes, which ReadMulti reports as not present.
LONG WriteMulti(HKEY key, const char* name, const std::string& bytes) {
  return RegSetValueExA(key, name, 0, REG_MULTI_SZ,
                        bytes.empty() ? nullptr : reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

// On failure `*value` keeps what it held, so a caller may set a default first. A value of another
// type or size counts as a failure.
bool ReadDword(HKEY key, const char* name, DWORD* value) {
  DWORD type = 0, data = 0, size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data)
    return false;
  *value = data;
  return true;
}

bool ReadTime(HKEY key, const char* name, ULONGLONG* value) {
  BYTE bytes[8];
  DWORD type = 0, size = sizeof bytes;
  if (RegQueryValueExA(key, name, nullptr, &type, bytes, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size != sizeof bytes)
    return false;
  ULONGLONG time = 0;
  // Each byte is widened before the shift; as a plain int it could not be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) time |= static_cast<ULONGLONG>(bytes[i]) << (8 * i);
  *value = time;
  return true;
}

namespace {

// Reads a value of `wanted` type whatever its size; false when missing or of another type.
bool ReadBytes(HKEY key, const char* name, DWORD wanted, std::string* bytes) {
  char small[256];
  DWORD type = 0, size = sizeof small;
  // Values up to 256 bytes are done with this one call. For a longer one, ERROR_MORE_DATA leaves
  // the needed length in `size`, which sizes the next buffer.
  LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(small), &size);
  if (result == ERROR_MORE_DATA) {
    // The value can grow between two queries, so each ERROR_MORE_DATA starts another round with
    // the newly reported size.
    for (;;) {
      std::string big(size, '\0');
      result =
          RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(big.data()), &size);
      if (result == ERROR_MORE_DATA) continue;
      if (result != ERROR_SUCCESS || type != wanted) return false;
      // The value may also have shrunk since its size was reported; the string is cut to what was
      // really read.
      big.resize(size);
      *bytes = std::move(big);
      return true;
    }
  }
  if (result != ERROR_SUCCESS || type != wanted) return false;
  // Assigned with a length, because the data may contain NULs.
  bytes->assign(small, size);
  return true;
}

}  // namespace

bool ReadString(HKEY key, const char* name, std::string* text, bool* present) {
  std::string bytes;
  if (!ReadBytes(key, name, REG_SZ, &bytes)) return false;
  *present = !bytes.empty();
  // Registry strings need not end in a NUL: the text runs to the first NUL, or to the end of the
  // data.
  size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  *text = std::move(bytes);
  return true;
}

bool ReadMulti(HKEY key, const char* name, std::string* bytes, bool* present) {
  std::string data;
  if (!ReadBytes(key, name, REG_MULTI_SZ, &data)) return false;
  *present = !data.empty();
  *bytes = JoinMulti(SplitMulti(data));
  // JoinMulti turns an empty list into two NULs, so a zero-byte value has to be cleared again to
  // read back as empty.
  if (!*present) bytes->clear();
  return true;
}

// The methods below search this loaded copy, so a registry write made after Load is not visible to
// them.
LONG KeyValues::Load(HKEY key) { return platform::ReadAllRegistryValues(key, &values_); }

// Name and type must both match; a value of the right name but another type is treated as missing.
// The result points into `values_` and is valid only while that vector is unchanged.
const platform::StoredRegistryValue* KeyValues::Find(const char* name, DWORD type) const {
  for (const platform::StoredRegistryValue& value : values_)
    if (value.type == type && strcasecmp(value.name.c_str(), name) == 0) return &value;
  return nullptr;
}

bool KeyValues::Dword(const char* name, DWORD* value) const {
  const platform::StoredRegistryValue* found = Find(name, REG_DWORD);
  if (!found || found->data.size() != sizeof(DWORD)) return false;
  std::memcpy(value, found->data.data(), sizeof(DWORD));
  return true;
}

bool KeyValues::Time(const char* name, ULONGLONG* value) const {
  const platform::StoredRegistryValue* found = Find(name, REG_BINARY);
  if (!found || found->data.size() != 8) return false;
  ULONGLONG time = 0;
  for (int i = 0; i < 8; ++i)
    time |= static_cast<ULONGLONG>(static_cast<BYTE>(found->data[i])) << (8 * i);
  *value = time;
  return true;
}

bool KeyValues::Binary(const char* name, std::string* bytes) const {
  const platform::StoredRegistryValue* found = Find(name, REG_BINARY);
  if (!found) return false;
  *bytes = found->data;
  return true;
}

bool KeyValues::String(const char* name, std::string* text, bool* present) const {
  const platform::StoredRegistryValue* found = Find(name, REG_SZ);
  if (!found) return false;
  *present = !found->data.empty();
  size_t nul = found->data.find('\0');
  *text = nul == std::string::npos ? found->data : found->data.substr(0, nul);
  return true;
}

bool KeyValues::Multi(const char* name, std::string* bytes, bool* present) const {
  const platform::StoredRegistryValue* found = Find(name, REG_MULTI_SZ);
  if (!found) return false;
  *present = !found->data.empty();
  *bytes = *present ? JoinMulti(SplitMulti(found->data)) : std::string();
  return true;
}

std::vector<std::string> SplitMulti(const std::string& bytes) {
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos) nul = bytes.size();  // a last entry without its NUL
    // An empty entry ends the list, so anything stored behind it is dropped: "a\0\0b\0" yields
    // just "a".
    if (nul == at) break;                              // the final empty entry
    entries.emplace_back(bytes, at, nul - at);
    at = nul + 1;
  }
  return entries;
}

// {"a", "b"} becomes "a\0b\0\0", five bytes. Entries must not be empty, since SplitMulti would
// stop at the first empty one.
std::string JoinMulti(const std::vector<std::string>& entries) {
  std::string bytes;
  for (const std::string& entry : entries) {
    bytes += entry;
    bytes.push_back('\0');
  }
  // With no entries the loop adds no NUL, so this one brings the empty list to two NULs, the same
  // bytes ClearShellList writes.
  if (entries.empty()) bytes.push_back('\0');
  bytes.push_back('\0');
  return bytes;
}

}  // namespace regval
