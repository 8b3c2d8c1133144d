// Number, currency, date and time formats under two locales, with the size-query protocol, caller
// formats, pictures and flags.
#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/nls.h"
#include "testing/scoped_locale.h"
#include "testing/test_instance.h"

namespace {

class LocaleFormatTest : public ::testing::Test {
 protected:
  // The 8-bit functions answer in the ANSI page, so UTF-8 is set for the expected texts with a
  // euro sign or an umlaut. If the write fails, the fatal assertion keeps the test body from
  // running.
  void SetUp() override { ASSERT_TRUE(platform::WriteSetting("acp", "65001")); }
  platform_test::TemporaryInstance instance_;
};

// Asks for the size, then fills a buffer of that size and removes the NUL that the size includes.
// A failure becomes text with the error code, such as "<fail 87>" for ERROR_INVALID_PARAMETER, so
// tests can compare results and errors alike.
std::string Number(const char* value, const NUMBERFMTA* format = nullptr,
                   LCID lcid = LOCALE_USER_DEFAULT) {
  int size = GetNumberFormatA(lcid, 0, value, format, nullptr, 0);
  if (size <= 0) return "<fail " + std::to_string(GetLastError()) + ">";
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(size, GetNumberFormatA(lcid, 0, value, format, out.data(), size));
  EXPECT_EQ('\0', out.back());
  out.pop_back();
  return out;
}

// Same protocol as Number, always for the user's locale.
std::string Currency(const char* value, const CURRENCYFMTA* format = nullptr) {
  int size = GetCurrencyFormatA(LOCALE_USER_DEFAULT, 0, value, format, nullptr, 0);
  if (size <= 0) return "<fail " + std::to_string(GetLastError()) + ">";
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(size, GetCurrencyFormatA(LOCALE_USER_DEFAULT, 0, value, format, out.data(), size));
  out.pop_back();
  return out;
}

// A null picture leaves the choice of format to the flags. Combining DATE_LONGDATE with a picture
// gives "<fail 1004>", ERROR_INVALID_FLAGS.
std::string Date(DWORD flags, const char* picture, const SYSTEMTIME& date) {
  int size = GetDateFormatA(LOCALE_USER_DEFAULT, flags, &date, picture, nullptr, 0);
  if (size <= 0) return "<fail " + std::to_string(GetLastError()) + ">";
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(size, GetDateFormatA(LOCALE_USER_DEFAULT, flags, &date, picture, out.data(), size));
  out.pop_back();
  return out;
}

// Unlike with Date, flags and a picture may be combined here: the flags then remove or alter parts
// of the picture.
std::string Time(DWORD flags, const char* picture, const SYSTEMTIME& time) {
  int size = GetTimeFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, nullptr, 0);
  if (size <= 0) return "<fail " + std::to_string(GetLastError()) + ">";
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(size, GetTimeFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, out.data(), size));
  out.pop_back();
  return out;
}

// Thursday 5 March 2026, 14:07:09.
const SYSTEMTIME kMoment = {2026, 3, 0, 5, 14, 7, 9, 0};

struct LocaleCase {
  const char* locale;
  const char* number;    // 1234567.891
  const char* negative;  // -1234.5
  const char* currency;  // 1234.5
  const char* debt;      // -1234.5
  const char* short_date;
  const char* long_date;
  const char* year_month;
  const char* time;
  const char* picture_date;  // "ddd',' d MMM yy"
  const char* picture_time;  // "hh:mm tt"
};

TEST_F(LocaleFormatTest, FormatsFollowTheUsersLocale) {
  const LocaleCase cases[] = {
      {"en_US.UTF-8", "1,234,567.89", "-1,234.50", "$1,234.50", "-$1,234.50", "03/05/2026",
       "Thursday, March 5, 2026", "March 2026", "02:07:09 PM", "Thu, 5 Mar 26", "02:07 PM"},
      {"de_DE.UTF-8", "1.234.567,89", "-1.234,50", "1.234,50 \u20AC", "-1.234,50 \u20AC",
       "05.03.2026", "Donnerstag, 5. M\u00E4rz 2026", "M\u00E4rz 2026", "14:07:09",
       "Do, 5 M\u00E4r 26", "02:07 "},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.locale);
    // Created inside the loop, so it is destroyed before the next row sets its own locale.
    platform_test::ScopedLocale locale(c.locale);
    // The locale's format keeps two decimals, so .891 becomes .89.
    EXPECT_EQ(c.number, Number("1234567.891"));
    EXPECT_EQ(c.negative, Number("-1234.5"));
    EXPECT_EQ(c.currency, Currency("1234.5"));
    EXPECT_EQ(c.debt, Currency("-1234.5"));
    EXPECT_EQ(c.short_date, Date(0, nullptr, kMoment));
    EXPECT_EQ(c.short_date, Date(DATE_SHORTDATE, nullptr, kMoment));
    // kMoment holds 0, Sunday, as its day of the week, yet Thursday is expected: the weekday must
    // be computed from the date.
    EXPECT_EQ(c.long_date, Date(DATE_LONGDATE, nullptr, kMoment));
    EXPECT_EQ(c.year_month, Date(DATE_YEARMONTH, nullptr, kMoment));
    EXPECT_EQ(c.time, Time(0, nullptr, kMoment));
    EXPECT_EQ(c.picture_date, Date(0, "ddd',' d MMM yy", kMoment));
    // hh counts to 12 even where the locale uses 24 hours, so 14:07 gives 02:07. The German row
    // has no AM or PM text: tt adds nothing, but the space before it stays.
    EXPECT_EQ(c.picture_time, Time(0, "hh:mm tt", kMoment));
  }
}

TEST_F(LocaleFormatTest, ResultsAreWrittenInTheAnsiPage) {
  // Replaces the page chosen in SetUp. The euro sign is then the single byte 0x80 and the umlaut
  // 0xE4.
  ASSERT_TRUE(platform::WriteSetting("acp", "1252"));
  platform_test::ScopedLocale locale("de_DE.UTF-8");
  EXPECT_EQ("1.234,50 \x80", Currency("1234.5"));
  EXPECT_EQ("M\xE4rz", Date(0, "MMMM", kMoment));
}

TEST_F(LocaleFormatTest, AnotherLocaleByItsIdentifier) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  // An explicit identifier wins over the user's locale, which is English here.
  EXPECT_EQ("1.234,50", Number("1234.5", nullptr, 0x0407));
  EXPECT_EQ("1,234.50", Number("1234.5", nullptr, LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ("<fail 87>", Number("1", nullptr, 0x0436));  // a language without an installed locale
}

struct NumberCase {
  const char* value;
  UINT digits, leading_zero, grouping, negative_order;
  const char* expected;
};

TEST_F(LocaleFormatTest, CallerFormatsRoundGroupAndPlaceTheSign) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  // The separators differ from those of en_US, so a result built from the locale's format could
  // not match. In the carry row, the last 5 of 9.995 rounds up, both nines after the point turn to
  // 0, and the whole part grows to 10.
  const NumberCase cases[] = {
      {"1234567", 0, 1, 3, 1, "1'234'567"},
      {"1234567.5", 0, 1, 3, 1, "1'234'568"},  // rounding half away from zero
      {"-0.004", 2, 1, 3, 1, "0_00"},          // rounds to zero: no sign
      {"9.995", 2, 1, 3, 1, "10_00"},          // carry through every digit
      {".5", 1, 0, 3, 1, "_5"},                // no leading zero
      {"0.5", 1, 1, 3, 1, "0_5"},
      {"123456789", 0, 1, 32, 1, "12'34'56'789"},  // 3;2 grouping
      {"123456789", 0, 1, 30, 1, "123456'789"},    // one group only
      {"123456789", 0, 1, 0, 1, "123456789"},
      {"-12", 0, 1, 3, 0, "(12)"},
      {"-12", 0, 1, 3, 2, "- 12"},
      {"-12", 0, 1, 3, 3, "12-"},
      {"-12", 0, 1, 3, 4, "12 -"},
      {"1.25", 4, 1, 3, 1, "1_2500"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.value);
    // Arrays and not literals, because the format structure holds pointers to non-const char. They
    // must outlive the call that reads them.
    char decimal[] = "_", thousand[] = "'";
    NUMBERFMTA format = {c.digits, c.leading_zero, c.grouping, decimal, thousand, c.negative_order};
    EXPECT_EQ(c.expected, Number(c.value, &format));
  }
}

TEST_F(LocaleFormatTest, CurrencyOrders) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  char decimal[] = ".", thousand[] = ",", symbol[] = "EUR";
  // The two zeros are the negative and the positive order, which the loops below overwrite.
  CURRENCYFMTA format = {2, 1, 3, decimal, thousand, 0, 0, symbol};
  const char* positive[] = {"EUR1.50", "1.50EUR", "EUR 1.50", "1.50 EUR"};
  // The order is the index into the expected texts, so the arrays must stay in numeric order.
  for (UINT order = 0; order < 4; ++order) {
    format.PositiveOrder = order;
    EXPECT_EQ(positive[order], Currency("1.5", &format));
  }
  const char* negative[] = {"(EUR1.50)", "-EUR1.50",  "EUR-1.50",   "EUR1.50-",
                            "(1.50EUR)", "-1.50EUR",  "1.50-EUR",   "1.50EUR-",
                            "-1.50 EUR", "-EUR 1.50", "1.50 EUR-",  "EUR 1.50-",
                            "EUR -1.50", "1.50- EUR", "(EUR 1.50)", "(1.50 EUR)"};
  for (UINT order = 0; order < 16; ++order) {
    SCOPED_TRACE(order);
    format.NegativeOrder = order;
    EXPECT_EQ(negative[order], Currency("-1.5", &format));
  }
  // One past the last order: it is refused, not wrapped or replaced by a default.
  format.NegativeOrder = 16;
  EXPECT_EQ("<fail 87>", Currency("-1.5", &format));
}

TEST_F(LocaleFormatTest, SizeQueryAndErrors) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  EXPECT_EQ(9,
            GetNumberFormatA(LOCALE_USER_DEFAULT, 0, "1234.5", nullptr, nullptr, 0));  // 1,234.50
  // Exactly the eight characters of "1,234.50" without room for the NUL, so the call must fail and
  // not return unterminated text.
  char small[8];
  SetLastError(0);
  EXPECT_EQ(0, GetNumberFormatA(LOCALE_USER_DEFAULT, 0, "1234.5", nullptr, small, sizeof small));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // The accepted form is narrow: an optional minus, digits and at most one point. Spaces, a plus
  // sign and exponents are errors, so callers must clean their text first.
  for (const char* bad : {"", "-", "1.2.3", "12a", " 1", "+1", "1e5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ("<fail 87>", Number(bad));
  }
  char decimal[] = ".", thousand[] = ",";
  NUMBERFMTA format = {2, 1, 3, decimal, thousand, 1};
  // This flag is about the locale's own format, so it cannot be combined with one from the caller.
  EXPECT_EQ(0,
            GetNumberFormatA(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, "1", &format, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
  format.NumDigits = 10;
  EXPECT_EQ("<fail 87>", Number("1", &format));

  SYSTEMTIME bad_day = kMoment;
  bad_day.wMonth = 2;
  bad_day.wDay = 29;  // 2026 is not a leap year
  EXPECT_EQ("<fail 87>", Date(0, nullptr, bad_day));
  // The same day is valid in 2024, which shows that the year is part of the check.
  bad_day.wYear = 2024;
  EXPECT_EQ("02/29/2024", Date(0, nullptr, bad_day));
  EXPECT_EQ("<fail 1004>", Date(DATE_LONGDATE, "yyyy", kMoment));
  // Two formats at once are refused; neither takes precedence.
  EXPECT_EQ("<fail 1004>", Date(DATE_LONGDATE | DATE_SHORTDATE, nullptr, kMoment));
  SYSTEMTIME bad_time = kMoment;
  bad_time.wMinute = 60;
  EXPECT_EQ("<fail 87>", Time(0, nullptr, bad_time));
  // A null date means the current one, so only the size can be checked: ten characters such as
  // 03/05/2026 and the NUL.
  EXPECT_EQ(11, GetDateFormatA(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, nullptr, 0));  // today
}

struct PictureCase {
  const char* picture;
  const char* expected;
};

TEST_F(LocaleFormatTest, DatePictures) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  SYSTEMTIME early = {2009, 1, 0, 4, 0, 0, 0, 0};  // Sunday
  // The number of letters picks the form: d is 4, dd is 04, ddd is Sun and dddd is Sunday, while a
  // single y is the last digit of the year. Quotes enclose plain text, and a doubled quote stands
  // for one quote both inside and outside such text.
  const PictureCase cases[] = {
      {"d/M/y", "4/1/9"},
      {"dd/MM/yy", "04/01/09"},
      {"dddd ddd MMMM MMM yyyy", "Sunday Sun January Jan 2009"},
      {"'day' d 'of' MMMM", "day 4 of January"},
      {"d''M", "4'1"},
      {"'it''s' yyyy", "it's 2009"},
      {"g yyyy", "A.D. 2009"},
      {"[d] hh:mm", "[4] hh:mm"},  // time letters are text in a date picture
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.picture);
    EXPECT_EQ(c.expected, Date(0, c.picture, early));
  }
}

struct TimeCase {
  DWORD flags;
  const char* picture;
  const char* expected;
};

TEST_F(LocaleFormatTest, TimePicturesAndFlags) {
  platform_test::ScopedLocale locale("en_US.UTF-8");
  // Five minutes past midnight separates the clocks: h gives 12 and H gives 0.
  SYSTEMTIME morning = {2026, 3, 0, 5, 0, 5, 3, 0};
  // A removed part takes its separator along: without seconds "hh:mm:ss tt" gives "12:05 AM", and
  // without the marker "tt hh:mm" gives "12:05" with no leading space. TIME_FORCE24HOURFORMAT
  // makes hh count like HH.
  const TimeCase cases[] = {
      {0, "h:m:s t", "12:5:3 A"},
      {0, "HH:mm:ss tt", "00:05:03 AM"},
      {0, "'at' H 'hours'", "at 0 hours"},
      {TIME_NOSECONDS, "hh:mm:ss tt", "12:05 AM"},
      {TIME_NOMINUTESORSECONDS, "hh:mm:ss tt", "12 AM"},
      {TIME_NOTIMEMARKER, "hh:mm:ss tt", "12:05:03"},
      {TIME_NOTIMEMARKER, "tt hh:mm", "12:05"},
      {TIME_FORCE24HOURFORMAT, "hh:mm", "00:05"},
      {TIME_NOSECONDS, nullptr, "12:05 AM"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.picture ? c.picture : "(locale)");
    EXPECT_EQ(c.expected, Time(c.flags, c.picture, morning));
  }
}

TEST_F(LocaleFormatTest, WideFormsGiveUtf16) {
  platform_test::ScopedLocale locale("de_DE.UTF-8");
  WCHAR out[32];
  // Sizes are in UTF-16 units with the NUL: ten characters and 1. In UTF-8 the euro sign alone
  // would take three bytes.
  EXPECT_EQ(11, GetCurrencyFormatW(LOCALE_USER_DEFAULT, 0, u"1234.5", nullptr, out, 32));
  EXPECT_EQ(std::u16string(u"1.234,50 \u20AC"), out);
  EXPECT_EQ(5, GetDateFormatW(LOCALE_USER_DEFAULT, 0, &kMoment, u"MMMM", out, 32));
  EXPECT_EQ(std::u16string(u"M\u00E4rz"), out);
  // The flag also shortens the locale's own format, from 14:07:09 to 14:07.
  EXPECT_EQ(6, GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &kMoment, nullptr, out, 32));
  EXPECT_EQ(std::u16string(u"14:07"), out);
  EXPECT_EQ(9, GetNumberFormatW(LOCALE_USER_DEFAULT, 0, u"1234.5", nullptr, out, 32));
  EXPECT_EQ(std::u16string(u"1.234,50"), out);
}

}  // namespace
