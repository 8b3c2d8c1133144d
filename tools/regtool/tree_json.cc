// regtool's JSON form of a key tree. Each key is {"name", "class", "values", "subkeys"}; each
// value is {"name", "type", and "data" or "hex"}. "data" is used only when it gives back the
// exact bytes: text (with its NUL) for REG_SZ and REG_EXPAND_SZ, a list of entries for
// REG_MULTI_SZ, a number for REG_DWORD and REG_QWORD; everything else, and text that is not
// UTF-8, is "hex". A name that is not UTF-8 is written as "name_hex".
#include <nlohmann/json.hpp>

#include "regtool.h"

namespace regtool {
namespace {

using json = nlohmann::ordered_json;

constexpr const char kFormat[] = "qarden-registry-1";

void PutName(json& node, const std::string& name) {
  if (IsUtf8(name))
    node["name"] = name;
  else
    node["name_hex"] = Hex(name);
}

uint64_t FromLittleEndian(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The "data" form of a value, or null when only "hex" gives its bytes back.
json DataOf(const Value& value) {
  const std::string& b = value.bytes;
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!b.empty() && b.back() == '\0' && b.find('\0') == b.size() - 1 &&
          IsUtf8(b.substr(0, b.size() - 1)))
        return b.substr(0, b.size() - 1);
      break;
    case REG_MULTI_SZ: {
      if (b.size() < 2 || b.compare(b.size() - 2, 2, std::string(2, '\0')) != 0) break;
      json entries = json::array();
      std::string rebuilt;
      for (size_t at = 0; at < b.size() - 1;) {
        size_t end = b.find('\0', at);
        std::string entry = b.substr(at, end - at);
        if (!IsUtf8(entry)) return nullptr;
        entries.push_back(entry);
        rebuilt += entry + std::string(1, '\0');
        at = end + 1;
      }
      if (rebuilt + std::string(1, '\0') == b) return entries;
      break;
    }
    case REG_DWORD:
      if (b.size() == 4) return FromLittleEndian(b);
      break;
    case REG_QWORD:
      if (b.size() == 8) return FromLittleEndian(b);
      break;
    default:
      break;
  }
  return nullptr;
}

json ExportKey(const KeyPath& path, HKEY key, const std::string& name) {
  json node = json::object();
  PutName(node, name);
  char class_name[1024];
  DWORD class_size = sizeof class_name;
  LONG rc = RegQueryInfoKeyA(key, class_name, &class_size, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) Fail("cannot read " + path.Text(), rc);
  if (class_size) node["class"] = std::string(class_name, class_size);
  json values = json::array();
  for (const Value& value : ReadValues(key, path.Text())) {
    json item = json::object();
    PutName(item, value.name);
    std::string type = TypeName(value.type);
    if (type[0] == 'R')
      item["type"] = type;
    else
      item["type"] = value.type;
    json data = DataOf(value);
    if (data.is_null())
      item["hex"] = Hex(value.bytes);
    else
      item["data"] = data;
    values.push_back(std::move(item));
  }
  node["values"] = std::move(values);
  json subkeys = json::array();
  for (const std::string& sub : ReadSubKeys(key, path.Text())) {
    KeyPath child = path.Child(sub);
    Key opened;
    rc = RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, opened.out());
    if (rc != ERROR_SUCCESS) Fail("cannot open " + child.Text(), rc);
    subkeys.push_back(ExportKey(child, opened.get(), sub));
  }
  node["subkeys"] = std::move(subkeys);
  return node;
}

std::string NameOf(const json& node, const std::string& where) {
  if (node.contains("name") && node["name"].is_string()) return node["name"].get<std::string>();
  std::string bytes;
  if (node.contains("name_hex") && node["name_hex"].is_string() &&
      ParseHex(node["name_hex"].get<std::string>(), &bytes))
    return bytes;
  throw Failure(where + ": an entry has no \"name\"");
}

std::string BytesOf(const json& item, DWORD type, const std::string& where) {
  if (item.contains("hex")) {
    std::string bytes;
    if (!item["hex"].is_string() || !ParseHex(item["hex"].get<std::string>(), &bytes))
      throw Failure(where + ": \"hex\" is not a hex string");
    return bytes;
  }
  if (!item.contains("data")) throw Failure(where + ": the value has neither \"data\" nor \"hex\"");
  const json& data = item["data"];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!data.is_string()) throw Failure(where + ": \"data\" of a text value must be a string");
      return data.get<std::string>() + std::string(1, '\0');
    case REG_MULTI_SZ: {
      if (!data.is_array()) throw Failure(where + ": \"data\" of REG_MULTI_SZ must be a list");
      std::string bytes;
      for (const json& entry : data) {
        if (!entry.is_string()) throw Failure(where + ": entries of REG_MULTI_SZ are strings");
        bytes += entry.get<std::string>() + std::string(1, '\0');
      }
      return bytes + std::string(1, '\0');
    }
    case REG_DWORD:
    case REG_QWORD: {
      if (!data.is_number_unsigned()) throw Failure(where + ": \"data\" must be a number");
      uint64_t value = data.get<uint64_t>();
      size_t size = type == REG_DWORD ? 4 : 8;
      if (size == 4 && value > UINT32_MAX) throw Failure(where + ": the number is too big");
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
      return bytes;
    }
    default:
      throw Failure(where + ": this type is given as \"hex\"");
  }
}

void ImportKey(const json& node, const KeyPath& path) {
  std::string where = path.Text();
  if (!node.is_object()) throw Failure(where + ": a key must be a JSON object");
  std::string class_name;
  if (node.contains("class")) {
    if (!node["class"].is_string()) throw Failure(where + ": \"class\" must be a string");
    class_name = node["class"].get<std::string>();
  }
  Key key = Create(path, class_name);
  if (node.contains("values")) {
    if (!node["values"].is_array()) throw Failure(where + ": \"values\" must be a list");
    for (const json& item : node["values"]) {
      if (!item.is_object()) throw Failure(where + ": a value must be a JSON object");
      std::string name = NameOf(item, where);
      std::string value_where = where + " value '" + name + "'";
      DWORD type = 0;
      if (!item.contains("type")) throw Failure(value_where + ": no \"type\"");
      const json& type_node = item["type"];
      if (type_node.is_number_unsigned() && type_node.get<uint64_t>() <= UINT32_MAX) {
        type = static_cast<DWORD>(type_node.get<uint64_t>());
      } else if (!type_node.is_string() || !ParseType(type_node.get<std::string>(), &type)) {
        throw Failure(value_where + ": unknown type " + type_node.dump());
      }
      std::string bytes = BytesOf(item, type, value_where);
      LONG rc = RegSetValueExA(key.get(), name.c_str(), 0, type,
                               reinterpret_cast<const BYTE*>(bytes.data()),
                               static_cast<DWORD>(bytes.size()));
      if (rc != ERROR_SUCCESS) Fail("cannot write " + value_where, rc);
    }
  }
  if (node.contains("subkeys")) {
    if (!node["subkeys"].is_array()) throw Failure(where + ": \"subkeys\" must be a list");
    for (const json& sub : node["subkeys"]) {
      if (!sub.is_object()) throw Failure(where + ": a subkey must be a JSON object");
      std::string name = NameOf(sub, where);
      if (name.empty() || name.find('\\') != std::string::npos)
        throw Failure(where + ": bad subkey name '" + name + "'");
      ImportKey(sub, path.Child(name));
    }
  }
}

}  // namespace

std::string ExportTree(const KeyPath& path) {
  Key key = Open(path, KEY_READ);
  json document = json::object();
  document["format"] = kFormat;
  document["path"] = path.Text();
  std::string last;
  std::string name = path.sub_key.empty() ? path.root_name : (path.Parent(&last), last);
  json tree = ExportKey(path, key.get(), name);
  tree.erase("name");
  tree.erase("name_hex");
  document["key"] = std::move(tree);
  return document.dump(2) + "\n";
}

void ImportTree(const std::string& text, const std::string& source, const KeyPath* at) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    throw Failure(source + ": not valid JSON: " + e.what());
  }
  if (!document.is_object() || document.value("format", "") != kFormat)
    throw Failure(source + ": not a regtool export (\"format\" must be \"" + kFormat + "\")");
  if (!document.contains("key")) throw Failure(source + ": no \"key\"");
  KeyPath path;
  if (at) {
    path = *at;
  } else {
    if (!document.contains("path") || !document["path"].is_string())
      throw Failure(source + ": no \"path\" (name one on the command line)");
    path = KeyPath::Parse(document["path"].get<std::string>());
  }
  ImportKey(document["key"], path);
}

}  // namespace regtool
