// Editing GUserText: insertion, removal, sub-texts, trimming and case mapping.
#include "test_support.h"

namespace {

class EditingTest : public TextTest {};

TEST_F(EditingTest, InsertAtChecksTheIndexAndGrowsExactly) {
  struct Case {
    int index;
    int result;
    std::u16string expected;
  };
  // The index may equal the length, which appends; one further or below 0 is refused and leaves
  // the text alone.
  const Case cases[] = {
      {0, 1, u"XYabc"}, {1, 1, u"aXYbc"}, {3, 1, u"abcXY"}, {4, 0, u"abc"}, {-1, 0, u"abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    GUserText text(u"abc");
    EXPECT_EQ(c.result, text.InsertAt(c.index, GUserText(u"XY")));
    EXPECT_EQ(c.expected, Units(text));
    // Growth adds no slack: the capacity is 5 after an insertion and stays 3 after a refusal.
    EXPECT_EQ(static_cast<int>(c.expected.size()), text.GetCapacity());
  }
  GUserText roomy(u"ac", 10);
  const WCHAR* before = roomy.GetUnicodeBuffer();
  ASSERT_EQ(1, roomy.InsertAt(1, GUserText(u"b")));
  // Three units fit into the capacity of 10, so the array must not move.
  EXPECT_EQ(before, roomy.GetUnicodeBuffer());
  GUserText self(u"ab");
  // The source is the very text being shifted and reallocated, yet it must be inserted as it was:
  // "a", then "ab", then "b".
  ASSERT_EQ(1, self.InsertAt(1, self));
  EXPECT_EQ(u"aabb", Units(self));
}

TEST_F(EditingTest, RemoveAtCutsAndKeepsTheCapacity) {
  struct Case {
    int index;
    int count;
    int result;
    std::u16string expected;
  };
  // A count that runs past the end is cut to what is there, so 100 from index 1 removes five
  // units. An index equal to the length is refused, unlike in InsertAt, while a count of 0
  // succeeds and changes nothing.
  const Case cases[] = {
      {1, 2, 1, u"adef"},  {1, 100, 1, u"a"},    {2, 4, 1, u"ab"},      {0, 0, 1, u"abcdef"},
      {5, 1, 1, u"abcde"}, {6, 1, 0, u"abcdef"}, {-1, 1, 0, u"abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << "," << c.count);
    GUserText text(u"abcdef");
    EXPECT_EQ(c.result, text.RemoveAt(c.index, c.count));
    EXPECT_EQ(c.expected, Units(text));
    EXPECT_EQ(6, text.GetCapacity());
  }
}

TEST_F(EditingTest, SubTextsTakeTheirCharactersAndTheirOwnCapacity) {
  // The spare capacity of 30 is there to show that sub-texts do not inherit it.
  GUserText six(u"abcdef", 30);
  GUserText three(u"xyz");
  struct Case {
    const char* name;
    GUserText result;
    std::u16string expected;
  };
  // A count of -1 takes everything to the end, a count that is too large is cut, and a start at or
  // past the end gives an empty text.
  Case cases[] = {
      {"Left(2)", six.Left(2), u"ab"},        {"Left(-1)", six.Left(-1), u"abcdef"},
      {"Left(10)", six.Left(10), u"abcdef"},  {"Left(0)", six.Left(0), u""},
      {"Right(2)", six.Right(2), u"ef"},      {"Right(10)", three.Right(10), u"xyz"},
      {"Mid(2,-1)", six.Mid(2, -1), u"cdef"}, {"Mid(2,2)", six.Mid(2, 2), u"cd"},
      {"Mid(4,10)", six.Mid(4, 10), u"ef"},   {"Mid(6,1)", six.Mid(6, 1), u""},
      {"Mid(7,1)", six.Mid(7, 1), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Units(c.result));
    EXPECT_EQ(c.result.GetLength(), c.result.GetCapacity());
  }
  EXPECT_EQ(u"abcdef", Units(six));
}

TEST_F(EditingTest, TrimmingLeadingReassignsAndTrailingCutsInPlace) {
  GUserText leading(u"  ab", 10);
  leading.TrimLeadingWhiteSpace();
  EXPECT_EQ(u"ab", Units(leading));
  // The rest is assigned anew with a capacity of exactly 2, so unit pointers taken before such a
  // trim must not be used after it.
  EXPECT_EQ(2, leading.GetCapacity());

  GUserText untouched(u"ab ", 10);
  untouched.TrimLeadingWhiteSpace();
  // With no leading blank there is nothing to reassign, and the capacity of 10 stays.
  EXPECT_EQ(10, untouched.GetCapacity());

  GUserText blanks(u"   ");
  blanks.TrimTrailingWhiteSpace();
  EXPECT_EQ(u"", Units(blanks));
  EXPECT_EQ(3, blanks.GetCapacity());

  GUserText mixed(u"\t a b \r\n", 12);
  // This makes the cast buffer before the trims, so the last check fails if the old narrow form is
  // served again.
  const char* narrow = mixed;
  EXPECT_STREQ("\t a b \r\n", narrow);
  mixed.TrimTrailingWhiteSpace().TrimLeadingWhiteSpace();
  EXPECT_EQ(u"a b", Units(mixed));
  EXPECT_STREQ("a b", static_cast<const char*>(mixed));
}

TEST_F(EditingTest, WhiteSpaceFollowsTheLocale) {
  ScopedCLocale locale("C.UTF-8");
  REQUIRE_LOCALE(locale);
  GUserText text(u"\u3000x\u2003");  // ideographic and em spaces
  text.TrimLeadingWhiteSpace().TrimTrailingWhiteSpace();
  EXPECT_EQ(u"x", Units(text));
}

TEST_F(EditingTest, CaseMappingChecksTheIndex) {
  GUserText text(u"abcde");
  EXPECT_EQ(1, text.ToUpper(1));
  EXPECT_EQ(u"aBcde", Units(text));
  // Index 5 is the place of the NUL, so it is out of range.
  EXPECT_EQ(0, text.ToUpper(5));
  EXPECT_EQ(0, text.ToUpper(-2));
  EXPECT_EQ(1, text.ToUpper(-1));
  EXPECT_EQ(u"ABCDE", Units(text));
  EXPECT_EQ(1, text.ToLower(0));
  EXPECT_EQ(u"aBCDE", Units(text));
  GUserText empty;
  // The whole of an empty text is a valid range with nothing to map, whereas index 0 names a
  // character that does not exist.
  EXPECT_EQ(1, empty.ToUpper(-1));
  EXPECT_EQ(0, empty.ToUpper(0));
}

TEST_F(EditingTest, CaseMappingFollowsTheLocaleAndKeepsPairsTogether) {
  ScopedCLocale locale("de_DE.UTF-8");
  REQUIRE_LOCALE(locale);
  // Deseret small letter long i (U+10428) upper-cases to U+10400, a pair in UTF-16.
  GUserText text(u"stra\u00DFe \u00E4\U00010428");
  const char* narrow = text;
  EXPECT_NE(nullptr, narrow);
  // Mapping goes one character to one character, so the sharp s stays as it is and does not become
  // "SS".
  ASSERT_EQ(1, text.ToUpper(-1));
  EXPECT_EQ(u"STRA\u00DFE \u00C4\U00010400", Units(text));
  // The pair fills units 8 and 9; naming either half must map both, while the capital A-umlaut at
  // 7 stays.
  ASSERT_EQ(1, text.ToLower(9));  // the low half of the pair
  EXPECT_EQ(u"STRA\u00DFE \u00C4\U00010428", Units(text));
  ASSERT_EQ(1, text.ToLower(-1));
  EXPECT_EQ(u"stra\u00DFe \u00E4\U00010428", Units(text));
}

TEST_F(EditingTest, GenericConversionRewritesUnitsInPlace) {
  GUserText text(u"abc", 8);
  ASSERT_EQ(1, text.GenericConversion(-1, [](WCHAR* unit) { *unit = *unit + 1; }));
  EXPECT_EQ(u"bcd", Units(text));
  ASSERT_EQ(1, text.GenericConversion(2, [](WCHAR* unit) { *unit = u'!'; }));
  EXPECT_EQ(u"bc!", Units(text));
  // Index 3 would hand the callback the closing NUL, so it is refused.
  EXPECT_EQ(0, text.GenericConversion(3, [](WCHAR* unit) { *unit = u'?'; }));
  // A unit rewritten to NUL ends the text.
  ASSERT_EQ(1, text.GenericConversion(1, [](WCHAR* unit) { *unit = 0; }));
  // The length is measured again after the callback: "b", NUL, "!" counts as one unit, and the
  // capacity stays.
  EXPECT_EQ(u"b", Units(text));
  EXPECT_EQ(8, text.GetCapacity());
}

}  // namespace
