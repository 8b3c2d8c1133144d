// The waiting commands' back-off.
#include "back_off.h"

namespace qjobs {

DWORD NextPause(DWORD previous_ms) {
  if (previous_ms < kFirstPauseMs) return kFirstPauseMs;
  DWORD next = previous_ms + previous_ms / 2;
  return next > kLongestPauseMs ? kLongestPauseMs : next;
}

}  // namespace qjobs
