// regtool's shared pieces: registry paths as administrators write them, an owning key handle,
// the failure report, and the value forms (command-line text, display text, JSON).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace regtool {

// A failure that ends the command: main prints "regtool: <what>" and exits with 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<what>: <text of the registry error> (error N)".
[[noreturn]] void Fail(const std::string& what, LONG error);

// Closes its key when it goes; the predefined keys are never closed.
class Key {
 public:
  Key() = default;
  Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  Key& operator=(Key&& other) noexcept;
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }
  HKEY* out();

 private:
  HKEY key_ = nullptr;
};

// A path: optional "\\COMPUTER\", then HKEY_LOCAL_MACHINE (HKLM) or HKEY_USERS (HKU), then
// subkey names separated by backslashes.
struct KeyPath {
  std::string computer;  // empty: this computer
  HKEY root = nullptr;
  std::string root_name;  // the long form, for messages
  std::string sub_key;    // may be empty

  static KeyPath Parse(const std::string& text);  // throws Failure
  std::string Text() const;                       // as messages and exports show it
  KeyPath Child(const std::string& name) const;
  // The path without its last name; *last receives that name. Fails for a root.
  KeyPath Parent(std::string* last) const;
};

// Opens the key (throws Failure naming the path).
Key Open(const KeyPath& path, REGSAM access);
Key Create(const KeyPath& path, const std::string& class_name = "");

// One value as read from or written to the registry.
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string bytes;
};

// "REG_SZ" or the number for types without a name; and back (a name or a number).
std::string TypeName(DWORD type);
bool ParseType(const std::string& text, DWORD* type);

// The bytes `set` stores for TYPE and its DATA arguments (throws Failure on malformed data).
std::string BytesFromArguments(DWORD type, const std::vector<std::string>& data);

// The data as `query` shows it.
std::string DisplayData(DWORD type, const std::string& bytes);

std::string Hex(const std::string& bytes);
bool ParseHex(const std::string& text, std::string* bytes);
bool IsUtf8(const std::string& text);

// Reads every value of an open key, in enumeration order.
std::vector<Value> ReadValues(HKEY key, const std::string& path_text);
// Reads the names of every subkey, in enumeration order.
std::vector<std::string> ReadSubKeys(HKEY key, const std::string& path_text);

// JSON export of a tree to text, and import of such text (at `at`, or at the path it names).
std::string ExportTree(const KeyPath& path);
void ImportTree(const std::string& text, const std::string& source, const KeyPath* at);

}  // namespace regtool
