// Moving a job from its queue into another, for the move request of a client and for the routing
// of jobs to a local queue (which moves without a client pipe), and what a job that may run again
// needs afterwards: its timer, or an examination of its queue.
#pragma once

#include <memory>

#include "job/batch_job.h"
#include "platform/types.h"

namespace job {

// Moves `job` into the queue named `target`. With a pipe the pipe's client needs the submit right
// on the target (CheckQueueAccess), without one the calling thread's impersonation token does
// (CheckQueueAccessAsThread); refused: BATCH_ERR_NO_SUBMIT_ACCESS. Also BATCH_ERR_NO_SUCH_QUEUE,
// BATCH_ERR_QUEUE_CLOSED (closed target), the target's limits' refusal
// (BATCH_ERR_RUN_PRIORITY_LIMIT), and with a pipe BATCH_ERR_JOB_ACTIVE for a job that is running,
// exiting or routing. A job whose queue is gone is left as it is (0). The removal from the source
// and the entry into the target are one step under both queues' list locks (taken in the order of
// their names); when the target refuses the job it goes back into the source, so a job is never
// in no queue. Into a batch queue the job takes the priority the target's limits give it (2000:
// the default priority) before it is entered, so a routed job does not pass those queued before
// it. Afterwards the job's state is worked out again and it gets its timer or an examination of
// the target. Returns 0 or the error.
DWORD MoveJob(const std::shared_ptr<BatchJob>& job, const char* target, HANDLE pipe);

// A job that may run again after a release or a move: a job waiting for its start or retry time,
// or for its next occurrence, gets a timer at that time with JobTimerRoutine on a new thread;
// any other job an examination of its queue. FALSE when neither could be asked for (no routine
// registered yet, or memory short).
BOOL WakeJob(const BatchJob& job);

}  // namespace job
