// PLACEHOLDER until routing lands: a routing queue's jobs stay queued (StartRouting tries nothing
// and leaves a last error of 0), and every destination is a local queue name.
#include "exec/routing.h"
#include "platform/error.h"

namespace exec {

HANDLE StartRouting(BatchJob*, const char*) {
  SetLastError(0);
  return nullptr;
}
bool LocalQueueOf(const std::string& destination, std::string* queue) {
  if (queue) *queue = destination;
  return true;
}

}  // namespace exec
