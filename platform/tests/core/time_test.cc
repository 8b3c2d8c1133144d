/*
 * Checks conversions between calendar fields and 100-nanosecond tick counts, along with
 * comparison, clock reads and local time. Most conversion tests build a FILETIME, pass it through
 * the platform call and compare the 64-bit value or the fields that come back. The local-time
 * fixture changes the process-wide TZ variable, so it saves the old value before a test and puts
 * it back afterwards. The clock tests cannot expect exact values and check bounds instead.
 */
#include "platform/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/error.h"

namespace {

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
ULONGLONG Ticks(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// FILETIME holds its low half first, so 0x100000000 becomes {0, 1}. The narrowing cast keeps just
// the low 32 bits.
FILETIME FromTicks(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(Time, KnownInstantsConvertBothWays) {
  struct Case {
    SYSTEMTIME st;
    // Counted in units of 100 ns since 1601: 1970 lies 11644473600 seconds later, and times
    // 10000000 that is 116444736000000000.
    ULONGLONG ticks;
  } cases[] = {
      // {year, month, day of week, day, hour, minute, second, ms}
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},                             // the epoch, a Monday
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},         // Unix epoch, a Thursday
      {{2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ull},   // leap day, a Tuesday
      {{2026, 12, 2, 22, 23, 59, 59, 999}, 134424575999990000ull},  // a Tuesday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.st.wYear);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ(Ticks(ft), c.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
}

TEST(Time, DatesTheCalendarLacksAreRefused) {
  SYSTEMTIME bad[] = {
      {2023, 2, 0, 30, 0, 0, 0, 0},  // 30 February
      {2023, 2, 0, 29, 0, 0, 0, 0},  // 29 February of a common year
      {1900, 2, 0, 29, 0, 0, 0, 0},  // 1900 was not a leap year
      {2023, 13, 0, 1, 0, 0, 0, 0},   {2023, 0, 0, 1, 0, 0, 0, 0},   {2023, 4, 0, 31, 0, 0, 0, 0},
      {2023, 1, 0, 1, 24, 0, 0, 0},   {2023, 1, 0, 1, 0, 60, 0, 0},  {2023, 1, 0, 1, 0, 0, 60, 0},
      {2023, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : bad) {
    SCOPED_TRACE(testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " "
                                    << st.wHour << ":" << st.wMinute << ":" << st.wSecond);
    FILETIME ft{1, 1};
    // Cleared in each pass, so that an error left by the previous date cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The accepted counterpart to the refused 29 February dates: 2024 is a leap year.
  SYSTEMTIME leap{2024, 2, 0, 29, 0, 0, 0, 0};
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(Time, FileTimesWithTheTopBitSetAreRefused) {
  FILETIME ft = FromTicks(0x8000000000000000ull);
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
}

TEST(Time, CompareOrdersTimes) {
  // The low half of b is 0 and that of a is 5, so a comparison that looked at the low halves first
  // would order them wrongly.
  FILETIME a = FromTicks(5), b = FromTicks(0x100000000ull);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST(Time, SystemClockAgreesWithTheCLibrary) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG unix_seconds = Ticks(now) / 10000000ull - 11644473600ull;
  // Signed arithmetic is needed: time() is read later and may already be a second ahead, and an
  // unsigned -1 would wrap to a huge number.
  EXPECT_LE(static_cast<long long>(unix_seconds) - static_cast<long long>(time(nullptr)), 1);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
}

class LocalTime : public testing::Test {
 protected:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. tzset makes the C library take up the new zone.
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // Central Europe, rules inline
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Tells an unset TZ from one set to an empty string, which TearDown has to restore differently.
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTime, UsesTheOffsetInForceAtTheInstant) {
  struct Case {
    SYSTEMTIME utc;
    WORD local_hour;
  } cases[] = {
      {{2026, 1, 0, 15, 12, 0, 0, 0}, 13},  // winter: UTC+1
      {{2026, 7, 0, 15, 12, 0, 0, 0}, 14},  // summer: UTC+2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc.wMonth);
    FILETIME utc, local, back;
    ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME st;
    // This conversion applies no zone, so the hour it yields is the wall-clock hour already held
    // in local: 12:00 UTC in January reads 13.
    ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
    EXPECT_EQ(st.wHour, c.local_hour);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(Ticks(back), Ticks(utc));
  }
}

TEST(Time, TickCountMovesForward) {
  ULONGLONG first = GetTickCount64();
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  // The pause is 20 ms; one tick less is accepted to allow for rounding.
  EXPECT_GE(GetTickCount64() - first, 19u);
  // The 32-bit count is the low half of the 64-bit one: read between two 64-bit reads, it lies
  // between their low halves, however much time passes between the calls.
  ULONGLONG before = GetTickCount64();
  DWORD low = GetTickCount();
  ULONGLONG after = GetTickCount64();
  // Subtracting in 32 bits survives a wrap: with a low half of 0xFFFFFFFF before and a count of 0
  // after it, the difference is 1.
  EXPECT_LE(static_cast<DWORD>(low - static_cast<DWORD>(before)), after - before);
}

}  // namespace
