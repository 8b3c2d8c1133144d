// The registered operations of the subsystems above the jobs (see job_hooks.h).
#include "job/job_hooks.h"

#include <atomic>

#include "platform/error.h"
#include "qclient/protocol.h"

namespace job {
namespace {

std::atomic<TerminateJobRoutine> g_terminate{nullptr};
std::atomic<sched::ActionRoutine> g_job_timer{nullptr};

}  // namespace

void SetTerminateJobRoutine(TerminateJobRoutine routine) { g_terminate.store(routine); }

BOOL TerminateJob(const char* job_id, DWORD restartable_mask) {
  // Not yet built: job launch registers the termination of running jobs.
  TerminateJobRoutine routine = g_terminate.load();
  if (!routine) return platform::Fail(BATCH_ERR_NOT_SUPPORTED);
  return routine(job_id, restartable_mask);
}

void SetJobTimerRoutine(sched::ActionRoutine routine) { g_job_timer.store(routine); }

// Not yet built: queue scheduling registers the job-timer routine.
sched::ActionRoutine JobTimerRoutine() { return g_job_timer.load(); }

}  // namespace job
