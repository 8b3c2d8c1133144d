// Fault injection for tests of GUserText's allocation failures: makes the library's own
// allocations fail on demand in the calling thread.
#pragma once

#include "ucstring/user_text.h"

namespace ucstring_testing {

// The next `successes` allocations of the library in this thread succeed and the one after fails
// (and so do all later ones) until ClearAllocationFailure. 0 fails the very next allocation.
UCSTRING_API void FailAllocationAfter(int successes);
UCSTRING_API void ClearAllocationFailure();

}  // namespace ucstring_testing
