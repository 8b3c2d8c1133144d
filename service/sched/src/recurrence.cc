// Recurrence rules: validity, the next occurrence by kind, and the time conversions around them.
#include "sched/recurrence.h"

#include <cstring>
#include <ctime>

#include "platform/time.h"
#include "sched/filetime_math.h"

namespace sched {
namespace {

// Finds when a recurring job is next due, working on local time in FILETIME ticks.
// MakeRecurrenceRule turns a UTC start into a local base; NextOccurrenceAfterAt picks a reference
// minute, lets Search find the first match from there on and stores it as the new base, so each
// call carries on from the last result; RecurrenceTimeToUtc converts back. Search steps by fixed
// ticks for hourly and daily rules, by days for weekly ones and by months for the rest.
// IsValidRecurrence is a separate check that the search does not call.
constexpr ULONGLONG kTicksPerMinute = 60 * kTicksPerSecond;
constexpr ULONGLONG kTicksPerHour = 60 * kTicksPerMinute;
constexpr ULONGLONG kTicksPerDay = 24 * kTicksPerHour;
// How far a search goes before it gives up (a bound on the loops, never reached by a sound rule).
constexpr int kMaxMonthsSearched = 12 * 400;
// A run of months without day D that ends the search: the eleventh miss in a row.
constexpr int kMaxSkippedMonths = 10;

// Which bytes count depends on the kind: d is a day of the month, a weekday mask or a kind of day,
// and in yearly rules y is a month, 1 to 12.
struct Parameter {
  DWORD n, m, d, y;
};

// Unpacks from the low byte up: 0x0C190000 gives n 0, m 0, d 25 and y 12, which as a yearly date
// means December 25.
Parameter Split(DWORD word) {
  return {word & 0xFF, word >> 8 & 0xFF, word >> 16 & 0xFF, word >> 24 & 0xFF};
}

bool IsSingleWeekday(DWORD day_kind) {
  return day_kind && day_kind <= 64 && (day_kind & (day_kind - 1)) == 0;
}

WORD WeekdayIndex(DWORD bit) {
  WORD index = 0;
  while (bit > 1) bit >>= 1, ++index;
  return index;
}

// The ticks of a local date and time; false when the calendar lacks it.
bool ToTicks(const SYSTEMTIME& time, ULONGLONG* ticks) {
  FILETIME file{};
  if (!SystemTimeToFileTime(&time, &file)) return false;
  *ticks = sched::ToTicks(file);
  return true;
}

SYSTEMTIME FromTicks(ULONGLONG ticks) {
  FILETIME file = sched::FromTicks(ticks);
  SYSTEMTIME time{};
  FileTimeToSystemTime(&file, &time);
  return time;
}

// Going through ticks lets month and year ends carry over and fills in wDayOfWeek. A negative
// count works because the unsigned sum wraps round to the smaller value.
SYSTEMTIME AddDays(const SYSTEMTIME& date, LONGLONG days) {
  ULONGLONG ticks = 0;
  ToTicks(date, &ticks);
  return FromTicks(ticks + static_cast<ULONGLONG>(days * static_cast<LONGLONG>(kTicksPerDay)));
}

// The base's date with another year, month and day, its time of day kept.
SYSTEMTIME WithDate(const SYSTEMTIME& base, WORD year, WORD month, WORD day) {
  SYSTEMTIME time = base;
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  return time;
}

WORD WeekdayOf(WORD year, WORD month, WORD day) {
  SYSTEMTIME date{};
  date.wYear = year, date.wMonth = month, date.wDay = day;
  ULONGLONG ticks = 0;
  if (!ToTicks(date, &ticks)) return 0;
  return FromTicks(ticks).wDayOfWeek;
}

// Every N units from the base: the first not earlier than the reference.
bool EveryStep(ULONGLONG base, ULONGLONG reference, ULONGLONG step, ULONGLONG* found) {
  if (step == 0) return false;
  // Rounds up to whole steps: from 10:00 with a step of 3 hours and a reference of 14:20, k is 2
  // and the result 16:00. A reference on a step gives that step itself.
  ULONGLONG k = reference > base ? (reference - base + step - 1) / step : 0;
  *found = base + k * step;
  return true;
}

bool Weekly(const SYSTEMTIME& base, ULONGLONG base_ticks, ULONGLONG reference, DWORD n, DWORD mask,
            ULONGLONG* found) {
  if (mask == 0 || n == 0) return false;
  // Weeks are counted from the Sunday of the base's week; only every N-th is used.
  ULONGLONG week_start = base_ticks - ULONGLONG{base.wDayOfWeek} * kTicksPerDay;
  ULONGLONG cycle = 7 * ULONGLONG{n} * kTicksPerDay;
  ULONGLONG day = base_ticks;
  // Whole cycles are jumped in one go, which keeps the phase. With n 2, a base of Tuesday
  // 2026-03-10 and a reference of June 2, the 86 days from Sunday March 8 hold 6 cycles, so the
  // walk starts on Sunday May 31.
  if (reference > week_start + cycle) {
    ULONGLONG skipped = (reference - week_start) / cycle;
    ULONGLONG start = week_start + skipped * cycle;  // a Sunday at the base's time of day
    if (start > day) day = start;
  }
  // The walk visits used weeks only, so 21 steps are enough to pass the reference's week and reach
  // a marked day in the next used one.
  for (int steps = 0; steps < 7 * 3; ++steps) {
    SYSTEMTIME date = FromTicks(day);
    if ((mask >> date.wDayOfWeek & 1) && day >= reference) {
      *found = day;
      return true;
    }
    day += kTicksPerDay;
    // The step above went from Saturday to Sunday; with n 2 another 7 days are added, so Saturday
    // March 14 is followed by Sunday March 22.
    if (date.wDayOfWeek == 6) day += (ULONGLONG{n} - 1) * 7 * kTicksPerDay;
  }
  return false;
}

// The day of the n-th (or last) day of `day_kind` in a month.
WORD NthDay(WORD year, WORD month, DWORD n, DWORD day_kind) {
  WORD last = DaysInMonth(month, year);
  SYSTEMTIME first{}, last_date{};
  first.wYear = last_date.wYear = year;
  first.wMonth = last_date.wMonth = month;
  first.wDay = 1;
  last_date.wDay = last;
  WORD first_weekday = WeekdayOf(year, month, 1);
  WORD last_weekday = WeekdayOf(year, month, last);
  if (day_kind == kAnyDay) return static_cast<WORD>(n == kLastOrdinal ? last : n);
  if (IsSingleWeekday(day_kind)) {
    WORD w = WeekdayIndex(day_kind);
    if (n == kLastOrdinal) return last_weekday == w ? last : PreviousWeekday(last_date, w).wDay;
    WORD day = first_weekday == w ? 1 : NextWeekday(first, w).wDay;
    return static_cast<WORD>(day + (n - 1) * 7);
  }
  if (day_kind == kWorkingDay) {
    if (n == kLastOrdinal) {
      if (last_weekday == 6) return static_cast<WORD>(last - 1);
      if (last_weekday == 0) return static_cast<WORD>(last - 2);
      return last;
    }
    // When the month opens on a weekend, the n-th working day falls on weekday n of the week that
    // follows: with the 1st a Saturday, n 2 is Tuesday the 4th.
    if (first_weekday == 0 || first_weekday == 6)
      return NextWeekday(first, static_cast<WORD>(n)).wDay;
    WORD day = static_cast<WORD>(1 + (n - 1));
    // The count has run into a Saturday, so the weekend's two days are added: with the 1st a
    // Thursday (4) and n 3, the sum is 7 and day 3 becomes Monday the 5th.
    if (n + first_weekday >= 7) day = static_cast<WORD>(day + 2);
    return day;
  }
  // Weekend days.
  if (n == kLastOrdinal) {
    if (last_weekday == 0 || last_weekday == 6) return last;
    return PreviousWeekday(last_date, 0).wDay;
  }
  static const WORD kFromSunday[4] = {1, 7, 8, 14};
  static const WORD kFromSaturday[4] = {1, 2, 8, 9};
  if (first_weekday == 0) return kFromSunday[n - 1];
  if (first_weekday == 6) return kFromSaturday[n - 1];
  // In any other month the first weekend day is a Saturday: if that is the 5th, the offsets 0, 1,
  // 7 and 8 give 5, 6, 12 and 13.
  WORD saturday = NextWeekday(first, 6).wDay;
  static const WORD kAfterSaturday[4] = {0, 1, 7, 8};
  return static_cast<WORD>(saturday + kAfterSaturday[n - 1]);
}

// Months from (year, month) on, every `interval`, until a candidate reaches the reference.
template <typename Candidate>
bool ByMonth(WORD year, WORD month, DWORD interval, ULONGLONG reference, Candidate candidate,
             ULONGLONG* found) {
  if (interval == 0) return false;
  // Months wholly before the reference's month are passed over in one step.
  SYSTEMTIME ref = FromTicks(reference);
  int behind = (ref.wYear * 12 + ref.wMonth) - (year * 12 + month);
  if (behind > static_cast<int>(interval)) {
    // The jump is a multiple of the interval, to stay in phase with the base, and stops short of
    // the reference's month: 10 months behind at interval 3 gives 9 / 3 * 3 = 9.
    int jump = (behind - 1) / static_cast<int>(interval) * static_cast<int>(interval);
    AddMonths(&year, &month, jump);
  }
  int misses = 0;
  for (int i = 0; i < kMaxMonthsSearched; ++i) {
    ULONGLONG ticks = 0;
    int result = candidate(year, month, &ticks);  // 1 a time, 0 the month has none, -1 no more
    if (result < 0) return false;
    if (result == 0) {
      // A yearly February 29 misses at most seven times running, as from 2097 to 2103, and stays
      // within the limit; day 31 every 12 months from April misses each time and ends here.
      if (++misses > kMaxSkippedMonths) return false;
    } else {
      misses = 0;
      if (ticks >= reference) {
        *found = ticks;
        return true;
      }
    }
    AddMonths(&year, &month, static_cast<int>(interval));
  }
  return false;
}

bool Search(const RecurrenceRule& rule, ULONGLONG reference, ULONGLONG* found) {
  SYSTEMTIME base{};
  if (!FileTimeToSystemTime(&rule.base, &base)) return false;
  ULONGLONG base_ticks = sched::ToTicks(rule.base);
  Parameter p = Split(rule.parameter);
  switch (rule.kind) {
    case kRecurHourly:
      return EveryStep(base_ticks, reference, ULONGLONG{p.n} * kTicksPerHour, found);
    case kRecurDaily:
      return EveryStep(base_ticks, reference, ULONGLONG{p.n} * kTicksPerDay, found);
    case kRecurWeekly:
      return Weekly(base, base_ticks, reference, p.n, p.d, found);
    case kRecurMonthlyOnDate:
    case kRecurYearlyOnDate: {
      bool yearly = rule.kind == kRecurYearlyOnDate;
      WORD day = static_cast<WORD>(p.d);
      auto candidate = [&](WORD year, WORD month, ULONGLONG* ticks) {
        if (ToTicks(WithDate(base, year, month, day), ticks)) return 1;
        // Only day 29 to 31 may be missing from a month: then the month is skipped.
        if (day < 29 || (day < 31 && month != 2)) return -1;
        return 0;
      };
      // A yearly rule is a monthly one with an interval of 12 that starts in month y of the base's
      // year; a date there before the reference is passed over.
      return ByMonth(base.wYear, yearly ? static_cast<WORD>(p.y) : base.wMonth, yearly ? 12 : p.m,
                     reference, candidate, found);
    }
    case kRecurMonthlyNthDay:
    case kRecurYearlyNthDay: {
      bool yearly = rule.kind == kRecurYearlyNthDay;
      if (p.n < 1 || p.n > kLastOrdinal) return false;
      if (!(IsSingleWeekday(p.d) || p.d == kWorkingDay || p.d == kWeekendDay || p.d == kAnyDay))
        return false;
      auto candidate = [&](WORD year, WORD month, ULONGLONG* ticks) {
        WORD day = NthDay(year, month, p.n, p.d);
        return ToTicks(WithDate(base, year, month, day), ticks) ? 1 : -1;
      };
      return ByMonth(base.wYear, yearly ? static_cast<WORD>(p.y) : base.wMonth, yearly ? 12 : p.m,
                     reference, candidate, found);
    }
    default:
      return false;
  }
}

}  // namespace

// Returns 0 for a good rule. Bytes the kind does not use are not looked at, nor are flag bits
// outside the mask, so an hourly rule with 200 in d passes.
DWORD IsValidRecurrence(DWORD flags, DWORD recurrence) {
  DWORD kind = flags & kRecurrenceMask;
  Parameter p = Split(recurrence);
  bool ok = false;
  switch (kind) {
    case kRecurHourly:
    case kRecurDaily:
      ok = p.n >= 1 && p.n <= 99;
      break;
    case kRecurWeekly:
      ok = p.n >= 1 && p.n <= 99 && p.d >= 1 && p.d <= 127;
      break;
    case kRecurMonthlyOnDate:
      ok = p.m >= 1 && p.m <= 99 && p.d >= 1 && p.d <= 31;
      break;
    case kRecurYearlyOnDate:
      // February counts 29 days: a yearly date of February 29 is valid.
      ok = p.y >= 1 && p.y <= 12 && p.d >= 1 && p.d <= DaysInMonth(static_cast<WORD>(p.y), 2000);
      break;
    case kRecurMonthlyNthDay:
    case kRecurYearlyNthDay:
      ok = p.n >= 1 && p.n <= kLastOrdinal &&
           (IsSingleWeekday(p.d) || p.d == kWorkingDay || p.d == kWeekendDay || p.d == kAnyDay) &&
           (kind == kRecurMonthlyNthDay ? (p.m >= 1 && p.m <= 99) : (p.y >= 1 && p.y <= 12));
      break;
    default:
      break;
  }
  return ok ? 0 : kBadRecurrence;
}

RecurrenceRule MakeRecurrenceRule(const FILETIME& utc, DWORD flags, DWORD recurrence) {
  RecurrenceRule rule;
  if (!FileTimeToLocalFileTime(&utc, &rule.base)) rule.base = FILETIME{};
  rule.kind = flags & kRecurrenceMask;
  rule.parameter = recurrence;
  return rule;
}

BOOL NextOccurrenceAfter(RecurrenceRule* rule, BOOL after) {
  SYSTEMTIME present{};
  GetLocalTime(&present);
  return NextOccurrenceAfterAt(rule, after, present);
}

BOOL NextOccurrenceAfterAt(RecurrenceRule* rule, BOOL after, const SYSTEMTIME& present_local) {
  if (!rule) return FALSE;
  SYSTEMTIME minute = present_local;
  minute.wSecond = 0;
  minute.wMilliseconds = 0;
  ULONGLONG reference = 0;
  ULONGLONG found = 0;
  bool ok = ToTicks(minute, &reference);
  if (ok) {
    // This leaves out the current minute: at 16:00 sharp, a 3-hour rule based on 16:00 gives
    // 19:00, and without it 16:00 again.
    if (after) reference += kTicksPerMinute;
    ULONGLONG base = sched::ToTicks(rule->base);
    if (base > reference) reference = base;
    ok = Search(*rule, reference, &found);
  }
  if (!ok) {
    rule->base = FILETIME{};
    return FALSE;
  }
  found -= found % kTicksPerMinute;  // seconds and milliseconds cleared
  rule->base = sched::FromTicks(found);
  return TRUE;
}

BOOL RecurrenceTimeToUtc(const RecurrenceRule& rule, FILETIME* utc) {
  if (!utc) return FALSE;
  return LocalFileTimeToFileTime(&rule.base, utc) ? TRUE : FALSE;
}

// size is the buffer's capacity on entry and the length without the terminator on return. strftime
// gives 0 both when the text does not fit and when it is empty, so either counts as failure.
BOOL FormatFileTime(const FILETIME& time, const char* format, char* buffer, DWORD* size) {
  if (!format || !buffer || !size || *size == 0) return FALSE;
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&time, &st)) {
    buffer[0] = '\0';
    *size = 0;
    return FALSE;
  }
  struct tm broken {};
  broken.tm_sec = st.wSecond;
  broken.tm_min = st.wMinute;
  broken.tm_hour = st.wHour;
  broken.tm_mday = st.wDay;
  broken.tm_mon = st.wMonth - 1;
  broken.tm_year = st.wYear - 1900;
  broken.tm_wday = st.wDayOfWeek;
  broken.tm_yday = -1;
  broken.tm_isdst = -1;
  size_t length = std::strftime(buffer, *size, format, &broken);
  if (length == 0) buffer[0] = '\0';
  *size = static_cast<DWORD>(length);
  return length ? TRUE : FALSE;
}

WORD DaysInMonth(WORD month, WORD year) {
  static const WORD kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Counts months from year 0 with January as 0, so the division carries the years: 2026-11 plus 14
// is 24336, which gives 2028 and remainder 0, January.
void AddMonths(WORD* year, WORD* month, int n) {
  int total = *year * 12 + (*month - 1) + n;
  *year = static_cast<WORD>(total / 12);
  *month = static_cast<WORD>(total % 12 + 1);
}

// Starts on the day after, so a date already on that weekday gives the one a week later. index
// must be 0 to 6: no day matches another value, and the loop would not end.
SYSTEMTIME NextWeekday(const SYSTEMTIME& date, WORD index) {
  SYSTEMTIME day = AddDays(date, 1);
  while (day.wDayOfWeek != index) day = AddDays(day, 1);
  return day;
}

SYSTEMTIME PreviousWeekday(const SYSTEMTIME& date, WORD index) {
  SYSTEMTIME day = AddDays(date, -1);
  while (day.wDayOfWeek != index) day = AddDays(day, -1);
  return day;
}

}  // namespace sched
