// Conversions of GUserText to code pages: the type-cast buffer, sizes, copies into buffers,
// truncation to a code-page size (double-byte cases in 932) and character access.
#include <cctype>
#include <cstring>

#include "test_support.h"

namespace {

class ConversionTest : public TextTest {};

TEST_F(ConversionTest, CastBufferIsMadeOnceAndDroppedByAChange) {
  GUserText empty;
  EXPECT_STREQ("", static_cast<const char*>(empty));

  GUserText text(u"abc\u00E9");
  // The pointer belongs to the text and holds only until the next change, so it is not read after
  // SetUnicodeCharAt below.
  const char* first = text;
  EXPECT_STREQ("abc\xE9", first);
  EXPECT_EQ(first, static_cast<const char*>(text));  // served again, not rebuilt
  ASSERT_EQ(1, text.SetUnicodeCharAt(0, u'x'));
  EXPECT_STREQ("xbc\xE9", static_cast<const char*>(text));
}

TEST_F(ConversionTest, CastBufferUsesTheAnsiPage) {
  SetAnsiPage("932");
  GUserText text(u"A\u3042");
  EXPECT_STREQ("A\x82\xA0", static_cast<const char*>(text));
  // The sizes count the NUL: 1 + 2 + 1 bytes in page 932, and 1 + 3 + 1 in UTF-8.
  EXPECT_EQ(4, text.GetBytesNeededForCodePage(CP_ACP));
  EXPECT_EQ(5, text.GetBytesNeededForCodePage(CP_UTF8));
  EXPECT_EQ(0, text.GetBytesNeededForCodePage(12345));
}

TEST_F(ConversionTest, GetDataAsCodePageConvertsOrCopiesTheCastBuffer) {
  GUserText text(u"\u00E9t\u00E9");
  char buffer[16];
  // In UTF-8 each e-acute takes two bytes and the 't' one, which makes 6 with the NUL.
  ASSERT_EQ(1, text.GetDataAsCodePage(buffer, sizeof buffer, CP_UTF8));
  EXPECT_STREQ("\xC3\xA9t\xC3\xA9", buffer);
  EXPECT_EQ(0, text.GetDataAsCodePage(buffer, 5, CP_UTF8));  // 6 needed: fails whole
  EXPECT_EQ(0, text.GetDataAsCodePage(buffer, 0, CP_UTF8));

  // With a type-cast buffer it is used whatever page is asked for.
  EXPECT_STREQ("\xE9t\xE9", static_cast<const char*>(text));
  // The cast buffer needs 3 bytes and the NUL, so 4 is enough although a fresh UTF-8 conversion
  // would need 6.
  ASSERT_EQ(1, text.GetDataAsCodePage(buffer, 4, CP_UTF8));
  EXPECT_STREQ("\xE9t\xE9", buffer);
  // The fill shows that the 0 found in buffer[0] was written by the failing call.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(0, text.GetDataAsCodePage(buffer, 3, CP_UTF8));
  EXPECT_EQ(0, buffer[0]);
}

TEST_F(ConversionTest, GetDataAsUnicodeNeedsRoomForTheNul) {
  GUserText text(u"abc");
  WCHAR buffer[8];
  std::memset(buffer, 0x55, sizeof buffer);
  // The size is given in bytes, not units: three units and the NUL take 8, so 7 is one short and
  // the call leaves an empty string.
  EXPECT_EQ(0, text.GetDataAsUnicode(buffer, 7));
  EXPECT_EQ(0, buffer[0]);
  ASSERT_EQ(1, text.GetDataAsUnicode(buffer, 8));
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(buffer));
}

struct TruncateCase {
  const char* name;
  const char* acp;
  std::u16string text;
  // The limit includes the NUL, so 4 leaves room for 3 bytes of characters.
  int maxBytes;
  UINT page;
  bool castFirst;  // make the type-cast buffer before truncating
  std::u16string expected;
};

class TruncateTest : public ConversionTest, public ::testing::WithParamInterface<TruncateCase> {};

TEST_P(TruncateTest, KeepsWholeCharactersWithinTheLimit) {
  const TruncateCase& c = GetParam();
  SetAnsiPage(c.acp);
  // Room for 20 units is more than any case needs, so an unchanged capacity below shows that the
  // text was cut in its own array.
  GUserText text(c.text.c_str(), 20);
  // Only the side effect counts: the conversion makes the cast buffer, and its pointer is dropped.
  if (c.castFirst) static_cast<const char*>(text);
  text.TruncateToCodePageSize(c.maxBytes, c.page);
  EXPECT_EQ(c.expected, Units(text));
  EXPECT_EQ(20, text.GetCapacity());
  // The narrow form is made again from the shortened text.
  EXPECT_EQ(GUserText(c.expected.c_str()).GetBytesNeededForCodePage(CP_ACP),
            static_cast<int>(std::strlen(static_cast<const char*>(text))) + 1);
}

// In "double-byte not split" the text needs 1 + 2 bytes before the 'b', and with the NUL that is
// 4, over the limit of 3, so only the 'a' stays. In "cast buffer is used" two characters take 4
// bytes and the NUL in page 932 and fit into 6; in UTF-8 they would take 7 and only one would
// stay, so the expected pair proves which form was measured.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateTest,
    ::testing::Values(
        TruncateCase{"ascii", "1252", u"abcdef", 4, CP_ACP, false, u"abc"},
        TruncateCase{"ascii fits", "1252", u"ab", 4, CP_ACP, false, u"ab"},
        TruncateCase{"exactly fits", "1252", u"abc", 4, CP_ACP, false, u"abc"},
        TruncateCase{"one byte keeps nothing", "1252", u"abc", 1, CP_ACP, false, u""},
        TruncateCase{"zero keeps nothing", "1252", u"abc", 0, CP_ACP, false, u""},
        TruncateCase{"double-byte not split", "932", u"a\u3042b", 3, CP_ACP, false, u"a"},
        TruncateCase{"double-byte kept whole", "932", u"a\u3042b", 4, CP_ACP, false, u"a\u3042"},
        TruncateCase{"double-byte, explicit page", "1252", u"\u3042\u3044", 4, 932, false,
                     u"\u3042"},
        TruncateCase{"cast buffer is used", "932", u"\u3042\u3044\u3046", 6, 65001, true,
                     u"\u3042\u3044"},
        TruncateCase{"utf-8 sequences whole", "1252", u"\u00E9\u00E9", 4, 65001, false, u"\u00E9"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "ascii fits"
      // becomes "ascii_fits". Case names must still differ after this replacement.
      std::string name;
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

TEST_F(ConversionTest, UnitAccessChecksTheIndex) {
  GUserText text(u"abc");
  WCHAR unit = 0;
  EXPECT_EQ(1, text.GetUnicodeCharAt(2, &unit));
  EXPECT_EQ(u'c', unit);
  // Here -1 has no special meaning, and 3 is the place of the NUL, which is not open to access
  // either.
  for (int index : {-1, 3}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(0, text.GetUnicodeCharAt(index, &unit));
    EXPECT_EQ(0, text.SetUnicodeCharAt(index, u'x'));
  }
  EXPECT_EQ(0, text.SetUnicodeCharAt(1, 0));  // a NUL would end the text inside it
  EXPECT_EQ(1, text.SetUnicodeCharAt(1, u'\u3042'));
  EXPECT_EQ(u"a\u3042c", Units(text));
}

TEST_F(ConversionTest, CodePageCharacterAccessInADoubleBytePage) {
  SetAnsiPage("932");
  GUserText text(u"a\u3042\uFF71");
  char out[2] = {0, 0};
  ASSERT_EQ(1, text.GetCodePageCharAt(1, out, CP_ACP));
  EXPECT_EQ('\x82', out[0]);
  EXPECT_EQ('\xA0', out[1]);
  // The index counts units, not bytes: this character is unit 2 although it starts at byte 3 in
  // page 932.
  ASSERT_EQ(1, text.GetCodePageCharAt(2, out, CP_ACP));
  EXPECT_EQ('\xB1', out[0]);  // half-width katakana: one byte
  EXPECT_EQ(0, text.GetCodePageCharAt(3, out, CP_ACP));

  EXPECT_EQ(0, text.SetCodePageCharAt(0, "\x82\xA0", CP_ACP));  // a lead byte alone
  // The first byte is the NUL, which is refused just as in SetUnicodeCharAt.
  EXPECT_EQ(0, text.SetCodePageCharAt(0, "", CP_ACP));
  EXPECT_EQ(0, text.SetCodePageCharAt(3, "b", CP_ACP));
  ASSERT_EQ(1, text.SetCodePageCharAt(0, "\xB2", CP_ACP));
  EXPECT_EQ(u"\uFF72\u3042\uFF71", Units(text));
  // The explicit page decides, not the ANSI page: E9 is a lead byte in 932 but a whole character
  // in 1252.
  ASSERT_EQ(1, text.SetCodePageCharAt(0, "\xE9", 1252));
  EXPECT_EQ(u"\u00E9\u3042\uFF71", Units(text));
}

TEST_F(ConversionTest, CodePageCharacterThatTakesMoreThanTwoBytesFails) {
  GUserText text(u"\u3042");
  char out[2];
  // The character takes three bytes in UTF-8, and a caller's buffer holds only two.
  EXPECT_EQ(0, text.GetCodePageCharAt(0, out, CP_UTF8));
}

}  // namespace
