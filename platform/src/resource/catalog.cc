// The catalog text format: UTF-8 lines (without NUL bytes) of "language NAME", "[strings]",
// "[messages]",
// "[bitmaps]", "ID = text" and "+ text" continuations, '#' comments; a bitmap entry names a pixel
// grid file beside the catalog. Parsing builds the UTF-16 tables and the
// Win32 string-table blocks once, when the module is loaded.
#include "resource/catalog.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "nls/user_locale.h"
#include "platform/nls.h"

namespace platform {
namespace {

// Stripping '\r' lets files with CRLF line ends parse the same, as getline leaves that byte on the
// line. A text of nothing but blanks gives "", which callers test for.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Writes *value only on success. Too large a number needs no errno check: strtoull then returns
// the largest unsigned long long, which is above the limits the callers here pass.
bool ParseNumber(const std::string& text, unsigned long long limit, DWORD* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  // The end test rejects trailing characters, so "12a" fails, and so does "0x" with no digits
  // after it. The sign test is needed because strtoull itself accepts a sign and would wrap "-1"
  // to a huge number.
  if (!end || *end != '\0' || number > limit || text[0] == '-' || text[0] == '+') return false;
  // strtoull with base 0 reads a leading 0 as octal; identifiers are decimal or 0x hexadecimal.
  if (text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') return false;
  *value = static_cast<DWORD>(number);
  return true;
}

// Resolves the escapes \n \r \t \s \\ of an entry's text.
bool Unescape(const std::string& text, std::string* out, std::string* problem) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    // Steps onto the character after the backslash; the loop's own ++i then moves past it, so
    // "\\n" written as backslash, backslash, n yields a backslash and a plain n.
    if (++i >= text.size()) {
      *problem = "a backslash ends the line";
      return false;
    }
    switch (text[i]) {
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 's':
        out->push_back(' ');
        break;
      case '\\':
        out->push_back('\\');
        break;
      default:
        *problem = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

// Converts in two calls, the first to count the units and the second to fill them.
// MB_ERR_INVALID_CHARS makes malformed UTF-8 fail in the first call rather than turn into
// replacement characters.
bool Utf16(const std::string& utf8, std::u16string* out) {
  out->clear();
  // An empty text has to be handled here, since MultiByteToWideChar reports a length of 0 as an
  // error.
  if (utf8.empty()) return true;
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return false;
  out->resize(static_cast<size_t>(units));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out->data(), units);
  return true;
}

// Runs after the strings are complete and checked, since the blocks are copies that later changes
// to the strings would not reach. The first loop makes a block for each group of 16 ids that holds
// a string; the second fills in all 16 slots.
void BuildBlocks(Catalog& catalog) {
  for (const auto& [id, text] : catalog.strings) {
    // Id 17 gives 17 / 16 + 1 = block 2, and below (2 - 1) * 16 + 1 = 17 finds it again in slot 1.
    WORD number = static_cast<WORD>(id / 16 + 1);
    StringBlock& block = catalog.blocks[number];
    block.number = number;
  }
  for (auto& [number, block] : catalog.blocks) {
    for (int slot = 0; slot < 16; ++slot) {
      WORD id = static_cast<WORD>((number - 1) * 16 + slot);
      auto it = catalog.strings.find(id);
      // A slot without a string still writes a length of 0, because a reader finds slot n by
      // stepping over the n entries before it. The cast loses nothing: ParseCatalog has refused
      // strings above 0xFFFF units.
      WORD length = it == catalog.strings.end() ? 0 : static_cast<WORD>(it->second.size());
      block.bytes.push_back(static_cast<BYTE>(length & 0xFF));
      block.bytes.push_back(static_cast<BYTE>(length >> 8));
      if (it == catalog.strings.end()) continue;
      // Units go out low byte first and without a terminating NUL; the length before them marks
      // their end.
      for (char16_t unit : it->second) {
        block.bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        block.bytes.push_back(static_cast<BYTE>(unit >> 8));
      }
    }
  }
}

// A bitmap's name: "#ID" for a number (decimal or 0x), else letters, digits and '_' starting with
// a letter, kept in upper case as resource names match without regard to case.
bool BitmapKey(const std::string& text, std::string* key) {
  // Numbers are tried first, and both spellings come to one key: "16" and "0x10" are "#16", so the
  // duplicate check of the caller sees them as the same bitmap.
  DWORD id = 0;
  if (ParseNumber(text, 0xFFFF, &id)) {
    *key = "#" + std::to_string(id);
    return true;
  }
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  key->clear();
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    key->push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return true;
}

// A relative file is looked up in the catalog's directory, not the working directory:
// "res/app.txt" with "logo.grid" reads "res/logo.grid". Requires a file name that is not empty,
// which ParseCatalog checks.
bool LoadGrid(const std::string& catalog_path, const std::string& file, PixelGrid* grid,
              std::string* problem) {
  size_t slash = catalog_path.rfind('/');
  std::string path = file[0] == '/' || slash == std::string::npos
                         ? file
                         : catalog_path.substr(0, slash + 1) + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string where;
  if (!ParsePixelGrid(text.str(), grid, &where)) {
    *problem = file + " " + where;
    return false;
  }
  return true;
}

}  // namespace

// Compares identity, not content: only the address of a StringBlock of this catalog matches, not
// one inside its bytes. Map nodes do not move, so such an address stays good as long as the
// catalog lives and its blocks stay in the map.
const StringBlock* Catalog::FindBlock(const void* address) const {
  for (const auto& [number, block] : blocks)
    if (&block == address) return &block;
  return nullptr;
}

// Goes through the text line by line, with `section` choosing how a line is read and `last` naming
// the text a '+' line extends. The first error ends the parse and drops the partly filled catalog,
// so a caller gets a complete one or null.
std::shared_ptr<Catalog> ParseCatalog(const std::string& text, const std::string& path,
                                      std::string* problem) {
  auto catalog = std::make_shared<Catalog>();
  catalog->path = path;
  enum { kNone, kStrings, kMessages, kBitmaps } section = kNone;
  std::istringstream in(text);
  std::string line;
  int line_number = 0;
  // Points into a node of strings or messages, which std::map keeps in place while others are
  // inserted. Section headers clear it, so a continuation cannot reach back across one.
  std::u16string* last = nullptr;
  std::set<DWORD> seen_strings, seen_messages;
  auto fail = [&](const std::string& what) {
    *problem = "line " + std::to_string(line_number) + ": " + what;
    return nullptr;
  };
  while (std::getline(in, line)) {
    ++line_number;
    // A text of the tables ends at its first NUL for every caller, so none may hold one.
    if (line.find('\0') != std::string::npos) return fail("a NUL byte");
    std::string trimmed = Trim(line);
    // A '#' opens a comment only as the first character after blanks; in "5 = a # b" it is part of
    // the text.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed == "[strings]") {
      section = kStrings;
      last = nullptr;
      continue;
    }
    if (trimmed == "[messages]") {
      section = kMessages;
      last = nullptr;
      continue;
    }
    if (trimmed == "[bitmaps]") {
      section = kBitmaps;
      last = nullptr;
      continue;
    }
    // Handled before the '+' test below, so bitmap entries have no continuations and their file
    // names no escapes.
    if (section == kBitmaps) {
      size_t equals = trimmed.find('=');
      if (equals == std::string::npos) return fail("a bitmap needs \"NAME = file\"");
      std::string name = Trim(trimmed.substr(0, equals)), key;
      std::string file = Trim(trimmed.substr(equals + 1));
      if (!BitmapKey(name, &key)) return fail("bad bitmap name \"" + name + "\"");
      if (file.empty()) return fail("a bitmap needs a file");
      // Must come before the bitmaps[key] below, which creates the entry. Keys are in upper case,
      // so "Logo" and "LOGO" collide.
      if (catalog->bitmaps.count(key)) return fail("duplicate bitmap " + name);
      std::string why;
      if (!LoadGrid(path, file, &catalog->bitmaps[key], &why)) return fail(why);
      continue;
    }
    // Recognized only ahead of the first section header; after one, such a line is read as an
    // entry.
    if (trimmed.rfind("language", 0) == 0 && section == kNone) {
      std::string name = Trim(trimmed.substr(8));
      DWORD id = 0;
      if (name.empty()) return fail("a language needs a name");
      catalog->language = name.rfind("0x", 0) == 0 && ParseNumber(name, 0xFFFF, &id)
                              ? static_cast<LANGID>(id)
                              : LangIdForLocaleName(name);
      continue;
    }
    std::string piece;
    if (trimmed[0] == '+') {
      if (!last) return fail("a continuation without an entry before it");
      std::string rest = trimmed.substr(1);
      // One blank after the '+' is a separator and is dropped; further ones belong to the text.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      // Passing *problem to fail, which assigns to it, works because the new message is built
      // completely before the assignment.
      if (!Unescape(rest, &piece, problem)) return fail(*problem);
      std::u16string units;
      if (!Utf16(piece, &units)) return fail("text that is not UTF-8");
      // Folded lines join with one blank, except at a line break of the text itself.
      if (!last->empty() && last->back() != u'\n' && (units.empty() || units[0] != u'\n'))
        last->push_back(u' ');
      *last += units;
      continue;
    }
    size_t equals = trimmed.find('=');
    if (section == kNone) return fail("an entry before [strings] or [messages]");
    if (equals == std::string::npos) return fail("an entry needs \"ID = text\"");
    DWORD id = 0;
    std::string id_text = Trim(trimmed.substr(0, equals));
    // Strings are limited to 16 bits because their id becomes a WORD key; messages use the whole
    // DWORD range.
    if (!ParseNumber(id_text, section == kStrings ? 0xFFFF : 0xFFFFFFFFull, &id))
      return fail("bad identifier \"" + id_text + "\"");
    std::string rest = trimmed.substr(equals + 1);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (!Unescape(rest, &piece, problem)) return fail(*problem);
    std::u16string units;
    if (!Utf16(piece, &units)) return fail("text that is not UTF-8");
    std::set<DWORD>& seen = section == kStrings ? seen_strings : seen_messages;
    // Compares values, not spellings, so "0x10" after "16" is a duplicate. The two sets are
    // separate: a string and a message may share an id.
    if (!seen.insert(id).second) return fail("duplicate identifier " + id_text);
    if (section == kStrings) {
      last = &catalog->strings[static_cast<WORD>(id)];
    } else {
      last = &catalog->messages[id];
    }
    *last = units;
  }
  // Checked only now because "5 =" may be given its text by a '+' line after it. An empty string
  // must not get through, as its length of 0 in a block would look like a slot with no string.
  for (const auto& [id, units] : catalog->strings) {
    if (units.empty()) {
      *problem = "string " + std::to_string(id) + " is empty";
      return nullptr;
    }
    // The length field of a block is a WORD. Messages go into no block, so they have no such
    // limit.
    if (units.size() > 0xFFFF) {
      *problem = "string " + std::to_string(id) + " is longer than 65535 units";
      return nullptr;
    }
  }
  for (const auto& [id, units] : catalog->messages) {
    if (units.empty()) {
      *problem = "message " + std::to_string(id) + " is empty";
      return nullptr;
    }
  }
  BuildBlocks(*catalog);
  return catalog;
}

}  // namespace platform
