// regtool's JSON form of a key tree. Each key is {"name", "class", "values", "subkeys"}; each
// value is {"name", "type", and "data" or "hex"}. "data" is used only when it gives back the
// exact bytes: text (with its NUL) for REG_SZ and REG_EXPAND_SZ, a list of entries for
// REG_MULTI_SZ, a number for REG_DWORD and REG_QWORD; everything else, and text that is not
// UTF-8, is "hex". A name that is not UTF-8 is written as "name_hex". Export writes the text as it
// walks the tree; import reads the whole document into a list of keys (checking every part)
// before it writes the first key. Neither recurses, so any depth of tree works.
#include <functional>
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

// The members of one key before its subkeys, as the export writes them.
json KeyHead(const std::string& text, HKEY key, const std::string& name, bool top) {
  json node = json::object();
  if (!top) PutName(node, name);
  char class_name[1024];
  DWORD class_size = sizeof class_name;
  LONG rc = RegQueryInfoKeyA(key, class_name, &class_size, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) Fail("read " + text, rc);
  if (class_size) node["class"] = std::string(class_name, class_size);
  json values = json::array();
  for (const Value& value : ReadValues(key, text)) {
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
  return node;
}

// `text` (a dump of several lines) with every line after the first indented by `indent`.
std::string Indented(const std::string& text, size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

// Names the place of a part of the document in a message; made only when one is needed.
using Where = std::function<std::string()>;

std::string NameOf(const json& node, const Where& where) {
  if (node.contains("name") && node["name"].is_string()) return node["name"].get<std::string>();
  std::string bytes;
  if (node.contains("name_hex") && node["name_hex"].is_string() &&
      ParseHex(node["name_hex"].get<std::string>(), &bytes))
    return bytes;
  throw tools::CommandFailure(where(), "an entry has no \"name\"");
}

std::string BytesOf(const json& item, DWORD type, const Where& where) {
  auto bad = [&](const std::string& detail) { return tools::CommandFailure(where(), detail); };
  if (item.contains("hex")) {
    std::string bytes;
    if (!item["hex"].is_string() || !ParseHex(item["hex"].get<std::string>(), &bytes))
      throw bad("\"hex\" is not a hex string");
    return bytes;
  }
  if (!item.contains("data")) throw bad("the value has neither \"data\" nor \"hex\"");
  const json& data = item["data"];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!data.is_string()) throw bad("\"data\" of a text value must be a string");
      return data.get<std::string>() + std::string(1, '\0');
    case REG_MULTI_SZ: {
      if (!data.is_array()) throw bad("\"data\" of REG_MULTI_SZ must be a list");
      std::string bytes;
      for (const json& entry : data) {
        if (!entry.is_string()) throw bad("entries of REG_MULTI_SZ are strings");
        bytes += entry.get<std::string>() + std::string(1, '\0');
      }
      return bytes + std::string(1, '\0');
    }
    case REG_DWORD:
    case REG_QWORD: {
      if (!data.is_number_unsigned()) throw bad("\"data\" must be a number");
      uint64_t value = data.get<uint64_t>();
      size_t size = type == REG_DWORD ? 4 : 8;
      if (size == 4 && value > UINT32_MAX) throw bad("the number is too big");
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
      return bytes;
    }
    default:
      throw bad("this type is given as \"hex\"");
  }
}

// One key of a document to import, in the order of a depth-first walk (a parent before its
// subkeys): its level (0 for the top key) and its parent's place in the list.
struct PlannedKey {
  size_t parent = 0;
  size_t level = 0;
  std::string name;
  std::string class_name;
  std::vector<Value> values;
};

// The full path of planned key `index`, for messages.
std::string PlannedText(const KeyPath& top, const std::vector<PlannedKey>& plan, size_t index) {
  std::vector<const std::string*> names;
  for (size_t at = index; plan[at].level > 0; at = plan[at].parent) names.push_back(&plan[at].name);
  std::string text = top.Text();
  for (size_t i = names.size(); i-- > 0;) text += "\\" + *names[i];
  return text;
}

// Reads the key `node` into `key`, checking every part; its subkeys come back in `subkeys`.
void PlanKey(const json& node, const Where& where, PlannedKey* key,
             std::vector<const json*>* subkeys) {
  auto bad = [&](const std::string& detail) { return tools::CommandFailure(where(), detail); };
  if (!node.is_object()) throw bad("a key must be a JSON object");
  if (node.contains("class")) {
    if (!node["class"].is_string()) throw bad("\"class\" must be a string");
    key->class_name = node["class"].get<std::string>();
  }
  if (node.contains("values")) {
    if (!node["values"].is_array()) throw bad("\"values\" must be a list");
    for (const json& item : node["values"]) {
      if (!item.is_object()) throw bad("a value must be a JSON object");
      Value value;
      value.name = NameOf(item, where);
      Where value_where = [&] { return where() + " value '" + value.name + "'"; };
      auto bad_value = [&](const std::string& detail) {
        return tools::CommandFailure(value_where(), detail);
      };
      if (value.name.size() > REG_MAX_VALUE_NAME)
        throw bad_value("the name is longer than " + std::to_string(REG_MAX_VALUE_NAME));
      if (!item.contains("type")) throw bad_value("no \"type\"");
      const json& type_node = item["type"];
      if (type_node.is_number_unsigned() && type_node.get<uint64_t>() <= UINT32_MAX) {
        value.type = static_cast<DWORD>(type_node.get<uint64_t>());
      } else if (!type_node.is_string() || !ParseType(type_node.get<std::string>(), &value.type)) {
        throw bad_value("unknown type " + type_node.dump());
      }
      value.bytes = BytesOf(item, value.type, value_where);
      key->values.push_back(std::move(value));
    }
  }
  if (node.contains("subkeys")) {
    if (!node["subkeys"].is_array()) throw bad("\"subkeys\" must be a list");
    for (const json& sub : node["subkeys"]) {
      if (!sub.is_object()) throw bad("a subkey must be a JSON object");
      subkeys->push_back(&sub);
    }
  }
}

// The whole tree of `top_node`, checked, as the list of keys to write at `top`.
std::vector<PlannedKey> PlanTree(const json& top_node, const KeyPath& top) {
  std::vector<PlannedKey> plan;
  struct Pending {
    const json* node;
    size_t parent, level;
  };
  std::vector<Pending> pending{{&top_node, 0, 0}};
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    PlannedKey key;
    key.parent = next.parent;
    key.level = next.level;
    Where parent_where = [&] { return PlannedText(top, plan, next.parent); };
    if (next.level > 0) {
      if (top.Depth() + next.level > REG_MAX_KEY_DEPTH)
        throw tools::CommandFailure(
            top.Text(), "the tree goes deeper than " + std::to_string(REG_MAX_KEY_DEPTH) +
                            " levels below " + top.root_name + ", the deepest a key may be");
      key.name = NameOf(*next.node, parent_where);
      if (key.name.empty() || key.name.find('\\') != std::string::npos ||
          key.name.size() > REG_MAX_KEY_NAME)
        throw tools::CommandFailure(parent_where(), "bad subkey name '" + key.name + "'");
    }
    Where where = [&] { return next.level == 0 ? top.Text() : parent_where() + "\\" + key.name; };
    std::vector<const json*> subkeys;
    PlanKey(*next.node, where, &key, &subkeys);
    plan.push_back(std::move(key));
    // Pushed in reverse, so that the subkeys are planned (and written) in the document's order.
    for (size_t i = subkeys.size(); i-- > 0;)
      pending.push_back({subkeys[i], plan.size() - 1, next.level + 1});
  }
  return plan;
}

}  // namespace

std::string ExportTree(const KeyPath& path) {
  Key key = Open(path, KEY_READ);
  std::string out = "{\n  \"format\": " + json(kFormat).dump() +
                    ",\n  \"path\": " + json(path.Text()).dump() + ",\n  \"key\": ";
  // A key at level L (the top key at 1) opens at indent 4L - 2 and has its members at 4L, as a
  // JSON dump with an indent of 2 would place them.
  auto enter = [&](std::vector<WalkLevel>& levels) {
    size_t level = levels.size();
    size_t indent = 4 * level;
    if (level > 1) {
      out += levels[level - 2].next > 1 ? ",\n" : "\n";
      out.append(indent - 2, ' ');
    }
    out += "{";
    json head =
        KeyHead(LevelsText(path, levels), levels.back().key.get(), levels.back().name, level == 1);
    for (auto& [member, value] : head.items()) {
      out += "\n";
      out.append(indent, ' ');
      out += json(member).dump() + ": " + Indented(value.dump(2), indent) + ",";
    }
    out += "\n";
    out.append(indent, ' ');
    out += "\"subkeys\": [";
  };
  auto leave = [&](std::vector<WalkLevel>& levels) {
    size_t indent = 4 * levels.size();
    if (!levels.back().subkeys.empty()) {
      out += "\n";
      out.append(indent, ' ');
    }
    out += "]\n";
    out.append(indent - 2, ' ');
    out += "}";
  };
  WalkTree(path, std::move(key), KEY_READ, enter, leave);
  out += "\n}\n";
  return out;
}

void ImportTree(const std::string& text, const std::string& source, const KeyPath* at) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    throw tools::CommandFailure(source, std::string("not valid JSON: ") + e.what());
  }
  if (!document.is_object() || document.value("format", "") != kFormat)
    throw tools::CommandFailure(
        source, std::string("not a regtool export (\"format\" must be \"") + kFormat + "\")");
  if (!document.contains("key")) throw tools::CommandFailure(source, "no \"key\"");
  KeyPath path;
  if (at) {
    path = *at;
  } else {
    if (!document.contains("path") || !document["path"].is_string())
      throw tools::CommandFailure(source, "no \"path\" (name one on the command line)");
    try {
      path = KeyPath::Parse(document["path"].get<std::string>());
    } catch (const tools::UsageProblem& problem) {
      throw tools::CommandFailure(source + ": \"path\"", problem.what());
    }
  }
  std::vector<PlannedKey> plan;
  try {
    plan = PlanTree(document["key"], path);
  } catch (const tools::CommandFailure& failure) {
    throw tools::CommandFailure(source + ": " + failure.what(), failure.detail());
  }

  // Each key is made from its parent's handle, so a deep tree costs the same per key.
  std::vector<Key> open;
  for (size_t index = 0; index < plan.size(); ++index) {
    const PlannedKey& planned = plan[index];
    open.resize(planned.level);
    Key key;
    if (planned.level == 0) {
      key = Create(path, planned.class_name);
    } else {
      std::string class_name = planned.class_name;
      LONG rc =
          RegCreateKeyExA(open.back().get(), planned.name.c_str(), 0, class_name.data(),
                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
      if (rc != ERROR_SUCCESS) Fail("create " + PlannedText(path, plan, index), rc);
    }
    for (const Value& value : planned.values) {
      LONG rc = RegSetValueExA(key.get(), value.name.c_str(), 0, value.type,
                               reinterpret_cast<const BYTE*>(value.bytes.data()),
                               static_cast<DWORD>(value.bytes.size()));
      if (rc != ERROR_SUCCESS)
        Fail("write " + PlannedText(path, plan, index) + " value '" + value.name + "'", rc);
    }
    open.push_back(std::move(key));
  }
}

}  // namespace regtool
