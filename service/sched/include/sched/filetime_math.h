// Arithmetic on FILETIME values (unsigned 64-bit counts of 100 ns since 1601, UTC) for the
// scheduler.
#pragma once

#include "platform/types.h"

namespace sched {

inline constexpr ULONGLONG kTicksPerMillisecond = 10'000;
inline constexpr ULONGLONG kTicksPerSecond = 10'000'000;

ULONGLONG ToTicks(const FILETIME& time);
FILETIME FromTicks(ULONGLONG ticks);

// The present UTC time.
FILETIME Now();

// Milliseconds from now until `due`, rounded up; 0 when `due` is not later than now. A wait of
// 0xFFFFFFFF ms or more (0xFFFFFFFF is INFINITE to the waits) gives 0xFFFFFFFE with *too_far set,
// so the caller waits that long and computes again. The result is never INFINITE.
DWORD MillisecondsUntil(const FILETIME& due, BOOL* too_far);

// The same from `now` instead of the present time.
DWORD MillisecondsBetween(const FILETIME& now, const FILETIME& due, BOOL* too_far);

// time += duration, both in 100 ns units.
void AddFileTimeDuration(FILETIME* time, const FILETIME& duration);

// time += seconds.
void AddSecondsToFileTime(FILETIME* time, DWORD seconds);

}  // namespace sched
