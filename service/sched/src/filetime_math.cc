// FILETIME arithmetic used by the timer list, the main loop and accounting.
#include "sched/filetime_math.h"

#include "platform/time.h"

namespace sched {

ULONGLONG ToTicks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FromTicks(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

FILETIME Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return now;
}

DWORD MillisecondsUntil(const FILETIME& due, BOOL* too_far) {
  ULONGLONG now = ToTicks(Now());
  ULONGLONG when = ToTicks(due);
  if (too_far) *too_far = FALSE;
  if (when <= now) return 0;
  ULONGLONG delta = when - now;
  ULONGLONG ms = delta / kTicksPerMillisecond + (delta % kTicksPerMillisecond ? 1 : 0);
  if (ms > 0xFFFFFFFFull) {
    if (too_far) *too_far = TRUE;
    return 0xFFFFFFFEu;
  }
  return static_cast<DWORD>(ms);
}

void AddFileTimeDuration(FILETIME* time, const FILETIME& duration) {
  *time = FromTicks(ToTicks(*time) + ToTicks(duration));
}

void AddSecondsToFileTime(FILETIME* time, DWORD seconds) {
  *time = FromTicks(ToTicks(*time) + static_cast<ULONGLONG>(seconds) * kTicksPerSecond);
}

}  // namespace sched
