// Routing: a job of a routing queue is handed to a queue of another server, or moved into a local
// queue, by a routing thread of its own.
#pragma once

#include <string>

#include "platform/types.h"

class BatchJob;

namespace exec {

// Starts the routing thread of a queued job towards `destination` (state 1 becomes 6). The
// handle is the job's, as StartJob's. Null with the last error: ERROR_INVALID_PARAMETER without a
// destination, BATCH_ERR_JOB_ACTIVE when the job is not queued, ERROR_NOT_ENOUGH_MEMORY, else the
// system's error from the thread's creation; a last error of 0 means nothing was tried and the
// job stays queued as it was.
HANDLE StartRouting(BatchJob* job, const char* destination);

// The routing thread's routine: the owner mapped and logged on, then, as the owner, the job
// submitted to the other server's queue (0 once that server has it) or moved into the local
// queue (0x11000004, the job then belongs to that queue). A failed mapping gives
// BATCH_ERR_BAD_USER, a failed logon its error, a failed impersonation ERROR_ACCESS_DENIED (the
// routing never runs as the service for an owner who is not). The result becomes the job's exit
// status and sets its state: unchanged after a move, 5 after a hand-over, 4 (another attempt)
// while its routing cursor is set or for a transient error or BATCH_ERR_NO_SUCH_QUEUE, else 5.
DWORD RouteJob(BatchJob* job, const std::string& destination);

// The local queue a destination names (a plain queue name, \\<this computer>\queue, or
// queue@<this computer>), or false for a queue of another server (queue@host, \\host\queue). A
// host is this computer when it has at most 15 characters and equals the computer name, letters
// compared as upper case.
bool LocalQueueOf(const std::string& destination, std::string* queue);

}  // namespace exec
