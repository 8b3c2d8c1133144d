// regtool's value forms: type names, the DATA arguments of `set`, and the display of `query`.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "regtool.h"

namespace regtool {
namespace {

// Pairs a registry type's spelling with its number. TypeName searches the table by number and
// ParseType by name, so one row serves both directions.
struct NamedType {
  const char* name;
  DWORD type;
};

// Names here must be upper case, because ParseType upper-cases its input before comparing.
constexpr NamedType kTypes[] = {
    {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},         {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},           {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

// A whole number of at most `bits` bits: decimal, 0x hex, or negative (two's complement).
bool ParseNumber(const std::string& text, int bits, uint64_t* value) {
  if (text.empty()) return false;
  // strtoll and strtoull set errno on overflow but do not clear it, so a stale value would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  // Shifting a 64-bit one by 64 is undefined, so 64 bits takes its limit directly; 32 bits gives
  // 0xffffffff.
  uint64_t limit = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  if (text[0] == '-') {
    long long signed_value = std::strtoll(text.c_str(), &end, 0);
    // For 32 bits the lowest number accepted is -2147483648, and -1 masked with the limit becomes
    // 0xffffffff. At 64 bits strtoll's own range error does this check.
    if (errno || *end || (bits < 64 && signed_value < -(static_cast<long long>(1) << (bits - 1))))
      return false;
    *value = static_cast<uint64_t>(signed_value) & limit;
    return true;
  }
  unsigned long long unsigned_value = std::strtoull(text.c_str(), &end, 0);
  // A nonzero *end means characters were left over, so 12x is refused.
  if (errno || *end || unsigned_value > limit) return false;
  *value = unsigned_value;
  return true;
}

// Lowest byte first: 0x1234 in 4 bytes gives 34 12 00 00.
std::string LittleEndian(uint64_t value, int size) {
  std::string bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// Reads from the last byte down, so each shift moves up the more significant bytes already taken:
// 34 12 00 00 gives 0x1234. Eight bytes is the most that fits; DisplayData passes 4 or 8.
uint64_t FromLittleEndian(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Text for display: control characters as \xNN, everything else as it is.
std::string Printable(const std::string& text) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
  // through whole.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// A type outside the table comes out as its decimal number, which ParseType can read back.
std::string TypeName(DWORD type) {
  for (const NamedType& t : kTypes)
    if (t.type == type) return t.name;
  return std::to_string(type);
}

// Tries the names first, in any letter case, then a number of at most 32 bits: reg_dword and 4
// both give REG_DWORD. On failure *type is left untouched.
bool ParseType(const std::string& text, DWORD* type) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const NamedType& t : kTypes) {
    if (upper == t.name) {
      *type = t.type;
      return true;
    }
  }
  uint64_t number = 0;
  // ParseNumber would turn -1 into 0xffffffff, so a sign is refused here. It also rejects empty
  // text before text[0] is looked at.
  if (!ParseNumber(text, 32, &number) || text[0] == '-') return false;
  *type = static_cast<DWORD>(number);
  return true;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pairs digits into bytes; high holds the first digit of a pair, or -1 between bytes. 0a,ff gives
// two bytes, and empty text succeeds with none. On failure *bytes may hold the part already read.
bool ParseHex(const std::string& text, std::string* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':' || c == '\t') {
      if (high >= 0) return false;  // separators only between whole bytes
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    int digit =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = digit;
    } else {
      bytes->push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  // A digit still waiting for its partner means an odd count, as in abc.
  return high < 0;
}

// Decodes each sequence instead of only matching bit patterns, since overlong forms and surrogates
// have well-formed patterns too. Empty text passes.
bool IsUtf8(const std::string& text) {
  size_t i = 0, n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int follow;
    uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      follow = 1, code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      follow = 2, code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      follow = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The sequence's last byte sits at i + follow, which must lie inside the text before the loop
    // reads it.
    if (i + follow >= n) return false;
    for (int k = 1; k <= follow; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // The least code that needs each number of following bytes. C0 80 decodes to 0, below 0x80, so
    // it is refused as overlong.
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[follow] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += follow + 1;
  }
  return true;
}

std::string BytesFromArguments(DWORD type, const std::vector<std::string>& data) {
  // Checks the count only when called, so a case can deal with empty data first.
  auto one = [&](const char* what) -> const std::string& {
    if (data.size() != 1)
      throw tools::UsageProblem(TypeName(type) + " takes " + what + " as one DATA argument");
    return data[0];
  };
  // Any type may be given its exact bytes.
  if (data.size() == 1 && data[0].rfind("hex:", 0) == 0) {
    std::string bytes;
    if (!ParseHex(data[0].substr(4), &bytes))
      throw tools::UsageProblem("malformed hex data " + tools::Quoted(data[0]));
    return bytes;
  }
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      if (data.empty()) return "";  // a value with no data
      return one("the text") + std::string(1, '\0');
    case REG_MULTI_SZ: {
      if (data.empty()) return "";
      std::string bytes;
      for (const std::string& entry : data) {
        if (entry.find('\0') != std::string::npos)
          throw tools::UsageProblem("an entry holds a NUL");
        // Each entry ends in its own NUL and the list in one more: a and b become a, NUL, b, NUL,
        // NUL.
        bytes += entry + std::string(1, '\0');
      }
      return bytes + std::string(1, '\0');
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD: {
      // A number type always has its number: a value without data would not be one.
      if (data.empty()) throw tools::UsageProblem(TypeName(type) + " needs a NUMBER as DATA");
      int bits = type == REG_QWORD ? 64 : 32;
      uint64_t value = 0;
      if (!ParseNumber(one("a number"), bits, &value))
        throw tools::UsageProblem(tools::Quoted(data[0]) + " is not a " + std::to_string(bits) +
                                  "-bit number");
      std::string bytes = LittleEndian(value, bits / 8);
      // The number 1 becomes 00 00 00 01.
      if (type == REG_DWORD_BIG_ENDIAN) bytes = std::string(bytes.rbegin(), bytes.rend());
      return bytes;
    }
    default: {
      std::string bytes, joined;
      // ParseHex takes a space only between whole bytes, so the bytes may be spread over several
      // arguments but no byte may be split between two.
      for (const std::string& part : data) joined += (joined.empty() ? "" : " ") + part;
      if (!ParseHex(joined, &bytes))
        throw tools::UsageProblem("malformed hex data " + tools::Quoted(joined));
      return bytes;
    }
  }
}

// Shows data in its type's own form only when the bytes fit that form exactly; otherwise the case
// breaks out to the hex form at the end.
std::string DisplayData(DWORD type, const std::string& bytes) {
  if (bytes.empty()) return "(no data)";
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
      // The only NUL must be the last byte; text with an inner NUL or no terminator is shown as
      // hex, so nothing is hidden.
      if (bytes.back() == '\0' && bytes.find('\0') == bytes.size() - 1)
        return Printable(bytes.substr(0, bytes.size() - 1));
      break;
    case REG_MULTI_SZ: {
      if (bytes.size() < 2 || bytes.substr(bytes.size() - 2) != std::string(2, '\0')) {
        if (bytes == std::string(1, '\0')) return "(no entries)";
        break;
      }
      std::string out;
      size_t at = 0;
      // Stops before the list's closing NUL: for a, NUL, b, NUL, NUL the position goes 0, 2, 4 and
      // ends there.
      while (at < bytes.size() - 1) {
        size_t end = bytes.find('\0', at);
        if (!out.empty()) out += ' ';
        out += "\"" + Printable(bytes.substr(at, end - at)) + "\"";
        at = end + 1;
      }
      return out;
    }
    case REG_DWORD:
    case REG_QWORD:
      // Data of another size is no number of this type and falls to hex. The bytes 2a 00 00 00
      // show as 42 (0x0000002a).
      if (bytes.size() == (type == REG_DWORD ? 4u : 8u)) {
        uint64_t value = FromLittleEndian(bytes);
        char hex[24];
        std::snprintf(hex, sizeof hex, type == REG_DWORD ? "0x%08llx" : "0x%016llx",
                      static_cast<unsigned long long>(value));
        return std::to_string(value) + " (" + hex + ")";
      }
      break;
    default:
      break;
  }
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += Hex(bytes.substr(i, 1));
  }
  // Plain DATA for these two types is already hex; the other types need the prefix for
  // BytesFromArguments to read the bytes back.
  return type == REG_BINARY || type == REG_NONE ? out : "hex:" + Hex(bytes);
}

}  // namespace regtool
