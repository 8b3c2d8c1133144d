// Classifying GUserText's characters with GenericInquiry and the Is* tests of the locale.
#include "test_support.h"

namespace {

class ClassifyTest : public TextTest {};

TEST_F(ClassifyTest, InquiryOverTheWholeTextOrOneCharacter) {
  GUserText digits(u"0123"), mixed(u"12a4"), empty;
  // An index of -1 asks about the whole text, which passes only if no character fails.
  EXPECT_NE(0, digits.IsDigit(-1));
  EXPECT_EQ(0, mixed.IsDigit(-1));
  EXPECT_NE(0, mixed.IsDigit(3));
  EXPECT_EQ(0, mixed.IsDigit(2));
  // With no character to test, the answer for the whole text is 0, not a vacuous yes.
  EXPECT_EQ(0, empty.IsDigit(-1));
  EXPECT_EQ(0, digits.IsDigit(4));  // the length is out of range
  // Only -1 stands for the whole text; other negative indexes are out of range.
  EXPECT_EQ(0, digits.IsDigit(-2));
}

TEST_F(ClassifyTest, GenericInquiryReturnsTheTestsLastValue) {
  GUserText text(u"abc");
  int (*unit_value)(WCHAR) = [](WCHAR unit) { return static_cast<int>(unit); };
  // The value of the last call comes back unchanged, here the unit 'c', so callers may count on
  // zero or nonzero but not on 1.
  EXPECT_EQ(u'c', text.GenericInquiry(-1, unit_value));
  EXPECT_EQ(u'b', text.GenericInquiry(1, unit_value));
  EXPECT_EQ(0, text.GenericInquiry(3, unit_value));
  int (*not_b)(WCHAR) = [](WCHAR unit) { return unit == u'b' ? 0 : 7; };
  // The units give 7, 0 and 7, so a 0 here shows that the last 'c' did not replace the result of
  // 'b'.
  EXPECT_EQ(0, text.GenericInquiry(-1, not_b));  // stops at the first 0
}

TEST_F(ClassifyTest, EachTestFollowsTheLocale) {
  ScopedCLocale locale("C.UTF-8");
  REQUIRE_LOCALE(locale);
  using Test = int (GUserText::*)(int) const;
  struct Case {
    const char* name;
    Test test;
    std::u16string yes;
    std::u16string no;
  };
  // Each "no" string must start with a character that passes and go on with one that fails,
  // because the loop tests index 0, index 1 and the whole text separately. In "a-" IsAlnum accepts
  // the 'a' and refuses the '-', so the whole text fails too.
  const Case cases[] = {
      {"IsAlnum", &GUserText::IsAlnum, u"a1\u00E9", u"a-"},
      {"IsASCII", &GUserText::IsASCII, u"a~\x7F", u"a\u00E9"},
      {"IsAlpha", &GUserText::IsAlpha, u"x\u00E9\u3042\U00010428", u"x1"},
      {"IsCntrl", &GUserText::IsCntrl, u"\t\x1F", u"\ta"},
      {"IsDigit", &GUserText::IsDigit, u"09", u"0a"},
      {"IsGraph", &GUserText::IsGraph, u"a!", u"a "},
      {"IsLower", &GUserText::IsLower, u"a\u00E4\U00010428", u"aA"},
      {"IsPrint", &GUserText::IsPrint, u"a b", u"a\t"},
      {"IsPunct", &GUserText::IsPunct, u"!,.", u"!a"},
      {"IsSpace", &GUserText::IsSpace, u" \t\u3000", u" x"},
      {"IsUpper", &GUserText::IsUpper, u"A\u00C4\U00010400", u"Ab"},
      {"IsXDigit", &GUserText::IsXDigit, u"09afAF", u"0g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GUserText yes(c.yes.c_str()), no(c.no.c_str());
    EXPECT_NE(0, (yes.*c.test)(-1));
    EXPECT_EQ(0, (no.*c.test)(-1));
    EXPECT_NE(0, (no.*c.test)(0));
    EXPECT_EQ(0, (no.*c.test)(1));
  }
}

TEST_F(ClassifyTest, ASurrogatePairIsTestedAsOneCharacter) {
  ScopedCLocale locale("C.UTF-8");
  REQUIRE_LOCALE(locale);
  GUserText text(u"\U00010400");  // Deseret capital long i
  // The pair fills units 0 and 1, and either index must answer for the whole character.
  EXPECT_NE(0, text.IsUpper(0));
  EXPECT_NE(0, text.IsUpper(1));
  EXPECT_EQ(0, text.IsLower(1));
  // Half a pair is no character, so it belongs to no letter class.
  GUserText lone(u"\xD800");
  EXPECT_EQ(0, lone.IsAlpha(-1));
}

}  // namespace
