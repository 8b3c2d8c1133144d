// What every fuzz target shares: a failed invariant aborts, and libFuzzer then keeps the input.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace fuzz
