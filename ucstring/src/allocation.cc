// The library's allocator and its test hook: a per-thread countdown after which allocations fail.
#include "allocation.h"

#include <cstdlib>

#include "ucstring/testing.h"

namespace ucstring_internal {
namespace {

// -1: never fail; otherwise the number of allocations that still succeed.
thread_local int allocations_before_failure = -1;

}  // namespace

void* AllocateBytes(size_t bytes) {
  if (allocations_before_failure == 0) throw GMemoryException();
  if (allocations_before_failure > 0) --allocations_before_failure;
  void* block = std::malloc(bytes ? bytes : 1);
  if (!block) throw GMemoryException();
  return block;
}

void FreeBytes(void* block) { std::free(block); }

}  // namespace ucstring_internal

namespace ucstring_testing {

void FailAllocationAfter(int successes) {
  ucstring_internal::allocations_before_failure = successes < 0 ? 0 : successes;
}

void ClearAllocationFailure() { ucstring_internal::allocations_before_failure = -1; }

}  // namespace ucstring_testing
