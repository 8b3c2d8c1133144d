// Code-page conversions, lead bytes and character stepping, classification, languages and the
// 8-bit string helpers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/nls.h"
#include "testing/scoped_locale.h"
#include "testing/test_instance.h"

namespace {

// Converts in two calls: the first, with a null buffer, returns the number of units, and the
// second must report the same number. The explicit byte length means no terminator is counted or
// returned. A failed query, which includes empty input because a length of 0 is refused, comes
// back as u"<fail>", so the caller's comparison shows it.
std::u16string ToWide(UINT page, const std::string& bytes, DWORD flags = 0) {
  int units =
      MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (units <= 0) return u"<fail>";
  std::u16string out(static_cast<size_t>(units), u'\0');
  EXPECT_EQ(units, MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()),
                                       out.data(), units));
  return out;
}

// The reverse of ToWide, with flags fixed at 0. Leave used_default null for CP_UTF8, which refuses
// the pointer with ERROR_INVALID_PARAMETER and would turn the result into "<fail>".
std::string ToBytes(UINT page, const std::u16string& text, BOOL* used_default = nullptr,
                    const char* default_char = nullptr) {
  int bytes = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                  default_char, used_default);
  if (bytes <= 0) return "<fail>";
  std::string out(static_cast<size_t>(bytes), '\0');
  EXPECT_EQ(bytes, WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()),
                                       out.data(), bytes, default_char, used_default));
  return out;
}

class CodePageTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no two tests share an instance_.
  // Locals of a test body, such as a ScopedLocale, are destroyed before it.
  platform_test::TemporaryInstance instance_;
};

struct RoundTrip {
  UINT page;
  std::string bytes;
  std::u16string text;
};

TEST_F(CodePageTest, EachPageConvertsBothWays) {
  const RoundTrip cases[] = {
      {CP_UTF8, "A\xC3\xA9\xE2\x82\xAC", u"A\u00E9\u20AC"},
      {CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {1252, "\x80\xE9\xFF", u"\u20AC\u00E9\u00FF"},
      {1252, "\x81\x9D", u"\u0081\u009D"},  // the bytes 1252 leaves undefined
      {437, "\x81\xB0\xE1", u"\u00FC\u2591\u00DF"},
      {850, "\x9D\xD0\x81", u"\u00D8\u00F0\u00FC"},
      {932, "A\x82\xA0\x83\x41", u"A\u3042\u30A2"},  // double-byte hiragana and katakana
      {932, "\xB1\x5C", u"\uFF71\\"},                // single-byte half-width katakana
      {932, "\x88\x9F", u"\u4E9C"},                  // a kanji
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " bytes " << c.bytes.size());
    // The strict flag matters for the 1252 row with 0x81 and 0x9D: it passes only if those bytes
    // convert to the controls U+0081 and U+009D instead of being rejected as invalid.
    EXPECT_EQ(c.text, ToWide(c.page, c.bytes, MB_ERR_INVALID_CHARS));
    EXPECT_EQ(c.bytes, ToBytes(c.page, c.text));
  }
}

TEST_F(CodePageTest, EveryCharacterOfAPageComesBackFromUtf16) {
  for (UINT page : {437u, 850u, 1252u}) {
    SCOPED_TRACE(page);
    int mapped = 0;
    // Starts at 1 because NUL is left out, which gives the 255 characters checked after the loop.
    for (int b = 1; b < 256; ++b) {
      std::string byte(1, static_cast<char>(b));
      std::u16string unit = ToWide(page, byte, MB_ERR_INVALID_CHARS);
      // Also catches a failed conversion, since "<fail>" is six units long. The assertion ends the
      // test before a wrong unit is converted back.
      ASSERT_EQ(1u, unit.size()) << b;  // every byte of these pages is a character
      EXPECT_EQ(byte, ToBytes(page, unit)) << b;
      ++mapped;
    }
    EXPECT_EQ(255, mapped);
  }
  // 932 maps some characters twice; every character still comes back as itself.
  int pairs = 0;
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    // The candidate range includes single-byte characters such as the half-width katakana 0xB1;
    // they are skipped here because they take no trail byte.
    if (!IsDBCSLeadByteEx(932, static_cast<BYTE>(lead))) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      WCHAR unit = 0;
      // The trail range is wider than what 932 defines. Strict conversion rejects the gaps, and
      // the one-unit buffer makes any other result a skip as well.
      if (MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, pair, 2, &unit, 1) != 1) continue;
      ++pairs;
      std::string back = ToBytes(932, std::u16string(1, unit));
      ASSERT_EQ(2u, back.size()) << lead << " " << trail;
      // Compares the text and not the bytes: when two pairs map to one character, the way back can
      // pick only one of them, so back may differ from pair and still be right.
      EXPECT_EQ(std::u16string(1, unit), ToWide(932, back, MB_ERR_INVALID_CHARS));
    }
  }
  // A lower bound, so that the loops cannot pass by skipping nearly every pair.
  EXPECT_GT(pairs, 7000);
}

TEST_F(CodePageTest, SizeQueryCountsTheNulWhenTheSourceEndsWithIt) {
  const char* text = "\x82\xA0xyz";  // four characters in 932
  // With length -1 the terminator is part of the source: four characters and the NUL make 5. The
  // next call passes the 5 bytes explicitly, which stop before the NUL, so the answer is 4.
  EXPECT_EQ(5, MultiByteToWideChar(932, 0, text, -1, nullptr, 0));
  EXPECT_EQ(4, MultiByteToWideChar(932, 0, text, 5, nullptr, 0));
  WCHAR out[5];
  EXPECT_EQ(5, MultiByteToWideChar(932, 0, text, -1, out, 5));
  EXPECT_EQ(0, out[4]);

  // Two bytes for the hiragana, three for xyz and one for the NUL.
  EXPECT_EQ(6, WideCharToMultiByte(932, 0, u"\u3042xyz", -1, nullptr, 0, nullptr, nullptr));
  char bytes[6];
  EXPECT_EQ(6, WideCharToMultiByte(932, 0, u"\u3042xyz", -1, bytes, 6, nullptr, nullptr));
  EXPECT_STREQ(text, bytes);
}

TEST_F(CodePageTest, ShortBufferAndBadArgumentsFail) {
  WCHAR wide[2];
  // Clears the error first, so that a code left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  // "abc" and its NUL need four units and the buffer holds two. The call returns 0, not the number
  // of units that would fit.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  char narrow[2];
  // The character takes two bytes in 932, and the size passed is 1 although the array has room for
  // both.
  EXPECT_EQ(0, WideCharToMultiByte(932, 0, u"\u3042", 1, narrow, 1, nullptr, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

  EXPECT_EQ(0, MultiByteToWideChar(12345, 0, "abc", -1, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // A source length of 0 is an error, not an empty result, so callers must handle empty text
  // themselves.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(0, MultiByteToWideChar(1252, 0x100, "abc", -1, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
  BOOL used = FALSE;
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // The flag is refused because of the page, not the text: "a" is valid, and the same flag is
  // accepted with CP_UTF8 in a later test.
  EXPECT_EQ(0,
            WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
}

struct InvalidCase {
  UINT page;
  std::string bytes;
  std::u16string replaced;  // without MB_ERR_INVALID_CHARS
};

TEST_F(CodePageTest, InvalidInputFailsStrictlyAndIsReplacedOtherwise) {
  // Some literals are split after a hex escape because the next letter is itself a hex digit:
  // "\xFFb" would be read as one escape. In the UTF-8 rows, a byte that cannot continue a sequence
  // gives its own U+FFFD. Thus ED A0 80 gives three, as A0 may not follow ED, while E2 82 is a
  // correct beginning and gives one.
  const InvalidCase cases[] = {
      {CP_UTF8,
       "a\xFF"
       "b",
       u"a\uFFFDb"},
      {CP_UTF8, "\xC0\x80", u"\uFFFD\uFFFD"},            // an overlong NUL
      {CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {CP_UTF8, "\xE2\x82", u"\uFFFD"},  // a truncated sequence is one maximal subpart
      {932, "a\x82", u"a"},              // a lead byte at the end yields nothing
      {932,
       "\x82"
       "A",
       u"\u30FBA"},              // a lead byte before a character of its own
      {932, "\xA0", u"\u30FB"},  // a byte 932 does not define
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " size " << c.bytes.size());
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(c.page, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                     static_cast<int>(c.bytes.size()), nullptr, 0));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    // The same bytes without the strict flag must convert, so each row shows both behaviours.
    EXPECT_EQ(c.replaced, ToWide(c.page, c.bytes));
  }
  // A lead byte alone converts to nothing, which is a failure.
  WCHAR unit = 0;
  // This fails even without MB_ERR_INVALID_CHARS. In the table, "a\x82" still yields "a"; here
  // nothing is left to return, and 0 can only mean failure.
  EXPECT_EQ(0, MultiByteToWideChar(932, MB_PRECOMPOSED, "\x82", 1, &unit, 1));
  EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

TEST_F(CodePageTest, UnmappableCharactersTakeTheDefaultCharacter) {
  BOOL used = FALSE;
  EXPECT_EQ("a?b", ToBytes(1252, u"a\u3042b", &used));
  EXPECT_TRUE(used);
  // used is still TRUE from the call before, so the check that follows shows that a conversion
  // without replacements resets it.
  EXPECT_EQ("ab", ToBytes(1252, u"ab", &used));
  EXPECT_FALSE(used);
  EXPECT_EQ("a*", ToBytes(437, u"a\u20AC", &used, "*"));
  EXPECT_TRUE(used);
  EXPECT_EQ("?", ToBytes(932, u"\U0001F600", &used));  // one character, one default character

  // A lone surrogate becomes U+FFFD in UTF-8, or fails when asked to.
  EXPECT_EQ("\xEF\xBF\xBD", ToBytes(CP_UTF8, u"\xD800"));
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"\xD800", 1, nullptr, 0, nullptr,
                                   nullptr));
  EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

TEST_F(CodePageTest, AnsiAndOemPagesFollowTheSettings) {
  // Settings take effect on the next call: the test switches acp to 1252 further down and expects
  // GetACP and IsDBCSLeadByte to follow at once.
  ASSERT_TRUE(platform::WriteSetting("acp", "932"));
  ASSERT_TRUE(platform::WriteSetting("oemcp", "850"));
  EXPECT_EQ(932u, GetACP());
  EXPECT_EQ(850u, GetOEMCP());
  EXPECT_EQ(u"\u3042", ToWide(CP_ACP, "\x82\xA0"));
  EXPECT_EQ(u"\u00FC", ToWide(CP_OEMCP, "\x81"));
  EXPECT_TRUE(IsDBCSLeadByte(0x82));
  EXPECT_FALSE(IsDBCSLeadByte('A'));
  EXPECT_FALSE(IsDBCSLeadByte(0xB1));  // half-width katakana is a single byte

  ASSERT_TRUE(platform::WriteSetting("acp", "1252"));
  EXPECT_EQ(1252u, GetACP());
  EXPECT_FALSE(IsDBCSLeadByte(0x82));
  // The Ex form takes its page as an argument, so 0x82 is still a lead byte here although acp is
  // now 1252.
  EXPECT_TRUE(IsDBCSLeadByteEx(932, 0x82));
  // 0xC3 starts a two-byte UTF-8 sequence, yet UTF-8 has no lead bytes in this sense. Code that
  // steps through text by lead bytes alone would split its characters.
  EXPECT_FALSE(IsDBCSLeadByteEx(CP_UTF8, 0xC3));
}

TEST_F(CodePageTest, WithoutSettingsBothPagesAreTheLocaleCharset) {
  {
    // Each locale has its own block, so the first object is destroyed before the next one is
    // created.
    platform_test::ScopedLocale locale("de_DE.UTF-8");
    EXPECT_EQ(static_cast<UINT>(CP_UTF8), GetACP());
    EXPECT_EQ(static_cast<UINT>(CP_UTF8), GetOEMCP());
  }
  {
    platform_test::ScopedLocale locale("C");
    EXPECT_EQ(1252u, GetACP());  // ASCII widened to the Western page
  }
  // A setting that names no page counts as absent: the result comes from the locale, not from an
  // error or a fixed page.
  ASSERT_TRUE(platform::WriteSetting("acp", "not a page"));
  platform_test::ScopedLocale locale("en_US.UTF-8");
  EXPECT_EQ(static_cast<UINT>(CP_UTF8), GetACP());
}

struct StepCase {
  const char* acp;
  std::string text;
  std::vector<size_t> steps;  // byte length of each character
};

TEST_F(CodePageTest, CharNextStepsOverWholeCharacters) {
  const StepCase cases[] = {
      {"932", "a\x82\xA0\xB1z", {1, 2, 1, 1}},
      {"932", "\x82", {1}},  // a lead byte before the NUL is a character of one byte
      {"1252", "a\x82\xA0", {1, 1, 1}},
      {"65001", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {1, 2, 3, 4}},
      {"65001",
       "\xE2\x82"
       "a",
       {1, 1, 1}},  // a broken sequence steps byte by byte
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "acp " << c.acp << " size " << c.text.size());
    ASSERT_TRUE(platform::WriteSetting("acp", c.acp));
    const char* p = c.text.c_str();
    std::vector<size_t> steps;
    std::vector<const char*> starts;
    // Ends only if CharNextA moves forward on every character, including a lone lead byte or a
    // broken sequence.
    while (*p) {
      starts.push_back(p);
      const char* next = CharNextA(p);
      steps.push_back(static_cast<size_t>(next - p));
      p = next;
    }
    EXPECT_EQ(c.steps, steps);
    // At the terminator the pointer stays put, so stepping cannot run past the end of the string.
    EXPECT_EQ(p, CharNextA(p));  // at the NUL
    // CharPrevA walks the same boundaries backwards.
    for (size_t i = starts.size(); i-- > 0;) {
      // The last character is reached from the NUL, the others from the start of their successor.
      // In the first row the starts are 0, 1, 3 and 4 with the NUL at 5, so the walk goes 5, 4, 3,
      // 1, 0.
      EXPECT_EQ(starts[i], CharPrevA(c.text.c_str(), i + 1 < starts.size() ? starts[i + 1] : p));
    }
    // At the start of the text there is nothing before, and the same pointer comes back.
    EXPECT_EQ(c.text.c_str(), CharPrevA(c.text.c_str(), c.text.c_str()));
  }
}

TEST_F(CodePageTest, CharToOemConvertsInPlace) {
  ASSERT_TRUE(platform::WriteSetting("acp", "1252"));
  ASSERT_TRUE(platform::WriteSetting("oemcp", "850"));
  char text[] = "caf\xE9 \x80";  // the euro sign is not in 850
  // Source and destination may be the same array here because every character is one byte in both
  // pages, so the text keeps its length.
  EXPECT_TRUE(CharToOemA(text, text));
  EXPECT_STREQ("caf\x82 ?", text);

  // A text that would grow is cut at a whole character.
  ASSERT_TRUE(platform::WriteSetting("oemcp", "65001"));
  char grow[] = "a\xE9\xE9";
  // As large as the source, four bytes. The full UTF-8 text would need six with its NUL; "a" and
  // one two-byte character fill three, and the NUL takes the fourth. The call still returns TRUE,
  // so a cut is not reported.
  char out[sizeof grow];
  EXPECT_TRUE(CharToOemA(grow, out));
  EXPECT_STREQ("a\xC3\xA9", out);
}

struct TypeCase {
  char16_t unit;
  WORD type;
};

TEST_F(CodePageTest, CharacterClasses) {
  const TypeCase cases[] = {
      {u'A', C1_UPPER | C1_XDIGIT | C1_ALPHA | C1_DEFINED},
      {u'g', C1_LOWER | C1_ALPHA | C1_DEFINED},
      {u'7', C1_DIGIT | C1_XDIGIT | C1_DEFINED},
      {u' ', C1_SPACE | C1_BLANK | C1_DEFINED},
      {u'\t', C1_SPACE | C1_CNTRL | C1_BLANK | C1_DEFINED},
      {u'\n', C1_SPACE | C1_CNTRL | C1_DEFINED},
      {u'!', C1_PUNCT | C1_DEFINED},
      {u'\x01', C1_CNTRL | C1_DEFINED},
      {u'\u00C4', C1_UPPER | C1_ALPHA | C1_DEFINED},
      {u'\u00DF', C1_LOWER | C1_ALPHA | C1_DEFINED},
      {u'\u3042', C1_ALPHA | C1_DEFINED},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << static_cast<int>(c.unit));
    // Starts with all bits set, so a call that wrote nothing could not match a row.
    WORD type = 0xFFFF;
    ASSERT_TRUE(GetStringTypeW(CT_CTYPE1, &c.unit, 1, &type));
    // Compares the whole mask, so a surplus bit fails too: 'g' must not be a hex digit, and a
    // newline, unlike a tab, must not be blank.
    EXPECT_EQ(c.type, type);
  }
  WORD unused;
  EXPECT_FALSE(GetStringTypeW(CT_CTYPE2, u"a", 1, &unused));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
}

TEST_F(CodePageTest, AnsiClassesCoverEveryByteOfACharacter) {
  ASSERT_TRUE(platform::WriteSetting("acp", "932"));
  // One entry per byte, not per character. The class of the two-byte hiragana is stored twice,
  // which keeps the indexes in step with the text: '5' is byte 3 and types[3].
  WORD types[5] = {};
  ASSERT_TRUE(GetStringTypeA(LOCALE_USER_DEFAULT, CT_CTYPE1,
                             "a\x82\xA0"
                             "5 ",
                             5, types));
  EXPECT_EQ(C1_LOWER | C1_XDIGIT | C1_ALPHA | C1_DEFINED, types[0]);
  EXPECT_EQ(C1_ALPHA | C1_DEFINED, types[1]);
  EXPECT_EQ(types[1], types[2]);
  EXPECT_EQ(C1_DIGIT | C1_XDIGIT | C1_DEFINED, types[3]);
  EXPECT_EQ(C1_SPACE | C1_BLANK | C1_DEFINED, types[4]);

  ASSERT_TRUE(platform::WriteSetting("acp", "1252"));
  WORD upper = 0;
  ASSERT_TRUE(GetStringTypeA(LOCALE_USER_DEFAULT, CT_CTYPE1, "\xC4", -1, &upper));
  EXPECT_EQ(C1_UPPER | C1_ALPHA | C1_DEFINED, upper);
}

struct LanguageCase {
  const char* locale;
  LANGID id;
  std::u16string name;
};

TEST_F(CodePageTest, UserLanguageComesFromTheLocale) {
  const LanguageCase cases[] = {
      {"de_DE.UTF-8", 0x0407, u"de-DE"}, {"en_US.UTF-8", 0x0409, u"en-US"},
      {"en_GB.UTF-8", 0x0809, u"en-GB"}, {"de_AT.UTF-8", 0x0C07, u"de-AT"},
      {"fr_LU.UTF-8", 0x040C, u"fr-LU"},  // a territory without its own identifier
      {"C", 0x0409, u"en-US"},           {"POSIX", 0x0409, u"en-US"},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.locale);
    platform_test::ScopedLocale locale(c.locale);
    // For fr_LU the identifier falls back to 0x040C while the name below remains fr-LU, so the two
    // need not carry the same territory.
    EXPECT_EQ(c.id, GetUserDefaultLangID());
    EXPECT_EQ(static_cast<LCID>(c.id), GetUserDefaultLCID());
    int needed = GetUserDefaultLocaleName(nullptr, 0);
    // The size includes the NUL: "de-DE" needs 6.
    ASSERT_EQ(static_cast<int>(c.name.size()) + 1, needed);
    std::u16string name(static_cast<size_t>(needed), u'\0');
    EXPECT_EQ(needed, GetUserDefaultLocaleName(name.data(), needed));
    // Drops the terminator, which would otherwise count as a character in the comparison.
    name.pop_back();
    EXPECT_EQ(c.name, name);
  }
}

TEST_F(CodePageTest, ComparisonsFollowTheLocaleCollation) {
  // The bytes 0xC4 and 0xE4 below are a capital and a small A-umlaut only in this page.
  ASSERT_TRUE(platform::WriteSetting("acp", "1252"));
  {
    platform_test::ScopedLocale locale("en_US.UTF-8");
    // Results are exactly -1, 0 or 1. By bytes, 'a' (0x61) would sort after 'B' (0x42) and give 1,
    // as the C locale does below.
    EXPECT_EQ(-1, lstrcmpA("apple", "Banana"));  // dictionary order, not byte order
    EXPECT_EQ(1, lstrcmpA("banana", "Apple"));
    EXPECT_NE(0, lstrcmpA("abc", "ABC"));
    EXPECT_EQ(0, lstrcmpiA("Hello", "hELLO"));
    // Ignoring case, the first difference is the fourth letter, l before p.
    EXPECT_EQ(-1, lstrcmpiA("hello", "HELP"));
    EXPECT_EQ(0, lstrcmpiA("\xC4rger", "\xE4RGER"));  // A-umlaut in 1252
  }
  {
    platform_test::ScopedLocale locale("C");
    EXPECT_EQ(1, lstrcmpA("apple", "Banana"));  // code-point order
  }
  // Null is accepted: two nulls are equal, and null sorts before text.
  EXPECT_EQ(0, lstrcmpA(nullptr, nullptr));
  EXPECT_EQ(-1, lstrcmpA(nullptr, "a"));
  EXPECT_EQ(1, lstrcmpiA("a", nullptr));
}

TEST_F(CodePageTest, StringCopiesStayInsideTheirBuffers) {
  char buffer[8];
  // The size counts the NUL, so 8 bytes hold seven letters. With size 1 below, only the NUL is
  // written.
  EXPECT_EQ(buffer, lstrcpynA(buffer, "abcdefghij", sizeof buffer));
  EXPECT_STREQ("abcdefg", buffer);
  lstrcpynA(buffer, "xyz", 1);
  EXPECT_STREQ("", buffer);
  // lstrcpyA and lstrcatA are given no size, so the caller must know that the text fits; "abcd"
  // and its NUL take 5 of the 8 bytes.
  lstrcpyA(buffer, "ab");
  lstrcatA(buffer, "cd");
  EXPECT_STREQ("abcd", buffer);
  EXPECT_EQ(4, lstrlenA(buffer));
  EXPECT_EQ(0, lstrlenA(nullptr));
}

std::string Format(const char* format, ...) {
  // Larger than the 1024 bytes that wvsprintfA writes at most, NUL included, as the long-text
  // check below relies on.
  char out[1100];
  va_list arguments;
  va_start(arguments, format);
  int length = wvsprintfA(out, format, arguments);
  va_end(arguments);
  // The returned length leaves out the NUL.
  EXPECT_EQ(static_cast<int>(std::strlen(out)), length);
  return out;
}

TEST_F(CodePageTest, WsprintfFormatsTheWin32Conversions) {
  ASSERT_TRUE(platform::WriteSetting("acp", "1252"));
  EXPECT_EQ("-5 7 ff FF", Format("%d %u %x %X", -5, 7u, 255u, 255u));
  EXPECT_EQ("000042|42   |   42", Format("%06d|%-5d|%5d", 42, 42, 42));
  // %lu reads a 32-bit value, as long is 32 bits in Win32, so the argument is an unsigned int even
  // where the platform's own long is wider.
  EXPECT_EQ("0x1f 4294967295", Format("%#x %lu", 31u, 0xFFFFFFFFu));
  // The LL suffix is needed: variadic arguments are not converted to the width the format asks
  // for.
  EXPECT_EQ("-9000000000", Format("%I64d", -9000000000LL));
  EXPECT_EQ("[ab]  [abc ][xy]", Format("[%.2s]  [%-4s][%s]", "abcdef", "abc", "xy"));
  // %ls takes UTF-16 and converts it to the ANSI page, hence the single byte 0xE9 under 1252.
  EXPECT_EQ("caf\xE9 c", Format("%ls %c", u"caf\u00E9", 'c'));
  EXPECT_EQ("wide w", Format("%S %C", u"wide", u'w'));
  // An unknown conversion loses its percent sign, and its letter is copied as text.
  EXPECT_EQ("100% y", Format("100%% %y"));
  EXPECT_EQ("(null)", Format("%s", static_cast<const char*>(nullptr)));
  EXPECT_EQ("00000000000000FF", Format("%p", reinterpret_cast<void*>(0xFF)));
  // At most 1023 bytes and the NUL.
  std::string long_text(2000, 'x');
  EXPECT_EQ(1023u, Format("%s", long_text.c_str()).size());
}

}  // namespace
