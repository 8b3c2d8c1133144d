// Operations of the subsystems above the jobs that the job table and the start-up and shutdown
// call: they register here at start-up (the link graph points down, so the jobs cannot call them
// directly). Until one is registered its call does nothing.
#pragma once

#include "platform/types.h"
#include "sched/timer_list.h"

namespace job {

// Ends a running or routing job (job launch); the job's restartable setting is ANDed with
// `restartable_mask`. FALSE with BATCH_ERR_NOT_SUPPORTED while none is registered.
using TerminateJobRoutine = BOOL (*)(const char* job_id, DWORD restartable_mask);
void SetTerminateJobRoutine(TerminateJobRoutine routine);
BOOL TerminateJob(const char* job_id, DWORD restartable_mask);

// The timer routine of a job waiting for its start time or next occurrence (queue scheduling);
// its context is a text context (sched::MakeTextContext) with the job's id. Null while none is
// registered: LoadJobs then puts no timer on the list.
void SetJobTimerRoutine(sched::ActionRoutine routine);
sched::ActionRoutine JobTimerRoutine();

}  // namespace job
