// Private: where an allocation failure inside an entry point becomes the failure the entry point
// promises. The platform makes its objects with the standard allocator (std::make_shared,
// containers), which throws std::bad_alloc, and no exception may leave a Win32 call: each entry
// point that allocates runs its body through OrOutOfMemory.
#pragma once

#include <new>
#include <utility>

#include "platform/error.h"

namespace platform {

// Runs `body` and returns its result. When an allocation inside it throws std::bad_alloc, sets
// the last error to ERROR_NOT_ENOUGH_MEMORY and returns `failure` instead. The body must leave
// nothing half made when an allocation throws: allocate first, then publish (insert into a table,
// start a thread).
template <typename Result, typename Body>
Result OrOutOfMemory(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
  }
}

// The same for registry calls, whose result is the error code itself: they leave the last error
// alone.
template <typename Body>
LONG RegistryOrOutOfMemory(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace platform
