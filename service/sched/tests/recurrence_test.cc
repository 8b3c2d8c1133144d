// Recurrence: the next occurrence of every kind against fixed present times, the validity check,
// the calendar helpers, the conversions to and from local time and the strftime formatting.
#include "sched/recurrence.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "platform/time.h"
#include "sched/filetime_math.h"

namespace sched {
namespace {

// Checks the recurrence code without depending on the clock or the machine's zone: the present is
// passed in, and the one test of zone conversion sets TZ itself. At builds a calendar time, File
// packs it into a FILETIME and Text turns a result back into readable form, so expectations are
// plain strings. The first test runs a table of rules through NextOccurrenceAfterAt; the others
// take the validity check, the calendar helpers, the local and UTC round trip and the formatting
// in turn.
SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
  SYSTEMTIME time{};
  time.wYear = year, time.wMonth = month, time.wDay = day;
  time.wHour = hour, time.wMinute = minute, time.wSecond = second;
  return time;
}

// The expectation reports a date the calendar lacks, so a slip in a table row shows up here and
// not as an odd result.
FILETIME File(const SYSTEMTIME& time) {
  FILETIME file{};
  EXPECT_TRUE(SystemTimeToFileTime(&time, &file));
  return file;
}

// A failed search zeroes the base, and zero ticks read as none here, so a row can expect failure
// in the same field as a date.
std::string Text(const FILETIME& file) {
  if (ToTicks(file) == 0) return "none";
  SYSTEMTIME t{};
  FileTimeToSystemTime(&file, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return text;
}

struct Case {
  const char* what;
  DWORD kind;
  DWORD parameter;
  SYSTEMTIME base;
  SYSTEMTIME present;
  BOOL after;
  const char* expected;  // local time, or "none"
};

// The rows aim at the edges: midnight, month ends, leap years, weekends at either end of a month,
// and rules that never match. For day 31 every 12 months from April, the date is missing year
// after year and the search ends at the eleventh miss. For the first Monday of September, the base
// is October 2026, so September 7 of that year is passed over and 2027-09-06 is found.
TEST(NextOccurrence, EveryKindAgainstAFixedPresent) {
  // Bit 0 is Sunday, so bits 1 and 4 are Monday and Thursday, a mask of 18.
  const DWORD mon_thu = 1u << 1 | 1u << 4;
  const Case cases[] = {
      // Hourly is base + k * N hours.
      {"hourly 3, at 14:20", kRecurHourly, RecurrenceParameter(3, 0, 0, 0), At(2026, 3, 10, 10),
       At(2026, 3, 10, 14, 20), FALSE, "2026-03-10 16:00:00"},
      {"hourly 3, after at 16:00", kRecurHourly, RecurrenceParameter(3, 0, 0, 0),
       At(2026, 3, 10, 16), At(2026, 3, 10, 16), TRUE, "2026-03-10 19:00:00"},
      {"hourly across midnight", kRecurHourly, RecurrenceParameter(5, 0, 0, 0), At(2026, 3, 10, 22),
       At(2026, 3, 10, 23, 1), FALSE, "2026-03-11 03:00:00"},
      {"hourly 0", kRecurHourly, 0, At(2026, 3, 10, 10), At(2026, 3, 10, 14), FALSE, "none"},
      {"daily, seconds cleared", kRecurDaily, RecurrenceParameter(1, 0, 0, 0),
       At(2026, 3, 9, 10, 0, 30), At(2026, 3, 10, 9), FALSE, "2026-03-10 10:00:00"},
      {"daily 2 over February 29", kRecurDaily, RecurrenceParameter(2, 0, 0, 0), At(2028, 2, 27, 8),
       At(2028, 2, 28, 9), FALSE, "2028-02-29 08:00:00"},
      {"base later than the present", kRecurDaily, RecurrenceParameter(1, 0, 0, 0),
       At(2026, 5, 1, 7), At(2026, 3, 10, 9), FALSE, "2026-05-01 07:00:00"},
      // 2026-03-10 is a Tuesday.
      {"weekly Mon+Thu every 2, from Tuesday", kRecurWeekly, RecurrenceParameter(2, 0, mon_thu, 0),
       At(2026, 3, 10, 6), At(2026, 3, 10, 7), FALSE, "2026-03-12 06:00:00"},
      {"weekly, then the Monday two weeks on", kRecurWeekly, RecurrenceParameter(2, 0, mon_thu, 0),
       At(2026, 3, 12, 6), At(2026, 3, 12, 6), TRUE, "2026-03-23 06:00:00"},
      {"weekly, then that Thursday", kRecurWeekly, RecurrenceParameter(2, 0, mon_thu, 0),
       At(2026, 3, 23, 6), At(2026, 3, 23, 6), TRUE, "2026-03-26 06:00:00"},
      {"weekly, a present far on keeps the cycle", kRecurWeekly,
       RecurrenceParameter(2, 0, mon_thu, 0), At(2026, 3, 10, 6), At(2026, 6, 2, 7), FALSE,
       "2026-06-04 06:00:00"},
      {"weekly empty mask", kRecurWeekly, RecurrenceParameter(1, 0, 0, 0), At(2026, 3, 10),
       At(2026, 3, 10), FALSE, "none"},
      {"monthly 31: February skipped", kRecurMonthlyOnDate, RecurrenceParameter(0, 1, 31, 0),
       At(2026, 1, 31, 12), At(2026, 1, 31, 12), TRUE, "2026-03-31 12:00:00"},
      {"monthly 31: April skipped", kRecurMonthlyOnDate, RecurrenceParameter(0, 1, 31, 0),
       At(2026, 3, 31, 12), At(2026, 3, 31, 12), TRUE, "2026-05-31 12:00:00"},
      {"monthly 30 over February", kRecurMonthlyOnDate, RecurrenceParameter(0, 1, 30, 0),
       At(2026, 1, 30, 12), At(2026, 1, 30, 13), FALSE, "2026-03-30 12:00:00"},
      {"monthly 29 in a leap year", kRecurMonthlyOnDate, RecurrenceParameter(0, 1, 29, 0),
       At(2028, 1, 29), At(2028, 1, 29, 1), FALSE, "2028-02-29 00:00:00"},
      {"monthly 5 at midnight, a minute past", kRecurMonthlyOnDate, RecurrenceParameter(0, 1, 5, 0),
       At(2026, 3, 5), At(2026, 3, 5, 0, 1), TRUE, "2026-04-05 00:00:00"},
      {"monthly 31 every 12 from April: never", kRecurMonthlyOnDate,
       RecurrenceParameter(0, 12, 31, 0), At(2026, 4, 1), At(2026, 4, 1), FALSE, "none"},
      {"yearly February 29", kRecurYearlyOnDate, RecurrenceParameter(0, 0, 29, 2),
       At(2000, 2, 29, 9), At(2000, 2, 29, 9), TRUE, "2004-02-29 09:00:00"},
      {"yearly December 25", kRecurYearlyOnDate, RecurrenceParameter(0, 0, 25, 12),
       At(1996, 12, 25, 9), At(1996, 12, 25, 9), TRUE, "1997-12-25 09:00:00"},
      {"yearly February 29 from 2097: 2100 is no leap year", kRecurYearlyOnDate,
       RecurrenceParameter(0, 0, 29, 2), At(2097, 3, 1), At(2097, 3, 1), FALSE,
       "2104-02-29 00:00:00"},
      // August 2026 begins on a Saturday; September 2026 ends on a Wednesday.
      {"first working day, 1st a Saturday", kRecurMonthlyNthDay,
       RecurrenceParameter(1, 1, kWorkingDay, 0), At(2026, 8, 1, 8), At(2026, 8, 1, 7), FALSE,
       "2026-08-03 08:00:00"},
      {"second working day, 1st a Saturday", kRecurMonthlyNthDay,
       RecurrenceParameter(2, 1, kWorkingDay, 0), At(2026, 8, 1, 8), At(2026, 8, 1, 7), FALSE,
       "2026-08-04 08:00:00"},
      {"third working day, 1st a Thursday", kRecurMonthlyNthDay,
       RecurrenceParameter(3, 1, kWorkingDay, 0), At(2026, 10, 1, 8), At(2026, 10, 1, 7), FALSE,
       "2026-10-05 08:00:00"},
      {"last working day, month ends on Saturday", kRecurMonthlyNthDay,
       RecurrenceParameter(5, 1, kWorkingDay, 0), At(2026, 10, 1, 8), At(2026, 10, 1, 7), FALSE,
       "2026-10-30 08:00:00"},
      {"last weekend day, month ends on Wednesday", kRecurMonthlyNthDay,
       RecurrenceParameter(5, 1, kWeekendDay, 0), At(2026, 9, 1), At(2026, 9, 1), FALSE,
       "2026-09-27 00:00:00"},
      {"second weekend day, 1st a Sunday", kRecurMonthlyNthDay,
       RecurrenceParameter(2, 1, kWeekendDay, 0), At(2026, 2, 1), At(2026, 2, 1), FALSE,
       "2026-02-07 00:00:00"},
      {"fourth weekend day, 1st a Tuesday", kRecurMonthlyNthDay,
       RecurrenceParameter(4, 1, kWeekendDay, 0), At(2026, 9, 1), At(2026, 9, 1), FALSE,
       "2026-09-13 00:00:00"},
      {"last Friday, month ends on a Friday", kRecurMonthlyNthDay, RecurrenceParameter(5, 1, 32, 0),
       At(2026, 7, 1), At(2026, 7, 1), FALSE, "2026-07-31 00:00:00"},
      {"last Friday, month ends on a Monday", kRecurMonthlyNthDay, RecurrenceParameter(5, 1, 32, 0),
       At(2026, 8, 1), At(2026, 8, 1), FALSE, "2026-08-28 00:00:00"},
      {"second Tuesday, passed this month", kRecurMonthlyNthDay, RecurrenceParameter(2, 1, 4, 0),
       At(2026, 3, 1, 9), At(2026, 3, 20), FALSE, "2026-04-14 09:00:00"},
      {"last day of February, leap year", kRecurMonthlyNthDay,
       RecurrenceParameter(5, 1, kAnyDay, 0), At(2028, 2, 1), At(2028, 2, 1), FALSE,
       "2028-02-29 00:00:00"},
      {"yearly: first Monday of September", kRecurYearlyNthDay, RecurrenceParameter(1, 0, 2, 9),
       At(2026, 10, 1), At(2026, 10, 1), FALSE, "2027-09-06 00:00:00"},
      {"a kind outside the table", 0x080000, RecurrenceParameter(1, 1, 1, 1), At(2026, 1, 1),
       At(2026, 1, 1), FALSE, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecurrenceRule rule;
    // The base is packed as it stands, with no zone conversion, because a rule keeps local time;
    // the machine's zone has no say in these rows.
    rule.base = File(c.base);
    rule.kind = c.kind;
    rule.parameter = c.parameter;
    BOOL found = NextOccurrenceAfterAt(&rule, c.after, c.present);
    EXPECT_EQ(Text(rule.base), c.expected);
    EXPECT_EQ(found, std::string(c.expected) != "none");
  }
}

// The rows sit on the limits: day 31 passes for a monthly rule but not for April, and February 29
// passes while 30 does not. Day kind 3, Sunday and Monday, is refused, while 65, Sunday and
// Saturday, is accepted. The first row also shows that low flag bits and an unused byte of 200 do
// not matter.
TEST(IsValidRecurrence, RefusesWhatTheKindsDoNotAllow) {
  struct Check {
    const char* what;
    DWORD flags;
    DWORD parameter;
    DWORD expected;
  } checks[] = {
      {"hourly 1", kRecurHourly | 0x1, RecurrenceParameter(1, 0, 200, 0), 0},
      {"hourly 100", kRecurHourly, RecurrenceParameter(100, 0, 0, 0), kBadRecurrence},
      {"daily 99", kRecurDaily, RecurrenceParameter(99, 0, 0, 0), 0},
      {"monthly alone", 0x080000, RecurrenceParameter(1, 1, 1, 1), kBadRecurrence},
      {"monthly M 0", kRecurMonthlyOnDate, RecurrenceParameter(0, 0, 5, 0), kBadRecurrence},
      {"monthly D 32", kRecurMonthlyOnDate, RecurrenceParameter(0, 1, 32, 0), kBadRecurrence},
      {"monthly D 31", kRecurMonthlyOnDate, RecurrenceParameter(0, 1, 31, 0), 0},
      {"yearly Y 13", kRecurYearlyOnDate, RecurrenceParameter(0, 0, 1, 13), kBadRecurrence},
      {"yearly April 31", kRecurYearlyOnDate, RecurrenceParameter(0, 0, 31, 4), kBadRecurrence},
      {"yearly February 29", kRecurYearlyOnDate, RecurrenceParameter(0, 0, 29, 2), 0},
      {"yearly February 30", kRecurYearlyOnDate, RecurrenceParameter(0, 0, 30, 2), kBadRecurrence},
      {"weekly mask 0", kRecurWeekly, RecurrenceParameter(1, 0, 0, 0), kBadRecurrence},
      {"weekly mask 128", kRecurWeekly, RecurrenceParameter(1, 0, 128, 0), kBadRecurrence},
      {"n-th N 6", kRecurMonthlyNthDay, RecurrenceParameter(6, 1, 2, 0), kBadRecurrence},
      {"n-th kind 3", kRecurMonthlyNthDay, RecurrenceParameter(1, 1, 3, 0), kBadRecurrence},
      {"n-th kind 65", kRecurMonthlyNthDay, RecurrenceParameter(5, 1, 65, 0), 0},
      {"yearly n-th Y 0", kRecurYearlyNthDay, RecurrenceParameter(1, 0, 127, 0), kBadRecurrence},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsValidRecurrence(c.flags, c.parameter), c.expected);
  }
}

TEST(Calendar, MonthsAndWeekdays) {
  // 1900 divides by 100 but not by 400 and has no leap day; 2000 divides by 400 and has one.
  EXPECT_EQ(DaysInMonth(2, 1900), 28);
  EXPECT_EQ(DaysInMonth(2, 2000), 29);
  EXPECT_EQ(DaysInMonth(2, 2024), 29);
  EXPECT_EQ(DaysInMonth(4, 2026), 30);
  WORD year = 2026, month = 11;
  // 14 months from November 2026 cross two year ends: 2 to January 2027 and 12 more to January
  // 2028.
  AddMonths(&year, &month, 14);
  EXPECT_EQ(year, 2028);
  EXPECT_EQ(month, 1);
  SYSTEMTIME tuesday = At(2026, 3, 10);
  FILETIME file = File(tuesday);
  // At leaves wDayOfWeek at 0; the round trip through a FILETIME sets it to 2, Tuesday.
  FileTimeToSystemTime(&file, &tuesday);
  EXPECT_EQ(NextWeekday(tuesday, 2).wDay, 17);  // a week on when it is that day already
  EXPECT_EQ(NextWeekday(tuesday, 4).wDay, 12);
  EXPECT_EQ(PreviousWeekday(tuesday, 2).wDay, 3);
  EXPECT_EQ(PreviousWeekday(tuesday, 0).wDay, 8);
}

// Local time in a fixed zone with summer time, whatever the machine's zone.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The pointer from getenv may not outlive setenv, so the old value is copied before TZ
    // changes.
    if (had_) old_ = old;
    // Winter time is one hour ahead of UTC, summer time two; the change comes on the last Sunday
    // of March, which in 2026 is the 29th, and back on the last Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    // had_ tells a TZ that was unset from one that was empty, so later tests find the variable
    // just as it was.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

// A daily rule is carried across the change to summer time: 10:00 local stays 10:00, while its UTC
// time moves from 09:00 to 08:00.
TEST_F(FixedZone, RulesWorkOnLocalTimeAndConvertBackWithTheOffsetOfTheirDate) {
  // 2026-03-28 09:00 UTC is 10:00 winter time; the next day is summer time.
  RecurrenceRule rule = MakeRecurrenceRule(File(At(2026, 3, 28, 9)), kRecurDaily | 0x5,
                                           RecurrenceParameter(1, 0, 0, 0));
  EXPECT_EQ(rule.kind, kRecurDaily);
  EXPECT_EQ(Text(rule.base), "2026-03-28 10:00:00");
  // The present equals the base, so it takes TRUE for the second argument to move on to the next
  // day.
  ASSERT_TRUE(NextOccurrenceAfterAt(&rule, TRUE, At(2026, 3, 28, 10)));
  EXPECT_EQ(Text(rule.base), "2026-03-29 10:00:00");  // the same local time of day
  FILETIME utc{};
  ASSERT_TRUE(RecurrenceTimeToUtc(rule, &utc));
  EXPECT_EQ(Text(utc), "2026-03-29 08:00:00");  // summer time: two hours ahead
  EXPECT_FALSE(RecurrenceTimeToUtc(rule, nullptr));
}

// Covers a text that fits and one that does not; the weekday name also shows that wDayOfWeek
// reaches tm_wday.
TEST(FormatFileTime, WritesWithStrftimeAndTellsTheLength) {
  FILETIME time = File(At(2026, 12, 24, 18, 5, 9));
  char buffer[64];
  DWORD size = sizeof buffer;
  ASSERT_TRUE(FormatFileTime(time, "%Y-%m-%d %H:%M:%S %a", buffer, &size));
  EXPECT_STREQ(buffer, "2026-12-24 18:05:09 Thu");
  // 19 characters of date and time, a space and 3 letters; the terminator is not counted.
  EXPECT_EQ(size, 23u);
  // The date needs 10 characters and a terminator, so 5 is too small: strftime returns 0 and
  // leaves the buffer's contents undefined, and FormatFileTime itself empties it.
  size = 5;
  EXPECT_FALSE(FormatFileTime(time, "%Y-%m-%d", buffer, &size));
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace sched
