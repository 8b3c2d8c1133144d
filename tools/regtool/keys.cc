// regtool's registry access: paths, opening keys, reading a key's values and subkeys, and the
// texts of the registry's error codes.
#include <cctype>
#include <map>

#include "regtool.h"

namespace regtool {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ErrorText(LONG error) {
  static const std::map<LONG, const char*> texts = {
      {ERROR_FILE_NOT_FOUND, "not found"},
      {ERROR_PATH_NOT_FOUND, "a directory on the way does not exist"},
      {ERROR_ACCESS_DENIED, "access denied"},
      {ERROR_INVALID_HANDLE, "invalid key"},
      {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
      {ERROR_BAD_NETPATH,
       "that computer cannot be reached (only this computer's registry is served)"},
      {ERROR_INVALID_PARAMETER, "invalid argument"},
      {ERROR_DISK_FULL, "the disk is full"},
      {ERROR_BAD_PATHNAME, "malformed key path"},
      {ERROR_BUSY, "the registry is busy"},
      {ERROR_ALREADY_EXISTS, "already exists"},
      {ERROR_MORE_DATA, "more data than expected"},
      {ERROR_BADDB, "the registry database is damaged or not a registry"},
      {ERROR_CANTOPEN, "the registry database cannot be opened"},
      {ERROR_REGISTRY_CORRUPT, "the registry database is corrupt"},
      {ERROR_REGISTRY_IO_FAILED, "the registry database cannot be read or written"},
      {ERROR_NOT_REGISTRY_FILE, "not a registry file"},
      {ERROR_KEY_DELETED, "the key was deleted"},
      {ERROR_CHILD_MUST_BE_VOLATILE, "a volatile key takes only volatile subkeys"},
  };
  auto it = texts.find(error);
  return it != texts.end() ? it->second : "registry error";
}

}  // namespace

void Fail(const std::string& what, LONG error) {
  throw Failure(what + ": " + ErrorText(error) + " (error " + std::to_string(error) + ")");
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    out();
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

Key::~Key() { out(); }

HKEY* Key::out() {
  if (key_ && key_ != HKEY_LOCAL_MACHINE && key_ != HKEY_USERS) RegCloseKey(key_);
  key_ = nullptr;
  return &key_;
}

KeyPath KeyPath::Parse(const std::string& text) {
  KeyPath path;
  std::string rest = text;
  if (rest.rfind("\\\\", 0) == 0) {
    size_t end = rest.find('\\', 2);
    if (end == std::string::npos || end == 2)
      throw Failure("'" + text + "': expected \\\\COMPUTER\\HKEY_LOCAL_MACHINE\\...");
    path.computer = rest.substr(2, end - 2);
    rest = rest.substr(end + 1);
  }
  size_t cut = rest.find('\\');
  std::string root = Upper(rest.substr(0, cut));
  if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") {
    path.root = HKEY_LOCAL_MACHINE;
    path.root_name = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKEY_USERS" || root == "HKU") {
    path.root = HKEY_USERS;
    path.root_name = "HKEY_USERS";
  } else {
    throw Failure("'" + text +
                  "': a key path starts with HKEY_LOCAL_MACHINE (HKLM) or HKEY_USERS (HKU)");
  }
  if (cut != std::string::npos) path.sub_key = rest.substr(cut + 1);
  while (!path.sub_key.empty() && path.sub_key.back() == '\\') path.sub_key.pop_back();
  if (path.sub_key.find("\\\\") != std::string::npos ||
      (!path.sub_key.empty() && path.sub_key[0] == '\\'))
    throw Failure("'" + text + "': empty key name in the path");
  return path;
}

std::string KeyPath::Text() const {
  std::string text = computer.empty() ? "" : "\\\\" + computer + "\\";
  text += root_name;
  if (!sub_key.empty()) text += "\\" + sub_key;
  return text;
}

KeyPath KeyPath::Child(const std::string& name) const {
  KeyPath child = *this;
  child.sub_key = sub_key.empty() ? name : sub_key + "\\" + name;
  return child;
}

KeyPath KeyPath::Parent(std::string* last) const {
  if (sub_key.empty()) throw Failure(Text() + ": a root key cannot be deleted");
  KeyPath parent = *this;
  size_t cut = sub_key.rfind('\\');
  *last = cut == std::string::npos ? sub_key : sub_key.substr(cut + 1);
  parent.sub_key = cut == std::string::npos ? "" : sub_key.substr(0, cut);
  return parent;
}

namespace {

// The root of the path's computer: the predefined key, or a connected one.
Key Root(const KeyPath& path) {
  Key root;
  if (path.computer.empty()) {
    *root.out() = path.root;
    return root;
  }
  LONG rc = RegConnectRegistryA(path.computer.c_str(), path.root, root.out());
  if (rc != ERROR_SUCCESS) Fail("cannot connect to \\\\" + path.computer, rc);
  return root;
}

}  // namespace

Key Open(const KeyPath& path, REGSAM access) {
  Key root = Root(path);
  Key key;
  LONG rc = RegOpenKeyExA(root.get(), path.sub_key.c_str(), 0, access, key.out());
  if (rc != ERROR_SUCCESS) Fail("cannot open " + path.Text(), rc);
  return key;
}

Key Create(const KeyPath& path, const std::string& class_name) {
  Key root = Root(path);
  Key key;
  std::string klass = class_name;
  LONG rc = RegCreateKeyExA(root.get(), path.sub_key.c_str(), 0, klass.data(),
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) Fail("cannot create " + path.Text(), rc);
  return key;
}

std::vector<Value> ReadValues(HKEY key, const std::string& path_text) {
  DWORD count = 0, longest_name = 0, longest_data = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                             &longest_name, &longest_data, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) Fail("cannot read " + path_text, rc);
  std::vector<Value> values;
  std::string name(longest_name + 1, '\0');
  std::string data(longest_data, '\0');
  for (DWORD index = 0;; ++index) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    Value value;
    rc = RegEnumValueA(key, index, name.data(), &name_size, nullptr, &value.type,
                       reinterpret_cast<BYTE*>(data.data()), &data_size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // written meanwhile: measure again
      rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &longest_name, &longest_data, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) Fail("cannot read " + path_text, rc);
      name.assign(longest_name + 1, '\0');
      data.assign(longest_data, '\0');
      --index;
      continue;
    }
    if (rc != ERROR_SUCCESS) Fail("cannot read the values of " + path_text, rc);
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
    if (rc != ERROR_SUCCESS) Fail("cannot list the subkeys of " + path_text, rc);
    names.emplace_back(name, size);
  }
  return names;
}

}  // namespace regtool
