// Time: FILETIME is 100-nanosecond intervals since 1601-01-01 UTC; SYSTEMTIME is its calendar form.
// Local time follows the C library's time zone rules (TZ), with the offset in force at the instant
// converted (so a summer date converts with summer time even in winter).
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

void GetSystemTime(LPSYSTEMTIME system_time);
void GetLocalTime(LPSYSTEMTIME local_time);
void GetSystemTimeAsFileTime(LPFILETIME file_time);

// Fails with ERROR_INVALID_PARAMETER for a date or time the calendar lacks (30 February, month 13,
// hour 24, ...) or a year outside 1601..30827. wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, LPFILETIME file_time);
// Fills every field, wDayOfWeek included. Fails for values at or above 0x8000000000000000.
BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time);
BOOL FileTimeToLocalFileTime(const FILETIME* file_time, LPFILETIME local_file_time);
BOOL LocalFileTimeToFileTime(const FILETIME* local_file_time, LPFILETIME file_time);

// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

// Milliseconds since an arbitrary start, from a monotonic clock; wraps after about 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

#pragma GCC visibility pop
