// The job timer: a job's start or retry time has come; and RetryJobLater, which sets one.
#include <memory>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/queue_examination.h"
#include "job/batch_job.h"
#include "job/job_table.h"
#include "routine_gate.h"
#include "sched/filetime_math.h"
#include "sched/timer_list.h"
#include "scheduling/queue_scheduling.h"
#include "scheduling_support.h"

namespace scheduling {
namespace {

// Puts the job timer for `job` on the timer list at `due`, to run on a thread of its own.
void AddJobTimer(const BatchJob& job, ULONGLONG due) {
  BatchServer* server = TheServer();
  if (!server) return;
  ULONG_PTR context = sched::MakeTextContext(job.id().c_str());
  if (!context) return;
  if (!server->scheduler.timers().AddTimer(sched::FromTicks(due), JobTimerRoutine, context, TRUE))
    sched::FreeContext(context);
}

}  // namespace

DWORD JobTimerRoutine(ULONG_PTR job_id) {
  InsideGate inside;
  std::string id = TakeText(job_id);
  if (!inside.entered()) return 0;
  std::shared_ptr<BatchJob> job = FindJob(id.c_str());
  if (!job) return 0;
  job->SetRetryTime(0);
  // Setting the same start time works out a waiting or recurring job's state again; a held job
  // stays held, whatever its times.
  job->SetStartTime(job->start_time());
  DWORD state = job->state();
  if (state == JobQueued)
    RequestQueueExamination(job->queue().c_str());
  else if (state == JobWaiting || state == JobRecurring)
    AddJobTimer(*job, job->start_time());
  return 1;
}

void RetryJobLater(BatchJob& job, BOOL soon) {
  if (!soon)
    ReportJobEvent(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventJobRetriedLater,
                   {job.id().c_str()});
  FILETIME due = sched::Now();
  sched::AddSecondsToFileTime(&due, soon ? kNextDestinationSeconds : kRetryDelaySeconds);
  job.SetRetryTime(sched::ToTicks(due));
  AddJobTimer(job, sched::ToTicks(due));
}

}  // namespace scheduling
