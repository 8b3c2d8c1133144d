// Searching GUserText: patterns, units, code-page characters, from the end, and character sets.
#include "test_support.h"

namespace {

// Checks the searches of GUserText, whose positions count UTF-16 units. Find and ReverseFind give
// an index from the beginning of the text, or -1 when nothing matches. FindFirstOf and
// FindFirstNotOf instead give a distance from the start position, and the length of the remaining
// text when nothing qualifies.
class SearchTest : public TextTest {};

TEST_F(SearchTest, FindPatternFromAStart) {
  GUserText text(u"abcabc");
  struct Case {
    std::u16string pattern;
    int start;
    int expected;
  };
  // From 5 only "c" is left, so "bc" is not found. An empty pattern matches at the start itself,
  // even at 6, the end of the text; a start of 7 lies beyond it and fails, while -5 is taken as 0.
  const Case cases[] = {
      {u"bc", 0, 1},       {u"bc", 2, 4}, {u"bc", 5, -1}, {u"abcabc", 0, 0},
      {u"abcabcd", 0, -1}, {u"", 0, 0},   {u"", 4, 4},    {u"", 6, 6},
      {u"a", 7, -1},       {u"x", 0, -1}, {u"a", -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.pattern) << " from " << c.start);
    EXPECT_EQ(c.expected, text.Find(GUserText(c.pattern.c_str()), c.start));
  }
}

TEST_F(SearchTest, FindUnitAndReverseFind) {
  GUserText text(u"abcabc");
  EXPECT_EQ(2, text.Find(u'c'));
  EXPECT_EQ(5, text.Find(u'c', 3));
  EXPECT_EQ(-1, text.Find(u'x'));
  // The terminating NUL counts as a unit that can be found, so searching for it from either side
  // gives the length.
  EXPECT_EQ(6, text.Find(u'\0'));
  EXPECT_EQ(5, text.ReverseFind(u'c'));
  EXPECT_EQ(3, text.ReverseFind(u'a'));
  EXPECT_EQ(-1, text.ReverseFind(u'x'));
  EXPECT_EQ(6, text.ReverseFind(u'\0'));
}

TEST_F(SearchTest, FindCodePageCharacterConvertsOneByte) {
  SetAnsiPage("932");
  GUserText text(u"a\u3042\uFF71a");
  EXPECT_EQ(2, text.Find("\xB1"));       // half-width katakana, one byte in 932
  EXPECT_EQ(-1, text.Find("\x82\xA0"));  // a lead byte: only half a character
  EXPECT_EQ(3, text.Find("a", 1));
  EXPECT_EQ(3, text.ReverseFind("a"));
  EXPECT_EQ(-1, text.ReverseFind("\x82\xA0"));
  EXPECT_EQ(-1, text.Find("\xE4", 0, 1252));  // a-umlaut is not in the text
  GUserText umlaut(u"x\u00E4");
  // The page argument takes the place of the ANSI page, still 932 here, in which E4 is only a lead
  // byte.
  EXPECT_EQ(1, umlaut.Find("\xE4", 0, 1252));
  EXPECT_EQ(-1, umlaut.Find("x", 0, 12345));  // a page the system refuses
}

TEST_F(SearchTest, SpansOfCharactersInAndNotInASet) {
  GUserText text(u"abcabc");
  struct Case {
    std::u16string set;
    int start;
    int firstOf;
    int firstNotOf;
  };
  // From 3 the rest is "abc": "c" is 2 units on, not at index 5, and the absent "z" gives 3, the
  // whole rest. An empty set holds no unit, so FindFirstOf runs through all 6 and FindFirstNotOf
  // stops at once.
  const Case cases[] = {
      {u"c", 3, 2, 0}, {u"z", 3, 3, 0}, {u"ab", 0, 0, 2}, {u"cba", 0, 0, 6},
      {u"", 0, 6, 0},  {u"b", 6, 0, 0}, {u"a", 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.set) << " from " << c.start);
    GUserText set(c.set.c_str());
    EXPECT_EQ(c.firstOf, text.FindFirstOf(set, c.start));
    EXPECT_EQ(c.firstNotOf, text.FindFirstNotOf(set, c.start));
  }
}

}  // namespace
