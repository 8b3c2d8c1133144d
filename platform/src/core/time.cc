// FILETIME and SYSTEMTIME conversions and the system clocks.
#include "platform/time.h"

#include <time.h>

#include <cstdint>

#include "platform/error.h"

namespace {

// Converts between FILETIME, a 64-bit count of 100 ns ticks since 1601, and calendar fields, and
// reads the system clocks. Calendar conversions pass through a day number counted from 1601-01-01,
// with the time of day handled as the remainder of a day. Local time is a tick count shifted by
// the zone's offset at the instant concerned, so GetLocalTime chains the clock, the shift and the
// calendar split. The tick counters use the monotonic clock instead and share nothing with the
// calendar code.
constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr uint64_t kTicksPerMillisecond = 10'000;
constexpr uint64_t kTicksPerDay = kTicksPerSecond * 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134'774;
// Comes to 11,644,473,600 seconds, added to Unix time to get seconds since 1601 and subtracted to
// go back.
constexpr int64_t kUnixEpochSeconds = kDaysFrom1601To1970 * 86'400;

uint64_t Ticks(const FILETIME& time) {
  // The high half is widened before the shift; shifting it as a 32-bit value by 32 would be
  // undefined.
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void SetTicks(FILETIME* time, uint64_t ticks) {
  time->dwLowDateTime = static_cast<DWORD>(ticks);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, since it indexes the table directly.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1601-01-01 of a proleptic Gregorian date (civil-from-days arithmetic).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end, where it shifts no later month.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // The months from March on follow a 153-days-per-five-months pattern, which this integer formula
  // reproduces. For 1601-01-01 the year is 1600, the era 4 and the day of year 306, which ends as
  // day 0.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days_since_1970 = era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
  return days_since_1970 + kDaysFrom1601To1970;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days. Day
// 0 becomes z = 584694, era 4, day 306 of year 1600, then mp = 10, which maps back to January 1,
// 1601.
void CivilFromDays(int64_t days_since_1601, int* year, unsigned* month, unsigned* day) {
  int64_t z = days_since_1601 - kDaysFrom1601To1970 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days accumulated every 4, 100 and 400 years, so that
  // dividing by 365 does not run into the next year on the last days.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t y = static_cast<int64_t>(year_of_era) + era * 400;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  *day = day_of_year - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (*month <= 2));
}

uint64_t NowTicks() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec + kUnixEpochSeconds)) * kTicksPerSecond +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// Offset of local time from UTC, in seconds, at the UTC instant `unix_seconds`.
long LocalOffsetAt(int64_t unix_seconds) {
  time_t when = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // An instant that cannot be converted is treated as UTC. Offsets are positive east of Greenwich.
  if (!localtime_r(&when, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME file_time) {
  if (!st || !file_time) return platform::Fail(ERROR_INVALID_PARAMETER);
  // The month is checked before DaysInMonth uses it as an index. The year limits keep the day
  // number non-negative and the ticks below 2^63, the bound FileTimeToSystemTime accepts. The
  // weekday field is not read.
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  uint64_t days = static_cast<uint64_t>(DaysFromCivil(st->wYear, st->wMonth, st->wDay));
  uint64_t ticks = days * kTicksPerDay +
                   (static_cast<uint64_t>(st->wHour) * 3600 + st->wMinute * 60u + st->wSecond) *
                       kTicksPerSecond +
                   static_cast<uint64_t>(st->wMilliseconds) * kTicksPerMillisecond;
  SetTicks(file_time, ticks);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME st) {
  if (!file_time || !st) return platform::Fail(ERROR_INVALID_PARAMETER);
  uint64_t ticks = Ticks(*file_time);
  // Values with the top bit set are refused, which also keeps the year within a WORD.
  if (ticks >= 0x8000000000000000ull) return platform::Fail(ERROR_INVALID_PARAMETER);
  int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
  uint64_t in_day = ticks % kTicksPerDay;
  int year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  uint64_t seconds = in_day / kTicksPerSecond;
  st->wHour = static_cast<WORD>(seconds / 3600);
  st->wMinute = static_cast<WORD>(seconds / 60 % 60);
  st->wSecond = static_cast<WORD>(seconds % 60);
  // Ticks below a whole millisecond are dropped, so a round trip through SYSTEMTIME can lose up to
  // 9,999 ticks.
  st->wMilliseconds = static_cast<WORD>(in_day % kTicksPerSecond / kTicksPerMillisecond);
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME file_time) {
  if (file_time) SetTicks(file_time, NowTicks());
}

void GetSystemTime(LPSYSTEMTIME system_time) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, system_time);
}

void GetLocalTime(LPSYSTEMTIME local_time) {
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  FileTimeToLocalFileTime(&now, &local);
  FileTimeToSystemTime(&local, local_time);
}

BOOL FileTimeToLocalFileTime(const FILETIME* file_time, LPFILETIME local_file_time) {
  if (!file_time || !local_file_time) return platform::Fail(ERROR_INVALID_PARAMETER);
  uint64_t ticks = Ticks(*file_time);
  // Whole seconds suffice to look up the offset; the fraction survives because the shift is
  // applied to the full tick count.
  int64_t unix_seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds;
  int64_t local = static_cast<int64_t>(ticks) + static_cast<int64_t>(LocalOffsetAt(unix_seconds)) *
                                                    static_cast<int64_t>(kTicksPerSecond);
  // A zone west of Greenwich can push a time early in 1601 below zero, which FILETIME cannot hold.
  if (local < 0) return platform::Fail(ERROR_INVALID_PARAMETER);
  SetTicks(local_file_time, static_cast<uint64_t>(local));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local_file_time, LPFILETIME file_time) {
  if (!local_file_time || !file_time) return platform::Fail(ERROR_INVALID_PARAMETER);
  uint64_t ticks = Ticks(*local_file_time);
  int64_t local_seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds;
  // The offset is that of the instant the local time names: try the offset at the local value
  // read as UTC, then correct once with the offset at the result (covers changes of offset).
  long offset = LocalOffsetAt(local_seconds);
  // Take a zone that moves from +1 to +2 hours at 01:00 UTC. Local 01:30 that day first reads +2,
  // but the instant that gives, 23:30 UTC the day before, has +1, so the result is 00:30 UTC.
  long corrected = LocalOffsetAt(local_seconds - offset);
  if (corrected != offset) offset = corrected;
  int64_t utc = static_cast<int64_t>(ticks) -
                static_cast<int64_t>(offset) * static_cast<int64_t>(kTicksPerSecond);
  if (utc < 0) return platform::Fail(ERROR_INVALID_PARAMETER);
  SetTicks(file_time, static_cast<uint64_t>(utc));
  return TRUE;
}

// Both pointers must be valid. The halves are joined first so that the comparison is a single
// unsigned one; subtracting instead could overflow a LONG.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
  uint64_t a = Ticks(*first), b = Ticks(*second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

ULONGLONG GetTickCount64() {
  struct timespec now {};
  // The monotonic clock does not jump when the system date is set, so differences remain usable as
  // elapsed time.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000 +
         static_cast<ULONGLONG>(now.tv_nsec) / 1'000'000;
}

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; unsigned subtraction still
// gives correct intervals shorter than that.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
