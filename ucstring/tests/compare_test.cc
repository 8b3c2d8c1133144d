// Comparing GUserText by the C library's locale collation, with and without regard to case.
#include "test_support.h"

namespace {

class CompareTest : public TextTest {};

TEST_F(CompareTest, OperatorsFollowTheCollationOrder) {
  ScopedCLocale locale("de_DE.UTF-8");
  REQUIRE_LOCALE(locale);
  // In German collation a-umlaut sorts with a, and lower case before upper case of a letter;
  // code-unit order would put both the other way round.
  struct Case {
    std::u16string left, right;
    int sign;
  };
  const Case cases[] = {
      {u"\u00E4rger", u"bahn", -1}, {u"apfel", u"Birne", -1}, {u"same", u"same", 0},
      {u"abc", u"ab", 1},           {u"", u"a", -1},          {u"\U00010400", u"\U00010400", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.left) + " vs " + testing::PrintToString(c.right));
    GUserText l(c.left.c_str()), r(c.right.c_str());
    int sign = Collate(l, r);
    EXPECT_EQ(c.sign, (sign > 0) - (sign < 0));
    EXPECT_EQ(c.sign == 0, l == r);
    EXPECT_EQ(c.sign != 0, l != r);
    EXPECT_EQ(c.sign < 0, l < r);
    EXPECT_EQ(c.sign <= 0, l <= r);
    EXPECT_EQ(c.sign > 0, l > r);
    EXPECT_EQ(c.sign >= 0, l >= r);
  }
}

TEST_F(CompareTest, TheCLocaleComparesCodePoints) {
  ScopedCLocale locale("C");
  GUserText upper(u"B"), lower(u"a");
  EXPECT_EQ(1, upper < lower);
  // A supplementary character is one code point above every BMP unit, surrogates included.
  EXPECT_EQ(1, GUserText(u"\uFFFD") < GUserText(u"\U00010000"));
}

TEST_F(CompareTest, CollateOnPrefixes) {
  GUserText a(u"jobs.ALPHA"), b(u"jobs.BETA");
  EXPECT_EQ(0, Collate(a, b, 5));
  EXPECT_NE(0, Collate(a, b, 6));
  EXPECT_EQ(0, Collate(GUserText(u"ab"), GUserText(u"ab"), 10));
  EXPECT_LT(Collate(GUserText(u"ab"), GUserText(u"abc"), 10), 0);
  EXPECT_EQ(0, Collate(GUserText(u"x"), GUserText(u"y"), 0));
}

TEST_F(CompareTest, CollateNoCaseIgnoresCase) {
  ScopedCLocale locale("de_DE.UTF-8");
  REQUIRE_LOCALE(locale);
  EXPECT_EQ(0, CollateNoCase(GUserText(u"\u00C4rger"), GUserText(u"\u00E4RGER"), 10));
  EXPECT_EQ(0, CollateNoCase(GUserText(u"QueueA1"), GUserText(u"queuea2"), 6));
  EXPECT_LT(CollateNoCase(GUserText(u"apfel"), GUserText(u"BIRNE"), 10), 0);
  EXPECT_NE(0, Collate(GUserText(u"\u00C4rger"), GUserText(u"\u00E4RGER"), 10));
}

TEST_F(CompareTest, JobIdentifiersMatchAfterUpperCasing) {
  // How the service matches job identifiers and queue names.
  GUserText stored("417.batchhost"), asked("417.BatchHost");
  EXPECT_EQ(0, stored == asked);
  stored.ToUpper(-1);
  asked.ToUpper(-1);
  EXPECT_EQ(1, stored == asked);
  GUserText other("418.BATCHHOST");
  EXPECT_EQ(0, stored == other);
}

}  // namespace
