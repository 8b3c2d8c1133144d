// PLACEHOLDER until routing lands: a routing queue's jobs stay queued (StartRouting tries nothing
// and leaves a last error of 0).
#include "exec/routing.h"
#include "platform/error.h"

namespace exec {

HANDLE StartRouting(BatchJob*, const char*) {
  SetLastError(0);
  return nullptr;
}

}  // namespace exec
