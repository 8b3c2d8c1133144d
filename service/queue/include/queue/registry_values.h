// Typed reads and writes of one registry value, as queue and job keys store them: numbers as
// REG_DWORD of 4 bytes, times as REG_BINARY of exactly 8 bytes (little-endian), strings as REG_SZ
// with their NUL, multi-strings as REG_MULTI_SZ. Shared by the queue and job records.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace regval {

// Writes; the registry's result (ERROR_SUCCESS or an error code).
LONG WriteDword(HKEY key, const char* name, DWORD value);
LONG WriteTime(HKEY key, const char* name, ULONGLONG value);
// `text` with its NUL; a null text stores a REG_SZ with no data.
LONG WriteString(HKEY key, const char* name, const char* text);
// A multi-string of `bytes` (its entries with their NULs and the final NUL; empty: no data).
LONG WriteMulti(HKEY key, const char* name, const std::string& bytes);

// Reads that accept only the right type and size; false when the value is missing or mistyped.
bool ReadDword(HKEY key, const char* name, DWORD* value);
bool ReadTime(HKEY key, const char* name, ULONGLONG* value);
// A REG_SZ: *present false when it has no data (it reads as none); the text before the first NUL.
bool ReadString(HKEY key, const char* name, std::string* text, bool* present);
// A REG_MULTI_SZ: the bytes, ended with the final empty entry when it was missing; *present false
// when it has no data.
bool ReadMulti(HKEY key, const char* name, std::string* bytes, bool* present);

// Every value of a key read at once (platform::ReadAllRegistryValues), then taken by name
// (ignoring case) with the same type rules as the reads above.
class KeyValues {
 public:
  // ERROR_SUCCESS, or the registry's error.
  LONG Load(HKEY key);
  bool Dword(const char* name, DWORD* value) const;
  bool Time(const char* name, ULONGLONG* value) const;
  bool String(const char* name, std::string* text, bool* present) const;
  bool Multi(const char* name, std::string* bytes, bool* present) const;
  // A REG_BINARY of any size: its bytes.
  bool Binary(const char* name, std::string* bytes) const;

 private:
  const platform::StoredRegistryValue* Find(const char* name, DWORD type) const;
  std::vector<platform::StoredRegistryValue> values_;
};

// The entries of a multi-string, in order.
std::vector<std::string> SplitMulti(const std::string& bytes);
// The multi-string of `entries` (two NULs when there are none).
std::string JoinMulti(const std::vector<std::string>& entries);

}  // namespace regval
