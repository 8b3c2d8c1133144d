// How often a command that waits for a job asks the server: first after one second, then each
// pause half as long again as the one before, up to half a minute. Never more than once a second.
#pragma once

#include "platform/types.h"

namespace qjobs {

inline constexpr DWORD kFirstPauseMs = 1000;
inline constexpr DWORD kLongestPauseMs = 30000;

// The pause after one of `previous_ms` (0: the first pause).
DWORD NextPause(DWORD previous_ms);

}  // namespace qjobs
