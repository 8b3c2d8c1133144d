// The user's default locale, languages, character classes and collation of 8-bit strings.
// Locale objects come from newlocale for the environment in force and are cached per distinct
// environment; they are never freed, so a locale_t handed out stays valid.
#include "nls/user_locale.h"

#include <langinfo.h>
#include <strings.h>
#include <wchar.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/nls.h"

namespace platform {
namespace {

// Derives Win32 language identifiers, character classes and string order from the environment
// variables and the C library's locales. Env treats an empty variable as unset, and both the
// locale cache and the language lookup read the environment through it. Language names are split
// into language and territory and matched against one table, which LocaleForLcid also searches in
// reverse. Text to be classified or compared is turned into UTF-16 and then code points before it
// reaches the wide C library functions. The two locale caches are each guarded by their own mutex.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Every variable that decides the C library's locale, joined; the key of the locale cache.
std::string EnvironmentKey() {
  static const char* const kNames[] = {"LC_ALL",      "LC_CTYPE", "LC_COLLATE",  "LC_NUMERIC",
                                       "LC_MONETARY", "LC_TIME",  "LC_MESSAGES", "LANG"};
  std::string key;
  for (const char* name : kNames) {
    const char* value = Env(name);
    key += value ? value : "";
    // The separator is added even for an unset variable, so position tells the variables apart:
    // LC_ALL=de gives "de" followed by eight newlines, LANG=de gives seven newlines before it.
    key += '\n';
  }
  return key;
}

struct LocaleCache {
  std::mutex lock;
  std::map<std::string, locale_t> by_environment;
};

LocaleCache& Cache() {
  // Allocated once and never deleted, so code running during static destruction can still use the
  // cache and its mutex.
  static LocaleCache* cache = new LocaleCache;
  return *cache;
}

// Starts from the C locale and replaces one category at a time, so a single category naming an
// uninstalled locale stays at C while the others still take effect.
locale_t MakeUserLocale() {
  locale_t base = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  static const int kMasks[] = {LC_CTYPE_MASK,    LC_COLLATE_MASK, LC_NUMERIC_MASK,
                               LC_MONETARY_MASK, LC_TIME_MASK,    LC_MESSAGES_MASK};
  for (int mask : kMasks) {
    // newlocale leaves `base` intact when the named locale is not installed.
    locale_t next = newlocale(mask, "", base);
    // On success newlocale may have changed or freed the old base, so from then on only the
    // returned handle may be used.
    if (next != (locale_t)0) base = next;
  }
  return base;
}

}  // namespace

// The environment is read again on each call, so a changed variable selects another locale the
// next time. The lock is held while the locale is made, which keeps two threads from creating one
// for the same key.
locale_t UserLocale() {
  std::string key = EnvironmentKey();
  LocaleCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  auto it = cache.by_environment.find(key);
  if (it != cache.by_environment.end()) return it->second;
  locale_t made = MakeUserLocale();
  cache.by_environment.emplace(key, made);
  return made;
}

// Independent of the user's settings, so character classes do not shift with the environment.
// Where C.UTF-8 is not installed the plain C locale takes its place. The static initialiser runs
// once, even with several threads.
locale_t UnicodeLocale() {
  static locale_t unicode = [] {
    locale_t made = newlocale(LC_ALL_MASK, "C.UTF-8", (locale_t)0);
    return made != (locale_t)0 ? made : newlocale(LC_ALL_MASK, "C", (locale_t)0);
  }();
  return unicode;
}

std::string UserLanguageName() {
  // The order is the C library's own precedence for messages: LC_ALL overrides LC_MESSAGES, which
  // overrides LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = Env(name)) return value;
  }
  return "C";
}

UINT LocaleCharsetCodePage() { return CharsetCodePage(UserLocale()); }

// Charset names are matched without regard to case. The ASCII name that glibc reports for the C
// locale maps to 1252, and so does a charset missing from the table.
UINT CharsetCodePage(locale_t locale) {
  const char* charset = nl_langinfo_l(CODESET, locale);
  if (!charset) return 1252;
  struct Entry {
    const char* name;
    UINT page;
  };
  static const Entry kCharsets[] = {
      {"UTF-8", CP_UTF8}, {"ANSI_X3.4-1968", 1252}, {"ISO-8859-1", 28591}, {"ISO-8859-15", 28605},
      {"CP1252", 1252},   {"CP1250", 1250},         {"CP1251", 1251},      {"IBM437", 437},
      {"IBM850", 850},    {"SHIFT_JIS", 932},       {"CP932", 932},        {"WINDOWS-31J", 932},
  };
  for (const Entry& entry : kCharsets) {
    if (strcasecmp(entry.name, charset) == 0) return entry.page;
  }
  return 1252;
}

// Joins surrogate pairs and passes a lone surrogate through unchanged, so callers can still meet
// values from 0xD800 to 0xDFFF. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600.
std::u32string CodePointsFromUtf16(const char16_t* text, size_t count) {
  std::u32string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Languages.

namespace {

struct LanguageEntry {
  const char* name;  // "de" or "de_AT"
  // The low ten bits are the primary language and the bits above them the sub-language: 0x0C07 is
  // language 7 with sub-language 3.
  LANGID id;
};

// Primary languages first (sub-language default), then the territories that differ from it.
const LanguageEntry kLanguages[] = {
    {"cs", 0x0405},    {"da", 0x0406},    {"de", 0x0407},    {"de_CH", 0x0807}, {"de_AT", 0x0C07},
    {"el", 0x0408},    {"en", 0x0409},    {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"es", 0x0C0A},    {"es_MX", 0x080A}, {"fi", 0x040B},
    {"fr", 0x040C},    {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"hu", 0x040E},
    {"it", 0x0410},    {"it_CH", 0x0810}, {"ja", 0x0411},    {"ko", 0x0412},    {"nl", 0x0413},
    {"nl_BE", 0x0813}, {"nb", 0x0414},    {"no", 0x0414},    {"pl", 0x0415},    {"pt", 0x0816},
    {"pt_BR", 0x0416}, {"ru", 0x0419},    {"sk", 0x041B},    {"sv", 0x041D},    {"tr", 0x041F},
    {"zh", 0x0804},    {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
};

// "de_DE.UTF-8@euro" -> language "de", territory "DE"; C and POSIX are US English.
void SplitLocaleName(const std::string& name, std::string* language, std::string* territory) {
  // Encoding and modifier are dropped first, so "C.UTF-8" is recognised as C. With neither
  // present, find_first_of returns npos and the whole name is kept.
  std::string base = name.substr(0, name.find_first_of(".@"));
  if (base.empty() || base == "C" || base == "POSIX") {
    *language = "en";
    *territory = "US";
    return;
  }
  size_t underscore = base.find('_');
  *language = base.substr(0, underscore);
  *territory = underscore == std::string::npos ? "" : base.substr(underscore + 1);
}

}  // namespace

namespace platform {

// Tries language and territory together, then the language alone: "de-AT" finds 0x0C07, while
// "de_LU" has no row and falls back to 0x0407. Without a territory the full name ends in an
// underscore, matches nothing, and the second pass decides.
LANGID LangIdForLocaleName(const std::string& locale_name) {
  std::string name = locale_name;
  for (char& c : name)
    if (c == '-') c = '_';
  std::string language, territory;
  SplitLocaleName(name, &language, &territory);
  std::string full = language + "_" + territory;
  for (const LanguageEntry& entry : kLanguages)
    if (full == entry.name) return entry.id;
  for (const LanguageEntry& entry : kLanguages)
    if (language == entry.name) return entry.id;
  return 0x1000;  // a custom locale without a Win32 identifier
}

// The user's own language returns UserLocale, which keeps their charset and per-category choices;
// other identifiers get a UTF-8 locale from the table. The result is (locale_t)0 when the
// identifier has no row or the locale is not installed, so callers must check for it.
locale_t LocaleForLcid(LCID lcid) {
  LANGID id = LANGIDFROMLCID(lcid);
  if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_NEUTRAL ||
      id == GetUserDefaultLangID())
    return UserLocale();
  static std::mutex lock;
  // Keyed by language identifier alone, so locale identifiers that differ only in their sort order
  // share an entry.
  static std::map<LANGID, locale_t>* made = new std::map<LANGID, locale_t>;
  std::lock_guard<std::mutex> guard(lock);
  auto it = made->find(id);
  if (it != made->end()) return it->second;
  locale_t result = (locale_t)0;
  if (lcid == LOCALE_INVARIANT) {
    result = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  } else {
    for (const LanguageEntry& entry : kLanguages) {
      if (entry.id != id) continue;
      std::string name = entry.name;
      // A bare language needs a territory to form a locale name. Where the home territory is not
      // the language code in capitals it is listed, so "cs" becomes "cs_CZ"; otherwise "de"
      // becomes "de_DE".
      if (name.find('_') == std::string::npos) {
        // A primary entry: its territory is the language's home territory.
        static const std::map<std::string, std::string> kHome = {
            {"cs", "CZ"}, {"da", "DK"}, {"el", "GR"}, {"en", "US"}, {"ja", "JP"}, {"ko", "KR"},
            {"nb", "NO"}, {"no", "NO"}, {"pt", "PT"}, {"sv", "SE"}, {"zh", "CN"}};
        auto home = kHome.find(name);
        std::string upper = name;
        // This arithmetic holds only for lower-case ASCII letters, so primary names in the table
        // must consist of those.
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        name += "_" + (home != kHome.end() ? home->second : upper);
      }
      result = newlocale(LC_ALL_MASK, (name + ".UTF-8").c_str(), (locale_t)0);
      // The first row with the identifier wins, which matters for 0x0414: "nb" stands before "no",
      // so nb_NO is the locale requested.
      break;
    }
  }
  // A failed lookup is stored too, so a missing locale is not searched for again, even if it is
  // installed while the process runs.
  made->emplace(id, result);
  return result;
}

}  // namespace platform

LANGID GetUserDefaultLangID() {
  return platform::LangIdForLocaleName(platform::UserLanguageName());
}
LANGID GetSystemDefaultLangID() { return GetUserDefaultLangID(); }
LCID GetUserDefaultLCID() { return MAKELCID(GetUserDefaultLangID(), SORT_DEFAULT); }
LCID GetSystemDefaultLCID() { return GetUserDefaultLCID(); }
LCID GetThreadLocale() { return GetUserDefaultLCID(); }

// Sizes count the NUL, so "de-AT" needs 6. A size of zero only asks for that number and is
// answered before the pointer is checked, so name may then be null. A buffer that is too small is
// refused before anything is written.
int GetUserDefaultLocaleName(LPWSTR name, int size) {
  std::string language, territory;
  SplitLocaleName(platform::UserLanguageName(), &language, &territory);
  std::string text = territory.empty() ? language : language + "-" + territory;
  int needed = static_cast<int>(text.size()) + 1;
  if (size == 0) return needed;
  if (!name || size < 0) return platform::FailWith(ERROR_INVALID_PARAMETER, 0);
  if (size < needed) return platform::FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended into a
  // wrong 16-bit unit.
  for (size_t i = 0; i < text.size(); ++i) name[i] = static_cast<unsigned char>(text[i]);
  name[text.size()] = 0;
  return needed;
}

// ---------------------------------------------------------------------------------------------
// Character classes.

namespace {

WORD Ctype1(char32_t code_point) {
  if (code_point >= 0xD800 && code_point < 0xE000) return 0;  // a lone surrogate has no class
  locale_t locale = platform::UnicodeLocale();
  wint_t c = static_cast<wint_t>(code_point);
  WORD type = 0;
  if (iswupper_l(c, locale)) type |= C1_UPPER;
  if (iswlower_l(c, locale)) type |= C1_LOWER;
  if (iswdigit_l(c, locale)) type |= C1_DIGIT;
  if (iswspace_l(c, locale)) type |= C1_SPACE;
  if (iswpunct_l(c, locale)) type |= C1_PUNCT;
  if (iswcntrl_l(c, locale)) type |= C1_CNTRL;
  if (iswblank_l(c, locale)) type |= C1_BLANK;
  if (iswxdigit_l(c, locale)) type |= C1_XDIGIT;
  if (iswalpha_l(c, locale)) type |= C1_ALPHA;
  // A printable character outside the classes above still gets C1_DEFINED, so zero means the
  // locale does not know the code point.
  if (type != 0 || iswprint_l(c, locale)) type |= C1_DEFINED;
  return type;
}

}  // namespace

// Writes one WORD per UTF-16 unit, so char_types needs as many elements as there are units. Both
// halves of a surrogate pair receive the class of the joined code point, while a pair cut in two
// by count leaves a lone surrogate with class 0.
BOOL GetStringTypeW(DWORD info_type, LPCWSTR source, int count, LPWORD char_types) {
  if (!source || !char_types || count < -1 || count == 0)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  if (info_type != CT_CTYPE1) return platform::Fail(ERROR_INVALID_FLAGS);
  size_t length = count == -1 ? static_cast<size_t>(lstrlenW(source)) : static_cast<size_t>(count);
  for (size_t i = 0; i < length; ++i) {
    char16_t unit = source[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length && source[i + 1] >= 0xDC00 &&
        source[i + 1] < 0xE000) {
      WORD type = Ctype1(0x10000 + ((unit - 0xD800) << 10) + (source[i + 1] - 0xDC00));
      char_types[i] = char_types[i + 1] = type;
      ++i;
    } else {
      char_types[i] = Ctype1(unit);
    }
  }
  return TRUE;
}

// Writes one WORD per byte, not per character: each byte of a multi-byte character receives that
// character's class. Text is stepped through by the ANSI page's character boundaries and converted
// one character at a time.
BOOL GetStringTypeExA(LCID locale, DWORD info_type, LPCSTR source, int count, LPWORD char_types) {
  if (!source || !char_types || count < -1 || count == 0)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  if (info_type != CT_CTYPE1) return platform::Fail(ERROR_INVALID_FLAGS);
  size_t length = count == -1 ? std::strlen(source) : static_cast<size_t>(count);
  UINT page = GetACP();
  size_t i = 0;
  while (i < length) {
    const char* next = CharNextExA(static_cast<WORD>(page), source + i, 0);
    size_t step = static_cast<size_t>(next - (source + i));
    // CharNextExA does not move past a NUL, so without this step the loop would never advance.
    if (step == 0) step = 1;  // an embedded NUL inside the counted text
    // A character whose last bytes lie beyond count is clipped, which keeps the writes to
    // char_types within length.
    if (i + step > length) step = length - i;
    WCHAR units[4] = {};
    // With MB_ERR_INVALID_CHARS a malformed sequence yields 0 units rather than a replacement
    // character, so its bytes keep class 0.
    int made = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, source + i, static_cast<int>(step),
                                   units, 4);
    WORD type = 0;
    if (made > 0) {
      std::u32string points = platform::CodePointsFromUtf16(units, static_cast<size_t>(made));
      type = Ctype1(points[0]);
    }
    for (size_t k = 0; k < step; ++k) char_types[i + k] = type;
    i += step;
  }
  return TRUE;
}

BOOL GetStringTypeA(LCID locale, DWORD info_type, LPCSTR source, int count, LPWORD char_types) {
  return GetStringTypeExA(locale, info_type, source, count, char_types);
}

// ---------------------------------------------------------------------------------------------
// Collation of 8-bit strings.

namespace {

// Passing -1 makes both conversions include the NUL, which is removed so that it does not become
// part of the string. Folding happens after surrogates are joined, so characters beyond the 16-bit
// range are lowered as whole code points.
std::wstring WideForCollation(LPCSTR text, bool fold_case) {
  int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::u16string wide(units > 0 ? static_cast<size_t>(units) : 0, u'\0');
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), units);
  if (!wide.empty()) wide.pop_back();  // the NUL
  std::u32string points = platform::CodePointsFromUtf16(wide.data(), wide.size());
  std::wstring out(points.begin(), points.end());
  if (fold_case) {
    locale_t locale = platform::UserLocale();
    for (wchar_t& c : out) c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale));
  }
  return out;
}

int Compare(LPCSTR left, LPCSTR right, bool fold_case) {
  // A null pointer sorts before any string, including an empty one, and two nulls are equal.
  if (!left || !right) return left == right ? 0 : (left ? 1 : -1);
  std::wstring a = WideForCollation(left, fold_case);
  std::wstring b = WideForCollation(right, fold_case);
  int result = wcscoll_l(a.c_str(), b.c_str(), platform::UserLocale());
  // Collation can rank different strings as equal; the code point comparison breaks such ties, so
  // the case-sensitive result is 0 only for identical converted text. The folding comparison
  // leaves ties equal.
  if (result == 0 && !fold_case) result = wcscmp(a.c_str(), b.c_str());
  // The C library promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace

int lstrcmpA(LPCSTR left, LPCSTR right) { return Compare(left, right, false); }
int lstrcmpiA(LPCSTR left, LPCSTR right) { return Compare(left, right, true); }
