// Number, currency, date and time formats of GUserText by the user's locale (LC_ALL here).
#include <cmath>

#include "test_support.h"
#include "testing/scoped_locale.h"

namespace {

// Checks number, currency, date and time formatting of GUserText against fixed outputs. Each test
// first opens a platform_test::ScopedLocale, which selects the user's locale, and then formats
// into a single text, where each successful call returns 1 and replaces the previous result. The C
// library's locale is a separate setting, and one test sets the two differently to show that the
// output follows the user's.
class LocaleFormatTest : public TextTest {};

TEST_F(LocaleFormatTest, NumbersTakeTheLocalesSeparators) {
  struct Case {
    const char* locale;
    std::u16string integer;
    std::u16string fraction;
    std::u16string negative;
  };
  const Case cases[] = {
      {"en_US.UTF-8", u"1,234,567.00", u"0.50", u"-2.25"},
      {"de_DE.UTF-8", u"1.234.567,00", u"0,50", u"-2,25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    platform_test::ScopedLocale locale(c.locale);
    GUserText text;
    // A null format means the locale's own, which here adds two decimals even to a whole number.
    ASSERT_EQ(1, text.FormatNumber(1234567, nullptr));
    EXPECT_EQ(c.integer, Units(text));
    EXPECT_EQ(text.GetLength(), text.GetCapacity());
    ASSERT_EQ(1, text.FormatNumber(0.5, nullptr));
    EXPECT_EQ(c.fraction, Units(text));
    ASSERT_EQ(1, text.FormatNumber(-2.25, nullptr));
    EXPECT_EQ(c.negative, Units(text));
  }
}

TEST_F(LocaleFormatTest, DoublesAreReadWithADotWhateverTheCLocale) {
  // Under this locale the C library writes 1234.125 with a comma, but the digits handed on for
  // formatting must have a dot. The value is exact in binary and lies halfway between two results;
  // it rounds up to .13.
  ScopedCLocale c_locale("de_DE.UTF-8");
  REQUIRE_LOCALE(c_locale);
  platform_test::ScopedLocale locale("en_US.UTF-8");
  GUserText text;
  ASSERT_EQ(1, text.FormatNumber(1234.125, nullptr));
  EXPECT_EQ(u"1,234.13", Units(text));
}

TEST_F(LocaleFormatTest, AGivenFormatReplacesTheLocalesOwn) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  char decimal[] = ".", thousand[] = "'";
  // The fields are decimals, leading zero, group size, decimal separator, thousands separator and
  // negative order. Order 1 puts the minus sign directly before the number, and with no decimals
  // the dot is not printed.
  NUMBERFMTA number = {0, 1, 3, decimal, thousand, 1};
  GUserText text;
  ASSERT_EQ(1, text.FormatNumber(-1234567, &number));
  EXPECT_EQ(u"-1'234'567", Units(text));

  char symbol[] = "CHF";
  // After the number fields come the negative order, the positive order and the symbol. Positive
  // order 3 sets the symbol after the amount with a space between.
  CURRENCYFMTA currency = {2, 1, 3, decimal, thousand, 1, 3, symbol};
  ASSERT_EQ(1, text.FormatCurrency(1234.5, &currency));
  EXPECT_EQ(u"1'234.50 CHF", Units(text));
}

TEST_F(LocaleFormatTest, Currency) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  GUserText text;
  ASSERT_EQ(1, text.FormatCurrency(1234.5, nullptr));
  EXPECT_EQ(u"$1,234.50", Units(text));
  ASSERT_EQ(1, text.FormatCurrency(-7, nullptr));
  EXPECT_EQ(u"-$7.00", Units(text));
}

TEST_F(LocaleFormatTest, DatesAndTimes) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  // The fields run year, month, day of week, day, hour, minute, second, milliseconds. The day of
  // week is left 0, as none of the formats below prints it.
  SYSTEMTIME when = {2026, 12, 0, 22, 14, 5, 9, 0};
  GUserText text;
  // With a picture the date flags are replaced by 0 (a picture with DATE_LONGDATE is refused).
  ASSERT_EQ(1, text.FormatDate(&when, "yyyy-MM-dd", DATE_LONGDATE));
  EXPECT_EQ(u"2026-12-22", Units(text));
  ASSERT_EQ(1, text.FormatDate(&when, nullptr, DATE_SHORTDATE));
  EXPECT_EQ(u"12/22/2026", Units(text));
  // The time flags apply to pictures as well.
  ASSERT_EQ(1, text.FormatTime(&when, "HH:mm:ss", 0));
  EXPECT_EQ(u"14:05:09", Units(text));
  // TIME_NOSECONDS removes the seconds from the picture together with the separator before them,
  // so no colon is left at the end.
  ASSERT_EQ(1, text.FormatTime(&when, "HH:mm:ss", TIME_NOSECONDS));
  EXPECT_EQ(u"14:05", Units(text));
}

TEST_F(LocaleFormatTest, FailuresLeaveTheTextUnchanged) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  // One text goes through all four failures, so an assignment by any of them would still show in
  // the last check. Month 13 and hour 25 are out of range, and a NaN or an infinity has no digits
  // to format.
  GUserText text(u"before");
  SYSTEMTIME bad = {2026, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(0, text.FormatDate(&bad, nullptr, 0));
  SYSTEMTIME bad_time = {2026, 1, 0, 1, 25, 0, 0, 0};
  EXPECT_EQ(0, text.FormatTime(&bad_time, "HH:mm:ss", 0));
  EXPECT_EQ(0, text.FormatNumber(std::nan(""), nullptr));
  EXPECT_EQ(0, text.FormatCurrency(HUGE_VAL, nullptr));
  EXPECT_EQ(u"before", Units(text));
}

}  // namespace
