// FILETIME arithmetic used by the timer list, the main loop and accounting.
#include "sched/filetime_math.h"

#include "platform/time.h"

namespace sched {
namespace {

constexpr ULONGLONG kInfiniteWait = 0xFFFFFFFFull;  // INFINITE to the waits

}  // namespace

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
  return MillisecondsBetween(Now(), due, too_far);
}

DWORD MillisecondsBetween(const FILETIME& now, const FILETIME& due, BOOL* too_far) {
  ULONGLONG from = ToTicks(now);
  ULONGLONG when = ToTicks(due);
  if (too_far) *too_far = FALSE;
  if (when <= from) return 0;
  ULONGLONG delta = when - from;
  ULONGLONG ms = delta / kTicksPerMillisecond + (delta % kTicksPerMillisecond ? 1 : 0);
  // 0xFFFFFFFF itself would be a wait without end.
  if (ms >= kInfiniteWait) {
    if (too_far) *too_far = TRUE;
    return kInfiniteWait - 1;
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
