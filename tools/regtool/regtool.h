// regtool's shared pieces: registry paths as administrators write them, an owning key handle,
// failures (the shared failure line of the commands), the value forms (command-line text, display
// text, JSON) and the walk over a tree of keys that needs no recursion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tools/command.h"

namespace regtool {

// Throws the failure "WHAT: TEXT (error N)" of a registry call (tools::CommandFailure).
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

  // Throws tools::UsageProblem naming the text when it is no key path.
  static KeyPath Parse(const std::string& text);
  std::string Text() const;  // as messages and exports show it
  size_t Depth() const;      // the names below the root key
  KeyPath Child(const std::string& name) const;
  // The path without its last name; *last receives that name. Fails for a root.
  KeyPath Parent(std::string* last) const;
};

// Opens the key (throws a failure naming the path).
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

// The bytes `set` stores for TYPE and its DATA arguments (throws tools::UsageProblem on malformed
// or missing data).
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

// One key on the way down a walk: its name, its handle and the names of its subkeys; `next` is the
// index of the subkey to walk next.
struct WalkLevel {
  std::string name;
  Key key;
  std::vector<std::string> subkeys;
  size_t next = 0;
};
using WalkVisit = std::function<void(std::vector<WalkLevel>& levels)>;

// Walks the tree of `top` (the open key at `path`) depth first with a stack of its own, so that
// any depth works; each subkey is opened from its parent's handle with `access`. `enter` (may be
// null) sees the levels from the top down to the key just entered, whose subkeys are read;
// `leave` (may be null) sees them after that key's subkeys were walked.
void WalkTree(const KeyPath& path, Key top, REGSAM access, const WalkVisit& enter,
              const WalkVisit& leave);
// The full path of the deepest level, for messages.
std::string LevelsText(const KeyPath& path, const std::vector<WalkLevel>& levels);

// JSON export of a tree to text, and import of such text (at `at`, or at the path it names). The
// import checks the whole document before it writes anything.
std::string ExportTree(const KeyPath& path);
void ImportTree(const std::string& text, const std::string& source, const KeyPath* at);

}  // namespace regtool
