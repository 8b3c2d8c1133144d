// Code pages: conversion between 8-bit text and UTF-16, lead bytes and character stepping.
// Each 8-bit page is a table built once from iconv (bytes and byte pairs to UTF-16 units, and
// back by iconv's own choice for each unit), so conversions are table look-ups that never block
// and behave the same in every thread. UTF-8 is decoded and encoded here directly, with the
// replacement rules of the Unicode standard (one U+FFFD per maximal invalid subpart).
#include <iconv.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nls/user_locale.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/nls.h"

namespace platform {
namespace {

constexpr char16_t kNone = 0xFFFF;  // not a character of the page by itself

struct PageInfo {
  UINT id;
  const char* iconv_name;
  bool double_byte;
  char16_t invalid_unit;  // what an invalid byte becomes without MB_ERR_INVALID_CHARS
};

const PageInfo kPages[] = {
    {437, "IBM437", false, u'?'},           {850, "IBM850", false, u'?'},
    {932, "CP932", true, 0x30FB},           {1250, "CP1250", false, u'?'},
    {1251, "CP1251", false, u'?'},          {1252, "CP1252", false, u'?'},
    {20127, "ANSI_X3.4-1968", false, u'?'}, {28591, "ISO-8859-1", false, u'?'},
    {28605, "ISO-8859-15", false, u'?'},
};
constexpr size_t kPageCount = sizeof(kPages) / sizeof(kPages[0]);

struct PageTable {
  const PageInfo* info = nullptr;
  char16_t single[256];
  bool lead[256];
  std::vector<char16_t> pairs;  // (lead << 8 | trail) -> unit, for double-byte pages
  std::unordered_map<char16_t, uint16_t> bytes;  // unit -> byte, or lead << 8 | trail
};

// One conversion of `in` through `cd`; returns the output bytes or sets *error to errno.
std::string Convert(iconv_t cd, const char* in, size_t in_size, int* error) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[16];
  char* in_ptr = const_cast<char*>(in);
  char* out_ptr = out;
  size_t in_left = in_size, out_left = sizeof out;
  *error = 0;
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) {
    *error = errno;
    return "";
  }
  if (in_left != 0) {
    *error = EINVAL;
    return "";
  }
  return std::string(out, static_cast<size_t>(out_ptr - out));
}

// UTF-16LE output of one character to one unit; kNone when it is not exactly one BMP unit.
char16_t OneUnit(const std::string& utf16le) {
  if (utf16le.size() != 2) return kNone;
  char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(utf16le[0]) |
                                        (static_cast<unsigned char>(utf16le[1]) << 8));
  return (unit >= 0xD800 && unit < 0xE000) ? kNone : unit;
}

std::unique_ptr<PageTable> BuildTable(const PageInfo& info) {
  auto table = std::make_unique<PageTable>();
  table->info = &info;
  for (int b = 0; b < 256; ++b) {
    table->single[b] = kNone;
    table->lead[b] = false;
  }
  iconv_t to_unicode = iconv_open("UTF-16LE", info.iconv_name);
  iconv_t from_unicode = iconv_open(info.iconv_name, "UTF-16LE");
  if (to_unicode == (iconv_t)-1 || from_unicode == (iconv_t)-1) {
    if (to_unicode != (iconv_t)-1) iconv_close(to_unicode);
    if (from_unicode != (iconv_t)-1) iconv_close(from_unicode);
    return nullptr;
  }
  int error = 0;
  for (int b = 0; b < 256; ++b) {
    char byte = static_cast<char>(b);
    std::string out = Convert(to_unicode, &byte, 1, &error);
    if (error == 0) {
      table->single[b] = OneUnit(out);
    } else if (error == EINVAL && info.double_byte) {
      table->lead[b] = true;
    }
  }
  // 1252 leaves five bytes undefined; Win32 maps them to the C1 controls of the same value.
  if (info.id == 1252) {
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) table->single[b] = static_cast<char16_t>(b);
  }
  if (info.double_byte) {
    table->pairs.assign(65536, kNone);
    for (int lead = 0; lead < 256; ++lead) {
      if (!table->lead[lead]) continue;
      for (int trail = 0x20; trail < 256; ++trail) {
        char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        std::string out = Convert(to_unicode, pair, 2, &error);
        if (error == 0) table->pairs[(lead << 8) | trail] = OneUnit(out);
      }
    }
  }
  // The reverse direction: iconv's own choice for every unit the page produces.
  auto add_reverse = [&](char16_t unit, uint16_t forward) {
    if (unit == kNone || table->bytes.count(unit)) return;
    char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    std::string out = Convert(from_unicode, in, 2, &error);
    uint16_t value = forward;
    if (error == 0 && out.size() == 1) value = static_cast<unsigned char>(out[0]);
    if (error == 0 && out.size() == 2)
      value = static_cast<uint16_t>((static_cast<unsigned char>(out[0]) << 8) |
                                    static_cast<unsigned char>(out[1]));
    table->bytes.emplace(unit, value);
  };
  for (int b = 0; b < 256; ++b) add_reverse(table->single[b], static_cast<uint16_t>(b));
  if (info.id == 1252) {
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) table->bytes[static_cast<char16_t>(b)] = b;
  }
  for (size_t i = 0; i < table->pairs.size(); ++i)
    add_reverse(table->pairs[i], static_cast<uint16_t>(i));
  iconv_close(to_unicode);
  iconv_close(from_unicode);
  return table;
}

const PageTable* TableFor(UINT page) {
  static std::once_flag once[kPageCount];
  static std::unique_ptr<PageTable> tables[kPageCount];
  for (size_t i = 0; i < kPageCount; ++i) {
    if (kPages[i].id != page) continue;
    std::call_once(once[i], [i] { tables[i] = BuildTable(kPages[i]); });
    return tables[i].get();
  }
  return nullptr;
}

bool IsSupported(UINT page) {
  if (page == CP_UTF8) return true;
  for (const PageInfo& info : kPages)
    if (info.id == page) return true;
  return false;
}

UINT PageSetting(const char* name) {
  std::string text = Setting(name);
  if (text.empty()) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (!end || *end != '\0' || !IsSupported(static_cast<UINT>(value))) return 0;
  return static_cast<UINT>(value);
}

// Resolves CP_ACP and its kind; 0 for a page this platform lacks.
UINT Resolve(UINT page) {
  switch (page) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return GetACP();
    case CP_OEMCP:
      return GetOEMCP();
    default:
      return IsSupported(page) ? page : 0;
  }
}

// ---- UTF-8 ----------------------------------------------------------------------------------

// Length of the well-formed sequence at `p` (at most `left` bytes) and its code point; 0 when the
// bytes are not a well-formed sequence, with *bad set to the length of the maximal invalid subpart.
size_t DecodeUtf8(const unsigned char* p, size_t left, char32_t* point, size_t* bad) {
  unsigned char b0 = p[0];
  *bad = 1;
  if (b0 < 0x80) {
    *point = b0;
    return 1;
  }
  size_t need;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= left) return 0;
    unsigned char b = p[i];
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
    value = (value << 6) | (b & 0x3F);
    *bad = i + 1;
  }
  *point = value;
  return need;
}

void AppendUtf16(std::u16string& out, char32_t point) {
  if (point >= 0x10000) {
    point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(point));
  }
}

bool Utf8ToUtf16(const unsigned char* in, size_t size, bool strict, std::u16string& out) {
  size_t i = 0;
  while (i < size) {
    char32_t point = 0;
    size_t bad = 1;
    size_t used = DecodeUtf8(in + i, size - i, &point, &bad);
    if (used == 0) {
      if (strict) return false;
      out.push_back(0xFFFD);
      i += bad;
      continue;
    }
    AppendUtf16(out, point);
    i += used;
  }
  return true;
}

bool Utf16ToUtf8(const char16_t* in, size_t count, bool strict, std::string& out) {
  for (size_t i = 0; i < count; ++i) {
    char32_t point = in[i];
    if (point >= 0xD800 && point < 0xDC00 && i + 1 < count && in[i + 1] >= 0xDC00 &&
        in[i + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (point >= 0xD800 && point < 0xE000) {
      if (strict) return false;
      point = 0xFFFD;
    }
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (point >> 6)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return true;
}

// ---- Table pages ----------------------------------------------------------------------------

bool BytesToUtf16(const PageTable& table, const unsigned char* in, size_t size, bool strict,
                  std::u16string& out) {
  size_t i = 0;
  while (i < size) {
    unsigned char b = in[i];
    if (table.lead[b]) {
      if (i + 1 >= size) {
        // A lead byte that ends the input is half a character: it yields nothing.
        if (strict) return false;
        break;
      }
      char16_t unit = table.pairs[(b << 8) | in[i + 1]];
      if (unit != kNone) {
        out.push_back(unit);
        i += 2;
        continue;
      }
      if (strict) return false;
      out.push_back(table.info->invalid_unit);
      // A trail that is a character of its own is read again; anything else goes with the lead.
      i += (i + 1 < size && table.single[in[i + 1]] == kNone && !table.lead[in[i + 1]]) ? 2 : 1;
      continue;
    }
    if (table.single[b] == kNone) {
      if (strict) return false;
      out.push_back(table.info->invalid_unit);
    } else {
      out.push_back(table.single[b]);
    }
    ++i;
  }
  return true;
}

void Utf16ToBytes(const PageTable& table, const char16_t* in, size_t count,
                  const std::string& default_bytes, bool* used_default, std::string& out) {
  for (size_t i = 0; i < count; ++i) {
    char16_t unit = in[i];
    auto it = table.bytes.find(unit);
    if (it == table.bytes.end()) {
      // A surrogate pair is one character and gets one default character.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count && in[i + 1] >= 0xDC00 &&
          in[i + 1] < 0xE000)
        ++i;
      out += default_bytes;
      *used_default = true;
      continue;
    }
    if (it->second > 0xFF) out.push_back(static_cast<char>(it->second >> 8));
    out.push_back(static_cast<char>(it->second & 0xFF));
  }
}

// Bytes of the character at `p` (at most `left`) in `page`: 1 or 2 for table pages, 1 to 4 in
// 65001. An incomplete double-byte character counts as one byte.
size_t CharacterLength(UINT page, const unsigned char* p, size_t left) {
  if (left == 0) return 0;
  if (page == CP_UTF8) {
    char32_t point;
    size_t bad;
    size_t used = DecodeUtf8(p, left, &point, &bad);
    return used ? used : 1;
  }
  const PageTable* table = TableFor(page);
  if (table && table->lead[p[0]] && left >= 2 && p[1] != 0) return 2;
  return 1;
}

}  // namespace
}  // namespace platform

using platform::Fail;
using platform::FailWith;

namespace platform {
namespace {

// The ANSI and OEM pages, cached per thread: read again when this process changed a setting or the
// instance root, when the locale's environment changed, and at least once a second (for a
// platform.conf edited by another process). Every CharNextA and CP_ACP conversion asks for them.
struct PageCache {
  bool valid = false;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point checked;
  std::string environment;
  UINT ansi = 0;
  UINT oem = 0;
};

std::string LocaleEnvironment() {
  std::string key;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    key += value ? value : "";
    key += '\n';
  }
  return key;
}

const PageCache& Pages() {
  thread_local PageCache cache;
  uint64_t generation = SettingsGeneration();
  auto now = std::chrono::steady_clock::now();
  std::string environment = LocaleEnvironment();
  if (!cache.valid || cache.generation != generation || cache.environment != environment ||
      now - cache.checked > std::chrono::seconds(1)) {
    UINT ansi = PageSetting("acp");
    UINT oem = PageSetting("oemcp");
    UINT charset = (ansi && oem) ? 0 : LocaleCharsetCodePage();
    cache.ansi = ansi ? ansi : charset;
    cache.oem = oem ? oem : charset;
    cache.generation = generation;
    cache.environment = environment;
    cache.checked = now;
    cache.valid = true;
  }
  return cache;
}

}  // namespace
}  // namespace platform

UINT GetACP() { return platform::Pages().ansi; }

UINT GetOEMCP() { return platform::Pages().oem; }

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_bytes, LPWSTR dest,
                        int dest_chars) {
  constexpr DWORD kKnown = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  if (!source || source_bytes == 0 || source_bytes < -1 || dest_chars < 0 ||
      (dest_chars > 0 && !dest))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~kKnown) != 0 || (flags & MB_COMPOSITE)) return FailWith(ERROR_INVALID_FLAGS, 0);
  UINT page = platform::Resolve(code_page);
  if (page == 0) return FailWith(ERROR_INVALID_PARAMETER, 0);
  size_t size = source_bytes == -1 ? std::strlen(source) + 1 : static_cast<size_t>(source_bytes);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(source);
  bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  std::u16string out;
  out.reserve(size);
  bool ok;
  if (page == CP_UTF8) {
    ok = platform::Utf8ToUtf16(in, size, strict, out);
  } else {
    const platform::PageTable* table = platform::TableFor(page);
    if (!table) return FailWith(ERROR_INVALID_PARAMETER, 0);
    ok = platform::BytesToUtf16(*table, in, size, strict, out);
  }
  if (!ok || out.empty()) return FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
  if (dest_chars == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dest_chars)) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(dest, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_chars, LPSTR dest,
                        int dest_bytes, LPCSTR default_char, LPBOOL used_default_char) {
  constexpr DWORD kKnown = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                           WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS;
  if (!source || source_chars == 0 || source_chars < -1 || dest_bytes < 0 ||
      (dest_bytes > 0 && !dest))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~kKnown) != 0) return FailWith(ERROR_INVALID_FLAGS, 0);
  UINT page = platform::Resolve(code_page);
  if (page == 0) return FailWith(ERROR_INVALID_PARAMETER, 0);
  size_t count = source_chars == -1 ? static_cast<size_t>(lstrlenW(source)) + 1
                                    : static_cast<size_t>(source_chars);
  std::string out;
  out.reserve(count);
  if (page == CP_UTF8) {
    if (default_char || used_default_char) return FailWith(ERROR_INVALID_PARAMETER, 0);
    if (!platform::Utf16ToUtf8(source, count, (flags & WC_ERR_INVALID_CHARS) != 0, out))
      return FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
  } else {
    if (flags & WC_ERR_INVALID_CHARS) return FailWith(ERROR_INVALID_FLAGS, 0);
    const platform::PageTable* table = platform::TableFor(page);
    if (!table) return FailWith(ERROR_INVALID_PARAMETER, 0);
    std::string fallback = "?";
    if (default_char && default_char[0]) {
      fallback.assign(1, default_char[0]);
      if (table->lead[static_cast<unsigned char>(default_char[0])] && default_char[1])
        fallback.push_back(default_char[1]);
    }
    bool used = false;
    platform::Utf16ToBytes(*table, source, count, fallback, &used, out);
    if (used_default_char) *used_default_char = used ? TRUE : FALSE;
  }
  if (dest_bytes == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dest_bytes)) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(dest, out.data(), out.size());
  return static_cast<int>(out.size());
}

BOOL IsDBCSLeadByteEx(UINT code_page, BYTE byte) {
  UINT page = platform::Resolve(code_page);
  if (page == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (page == CP_UTF8) return FALSE;
  const platform::PageTable* table = platform::TableFor(page);
  return table && table->lead[byte] ? TRUE : FALSE;
}

BOOL IsDBCSLeadByte(BYTE byte) { return IsDBCSLeadByteEx(CP_ACP, byte); }

LPSTR CharNextExA(WORD code_page, LPCSTR current, DWORD flags) {
  if (!current) return nullptr;
  if (*current == '\0') return const_cast<LPSTR>(current);
  UINT page = platform::Resolve(code_page);
  if (page == 0) page = GetACP();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(current);
  // Never step past the terminating NUL: the length is bounded by the bytes up to it.
  size_t left = 0;
  while (left < 4 && p[left] != 0) ++left;
  return const_cast<LPSTR>(current + platform::CharacterLength(page, p, left));
}

LPSTR CharNextA(LPCSTR current) { return CharNextExA(CP_ACP, current, 0); }

LPSTR CharPrevExA(WORD code_page, LPCSTR start, LPCSTR current, DWORD flags) {
  if (!start || !current || current <= start) return const_cast<LPSTR>(start);
  const char* p = start;
  const char* previous = start;
  while (p < current) {
    previous = p;
    const char* next = CharNextExA(code_page, p, 0);
    if (next == p) ++next;  // an embedded NUL before `current`
    p = next;
  }
  return const_cast<LPSTR>(previous);
}

LPSTR CharPrevA(LPCSTR start, LPCSTR current) { return CharPrevExA(CP_ACP, start, current, 0); }

namespace {

// Converts `length` bytes from one page to another into `dest`, at most `length` bytes written
// (cut at a whole character when the text would grow).
void Recode(UINT from, UINT to, LPCSTR source, LPSTR dest, size_t length, bool terminate) {
  if (length == 0) {
    if (terminate) dest[0] = '\0';
    return;
  }
  std::string in(source, length);
  int units = MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
  std::u16string wide(units > 0 ? static_cast<size_t>(units) : 0, u'\0');
  if (units > 0)
    MultiByteToWideChar(from, 0, in.data(), static_cast<int>(in.size()), wide.data(), units);
  std::string out;
  if (!wide.empty()) {
    int bytes = WideCharToMultiByte(to, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
    out.assign(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    if (bytes > 0)
      WideCharToMultiByte(to, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes,
                          nullptr, nullptr);
  }
  if (out.size() > length) {
    size_t keep = 0;
    while (keep < out.size()) {
      size_t step = platform::CharacterLength(
          platform::Resolve(to), reinterpret_cast<const unsigned char*>(out.data()) + keep,
          out.size() - keep);
      if (keep + step > length) break;
      keep += step;
    }
    out.resize(keep);
  }
  std::memcpy(dest, out.data(), out.size());
  if (terminate)
    dest[out.size()] = '\0';
  else if (out.size() < length)
    std::memset(dest + out.size(), 0, length - out.size());
}

}  // namespace

BOOL CharToOemA(LPCSTR source, LPSTR dest) {
  if (!source || !dest) return Fail(ERROR_INVALID_PARAMETER);
  Recode(CP_ACP, CP_OEMCP, source, dest, std::strlen(source), true);
  return TRUE;
}

BOOL CharToOemBuffA(LPCSTR source, LPSTR dest, DWORD length) {
  if (!source || !dest) return Fail(ERROR_INVALID_PARAMETER);
  Recode(CP_ACP, CP_OEMCP, source, dest, length, false);
  return TRUE;
}

BOOL OemToCharBuffA(LPCSTR source, LPSTR dest, DWORD length) {
  if (!source || !dest) return Fail(ERROR_INVALID_PARAMETER);
  Recode(CP_OEMCP, CP_ACP, source, dest, length, false);
  return TRUE;
}
