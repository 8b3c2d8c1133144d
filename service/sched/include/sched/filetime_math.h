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

// Milliseconds from now until `due`, rounded up; 0 when `due` is not later than now. A wait longer
// than 32 bits can hold gives 0xFFFFFFFE with *too_far set, so the caller waits that long and
// computes again.
DWORD MillisecondsUntil(const FILETIME& due, BOOL* too_far);

// time += duration, both in 100 ns units.
void AddFileTimeDuration(FILETIME* time, const FILETIME& duration);

// time += seconds.
void AddSecondsToFileTime(FILETIME* time, DWORD seconds);

}  // namespace sched
