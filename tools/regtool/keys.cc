// regtool's registry access: paths, opening keys, reading a key's values and subkeys, and the
// walk over a tree that keeps its own stack.
#include <cctype>

#include "regtool.h"

namespace regtool {
namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
// 0x7F give where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void Fail(const std::string& what, LONG error) {
  throw tools::CommandFailure(what, static_cast<DWORD>(error));
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    // out() closes the key held so far and clears the member, so the old handle is not leaked. The
    // source is emptied afterwards, so that just one object closes the handle.
    out();
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

Key::~Key() { out(); }

// Meant to be passed as the output argument of a registry call. A key already held is closed
// first, so one object can be used for several opens, but the old handle is gone even if the new
// call fails.
HKEY* Key::out() {
  if (key_ && key_ != HKEY_LOCAL_MACHINE && key_ != HKEY_USERS) RegCloseKey(key_);
  key_ = nullptr;
  return &key_;
}

KeyPath KeyPath::Parse(const std::string& text) {
  KeyPath path;
  std::string rest = text;
  if (rest.rfind("\\\\", 0) == 0) {
    // The search starts after the two leading backslashes. In \\HOST\HKLM\A it finds index 6,
    // which gives the computer HOST and leaves HKLM\A. A missing or empty computer name is
    // refused.
    size_t end = rest.find('\\', 2);
    if (end == std::string::npos || end == 2)
      throw tools::UsageProblem(tools::Quoted(text) +
                                ": expected \\\\COMPUTER\\HKEY_LOCAL_MACHINE\\...");
    path.computer = rest.substr(2, end - 2);
    rest = rest.substr(end + 1);
  }
  // Without a backslash `cut` is npos, substr then takes the whole text as the root name, and
  // sub_key stays empty.
  size_t cut = rest.find('\\');
  std::string root = Upper(rest.substr(0, cut));
  if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") {
    path.root = HKEY_LOCAL_MACHINE;
    path.root_name = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKEY_USERS" || root == "HKU") {
    path.root = HKEY_USERS;
    path.root_name = "HKEY_USERS";
  } else {
    throw tools::UsageProblem(
        tools::Quoted(text) +
        ": a key path starts with HKEY_LOCAL_MACHINE (HKLM) or HKEY_USERS (HKU)");
  }
  if (cut != std::string::npos) path.sub_key = rest.substr(cut + 1);
  while (!path.sub_key.empty() && path.sub_key.back() == '\\') path.sub_key.pop_back();
  if (path.sub_key.find("\\\\") != std::string::npos ||
      (!path.sub_key.empty() && path.sub_key[0] == '\\'))
    throw tools::UsageProblem(tools::Quoted(text) + ": empty key name in the path");
  return path;
}

std::string KeyPath::Text() const {
  std::string text = computer.empty() ? "" : "\\\\" + computer + "\\";
  text += root_name;
  if (!sub_key.empty()) text += "\\" + sub_key;
  return text;
}

size_t KeyPath::Depth() const {
  if (sub_key.empty()) return 0;
  size_t depth = 1;
  // Each backslash adds one name to the first: A\B\C has two, so its depth is 3.
  for (char c : sub_key) depth += c == '\\';
  return depth;
}

KeyPath KeyPath::Child(const std::string& name) const {
  KeyPath child = *this;
  child.sub_key = sub_key.empty() ? name : sub_key + "\\" + name;
  return child;
}

// For the subkey path A\B, *last becomes B and the parent's path A. A single name leaves an empty
// path, which stands for the root key itself.
KeyPath KeyPath::Parent(std::string* last) const {
  if (sub_key.empty()) throw tools::UsageProblem(Text() + ": a root key cannot be deleted");
  KeyPath parent = *this;
  size_t cut = sub_key.rfind('\\');
  *last = cut == std::string::npos ? sub_key : sub_key.substr(cut + 1);
  parent.sub_key = cut == std::string::npos ? "" : sub_key.substr(0, cut);
  return parent;
}

namespace {

// The root of the path's computer: the predefined key, or a connected one.
Key Root(const KeyPath& path) {
  // The caller can treat both kinds of root alike: Key's destructor closes a connected handle and
  // leaves a predefined one open.
  Key root;
  if (path.computer.empty()) {
    *root.out() = path.root;
    return root;
  }
  LONG rc = RegConnectRegistryA(path.computer.c_str(), path.root, root.out());
  if (rc != ERROR_SUCCESS) Fail("connect to \\\\" + path.computer, rc);
  return root;
}

}  // namespace

Key Open(const KeyPath& path, REGSAM access) {
  // The root handle is needed only for the call below. It closes on return, while the opened key
  // stays valid on its own.
  Key root = Root(path);
  Key key;
  LONG rc = RegOpenKeyExA(root.get(), path.sub_key.c_str(), 0, access, key.out());
  if (rc != ERROR_SUCCESS) Fail("open " + path.Text(), rc);
  return key;
}

Key Create(const KeyPath& path, const std::string& class_name) {
  Key root = Root(path);
  Key key;
  // The call takes the class name as a non-const pointer, hence the local copy.
  std::string klass = class_name;
  LONG rc = RegCreateKeyExA(root.get(), path.sub_key.c_str(), 0, klass.data(),
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  // The same error code can have other causes, so the depth is checked before the message blames
  // it.
  if (rc == ERROR_INVALID_PARAMETER && path.Depth() > REG_MAX_KEY_DEPTH)
    Fail("create " + path.Text() + " (" + std::to_string(path.Depth()) +
             " levels deep; keys go at most " + std::to_string(REG_MAX_KEY_DEPTH) +
             " levels below " + path.root_name + ")",
         rc);
  if (rc != ERROR_SUCCESS) Fail("create " + path.Text(), rc);
  return key;
}

std::vector<Value> ReadValues(HKEY key, const std::string& path_text) {
  DWORD count = 0, longest_name = 0, longest_data = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                             &longest_name, &longest_data, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) Fail("read " + path_text, rc);
  std::vector<Value> values;
  // The reported longest name leaves out the terminating NUL, which the enumeration writes too,
  // hence the extra byte.
  std::string name(longest_name + 1, '\0');
  std::string data(longest_data, '\0');
  for (DWORD index = 0;; ++index) {
    // Both sizes go in as the room available and come back as the length used, so they are set
    // anew for each value.
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    Value value;
    rc = RegEnumValueA(key, index, name.data(), &name_size, nullptr, &value.type,
                       reinterpret_cast<BYTE*>(data.data()), &data_size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // written meanwhile: measure again
      rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &longest_name, &longest_data, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) Fail("read " + path_text, rc);
      name.assign(longest_name + 1, '\0');
      data.assign(longest_data, '\0');
      // Cancels the loop's increment so that the same value is read again with larger buffers. At
      // index 0 the unsigned value wraps round and the increment brings it back to 0.
      --index;
      continue;
    }
    if (rc != ERROR_SUCCESS) Fail("read the values of " + path_text, rc);
    // Assigned by length, so NUL bytes within the data are kept.
    value.name.assign(name.data(), name_size);
    value.bytes.assign(data.data(), data_size);
    values.push_back(std::move(value));
  }
  return values;
}

std::vector<std::string> ReadSubKeys(HKEY key, const std::string& path_text) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[REG_MAX_KEY_NAME + 1];
    DWORD size = sizeof name;
    LONG rc = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) Fail("list the subkeys of " + path_text, rc);
    names.emplace_back(name, size);
  }
  return names;
}

std::string LevelsText(const KeyPath& path, const std::vector<WalkLevel>& levels) {
  std::string text = path.Text();
  // Starts at 1 because level 0 is the walk's top key, whose path is already in `path`.
  for (size_t i = 1; i < levels.size(); ++i) text += "\\" + levels[i].name;
  return text;
}

void WalkTree(const KeyPath& path, Key top, REGSAM access, const WalkVisit& enter,
              const WalkVisit& leave) {
  std::vector<WalkLevel> levels;
  auto arrive = [&](std::string name, Key key) {
    levels.push_back(WalkLevel{std::move(name), std::move(key), {}, 0});
    // The level is pushed before its subkeys are read, so that a failure names the new key. The
    // names are read once, on arrival, so `leave` may delete keys without shifting an enumeration
    // in progress.
    levels.back().subkeys = ReadSubKeys(levels.back().key.get(), LevelsText(path, levels));
    if (enter) enter(levels);
  };
  arrive("", std::move(top));
  while (!levels.empty()) {
    // This reference dies when arrive() pushes a level, since the vector may move its elements.
    // Nothing may use `level` after that call.
    WalkLevel& level = levels.back();
    if (level.next < level.subkeys.size()) {
      // A copy, since the name outlives this level's reference, and `next` moves on before the
      // descent so that the walk resumes at the following sibling.
      std::string name = level.subkeys[level.next++];
      Key child;
      LONG rc = RegOpenKeyExA(level.key.get(), name.c_str(), 0, access, child.out());
      if (rc != ERROR_SUCCESS) Fail("open " + LevelsText(path, levels) + "\\" + name, rc);
      arrive(std::move(name), std::move(child));
      continue;
    }
    // Runs while the level is still on the stack, so the visitor can use the parent's handle in
    // the level before it.
    if (leave) leave(levels);
    levels.pop_back();
  }
}

}  // namespace regtool
