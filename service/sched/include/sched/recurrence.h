// Recurrence of a job: the kinds and the parameter word of its Flags and Recurrence values, the
// check applied when a job is submitted, the search for the next matching time, the conversions
// between UTC and local time around it, and a time formatted with strftime. All recurrence
// arithmetic is on local wall-clock time (a local FILETIME), on the Gregorian calendar, with the
// base time's time of day kept. These functions keep no state: any thread may call them.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace sched {

// The recurrence bits of a job's Flags and the seven kinds they may form.
inline constexpr DWORD kRecurrenceMask = 0x7F0000u;
inline constexpr DWORD kRecurHourly = 0x010000u;
inline constexpr DWORD kRecurDaily = 0x020000u;
inline constexpr DWORD kRecurWeekly = 0x040000u;
inline constexpr DWORD kRecurMonthlyOnDate = 0x280000u;
inline constexpr DWORD kRecurYearlyOnDate = 0x300000u;
inline constexpr DWORD kRecurMonthlyNthDay = 0x480000u;
inline constexpr DWORD kRecurYearlyNthDay = 0x500000u;

// Kinds of day of the n-th kinds besides a single weekday bit: working day, weekend day, any day.
inline constexpr DWORD kWorkingDay = 0x3Eu;
inline constexpr DWORD kWeekendDay = 0x41u;
inline constexpr DWORD kAnyDay = 0x7Fu;
// The ordinal that means "the last".
inline constexpr DWORD kLastOrdinal = 5;

// The result IsValidRecurrence gives for an invalid recurrence (the wire's bad-recurrence code).
inline constexpr DWORD kBadRecurrence = 0x10000018u;

// The parameter word's four bytes: N (bits 0-7), M (8-15), D (16-23), Y (24-31).
inline constexpr DWORD RecurrenceParameter(DWORD n, DWORD m, DWORD d, DWORD y) {
  return (n & 0xFF) | (m & 0xFF) << 8 | (d & 0xFF) << 16 | (y & 0xFF) << 24;
}

// What the search works on: the base time (local), the kind (Flags & kRecurrenceMask) and the
// parameter word.
struct RecurrenceRule {
  FILETIME base{};
  DWORD kind = 0;
  DWORD parameter = 0;
};

// 0 when `flags` (its recurrence bits) and `recurrence` form a valid recurrence, else
// kBadRecurrence: a kind outside the seven; N outside 1..5 (n-th kinds) or 1..99 (hourly, daily,
// weekly); M outside 1..99 (monthly kinds); Y outside 1..12 (yearly kinds); D of 0 or above the
// days of month Y, February counting 29 (yearly on a date); D outside 1..31 (monthly on a date);
// a kind of day other than a weekday bit, 62, 65 or 127 (n-th kinds); a weekday mask of 0 or
// above 127 (weekly).
DWORD IsValidRecurrence(DWORD flags, DWORD recurrence);

// A rule from a job's UTC time (its start time, later its NextOccurrence) converted to local time
// (0 when that fails), with the recurrence bits of `flags` and the parameter word.
RecurrenceRule MakeRecurrenceRule(const FILETIME& utc, DWORD flags, DWORD recurrence);

// Finds the first time of the rule's kind that is not earlier than the reference: the later of the
// base time and the present local minute (seconds and milliseconds 0), plus one minute when
// `after` (an occurrence was just started). Found: the rule's base becomes it (seconds and
// milliseconds 0) and the result is TRUE; none: base 0 and FALSE.
BOOL NextOccurrenceAfter(RecurrenceRule* rule, BOOL after);
// The same with the present local time given (tests, and callers that fixed "now" already).
BOOL NextOccurrenceAfterAt(RecurrenceRule* rule, BOOL after, const SYSTEMTIME& present_local);

// The rule's base time converted back to UTC into *utc; FALSE when `utc` is null or the
// conversion fails.
BOOL RecurrenceTimeToUtc(const RecurrenceRule& rule, FILETIME* utc);

// Formats `time` (taken as it is, UTC or local) with the strftime `format` into `buffer` of *size
// bytes; *size becomes the length written. A result of length 0 (an empty format, or one that
// does not fit) leaves an empty string and gives FALSE.
BOOL FormatFileTime(const FILETIME& time, const char* format, char* buffer, DWORD* size);

// Calendar helpers: the days of `month` (1..12) of `year` by the Gregorian rule; month + n with
// the years carried so that the month stays 1..12; the first later date whose weekday is `index`
// (0 Sunday; 7 days on when the date has it already) and the last earlier one.
WORD DaysInMonth(WORD month, WORD year);
void AddMonths(WORD* year, WORD* month, int n);
SYSTEMTIME NextWeekday(const SYSTEMTIME& date, WORD index);
SYSTEMTIME PreviousWeekday(const SYSTEMTIME& date, WORD index);

}  // namespace sched
