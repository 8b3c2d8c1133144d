// Which launch and routing errors are worth retrying: a transient error puts a job back into its
// queue (or retries a routing), a permanent one ends it.
#pragma once

#include "platform/types.h"

namespace exec {

// True for the system's codes for too many open files (4), not enough memory (8, 14), disk full
// (39, 112), no more connections (71), no process slots (89), too many threads (155, 164), busy
// (170) and retry (1237), and the service's BATCH_ERR_SERVER_STOPPING and BATCH_ERR_QUEUE_CLOSED.
bool IsTransientError(DWORD code);

}  // namespace exec
