// The steps of starting an occurrence of a recurring job (occurrence.cc runs them in order): what
// the occurrence takes over, the recurring job's next time, and a job's timer.
#pragma once

#include "platform/types.h"

class BatchJob;

namespace exec {

// Copies the recurring job's settings into the new occurrence (still arriving): owner, names,
// priorities, restartable, start time, holds, the script's name (in the occurrence's own spool
// directory), directories and standard files, shell, environment, texts, staging lists, mail
// names, the flags without the recurrence bits, the size limit, and recurrence 0. FALSE with the
// last error of the first setter that refused.
bool CopyIntoOccurrence(const BatchJob& recurring, BatchJob& occurrence);

// After an occurrence has started: the recurring job (running) is queued again for the next time
// its rule gives after its NextOccurrence, with StartTime and NextOccurrence set to it, Started 0,
// the end mail and its timer, and its queue asked to examine its jobs. A rule that gives no next
// time holds the job instead (operator hold, ExitStatus BATCH_ERR_BAD_RECURRENCE, no timer).
void RescheduleRecurringJob(BatchJob& job);

// Puts the job timer routine (when one is registered) on the timer list for `due` with the job's
// id, to run on a thread of its own.
void AddJobTimer(const BatchJob& job, ULONGLONG due);

}  // namespace exec
