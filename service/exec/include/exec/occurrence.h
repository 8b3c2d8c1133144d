// The occurrences of a recurring job: instead of running itself, a recurring job that is due
// starts a copy of itself as a new job (<seq>_<n>.<host>) and is rescheduled for its next time.
#pragma once

#include "platform/types.h"

class BatchJob;

namespace exec {

// Starts the next occurrence of a queued recurring job and reschedules the job. FALSE with the
// last error: BATCH_ERR_SERVER_STOPPING while the server stops, none for a job without recurrence
// bits, BATCH_ERR_JOB_HELD with holds, BATCH_ERR_JOB_ACTIVE when not queued or started and not
// restartable, BATCH_ERR_BAD_SCRIPT without a script, BATCH_ERR_NO_SUCH_QUEUE without its queue,
// else the error of creating the occurrence. Every failure once the job was set running also
// clears its Started, sets its ExitStatus to the error and its state by IsTransientError (queued
// or exiting). When the job's rule gives no later time, the occurrence still starts (TRUE) and the
// job is held (operator hold) with ExitStatus BATCH_ERR_BAD_RECURRENCE. Runs on the scheduler's
// thread.
BOOL StartOccurrence(BatchJob* job);

}  // namespace exec
