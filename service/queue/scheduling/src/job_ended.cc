// The end-of-job routines: what becomes of a batch job when its thread has ended, and of a routed
// job when its routing thread has.
#include <cstdio>
#include <memory>

#include "exec/job_launch.h"
#include "exec/transient_error.h"
#include "host/event_report.h"
#include "host/queue_examination.h"
#include "job/batch_job.h"
#include "job/job_table.h"
#include "qclient/protocol.h"
#include "routine_gate.h"
#include "scheduling/queue_scheduling.h"
#include "scheduling_support.h"

namespace scheduling {
namespace {

constexpr UINT kRoutedJobRefusedText = 0x3C;
constexpr UINT kRoutedJobRetriesUsedUpText = 0x3D;

}  // namespace

DWORD BatchJobEnded(ULONG_PTR job_id) {
  InsideGate inside;
  std::string id = TakeText(job_id);
  if (!inside.entered()) return 0;
  std::shared_ptr<BatchJob> job = FindJob(id.c_str());
  if (!job) return 0;
  std::string queue = job->queue();
  DWORD state = job->state();
  DWORD status = job->exit_status();
  if (state == JobQueued && status == exec::kJobTerminatedExitCode) {
    // Ended by a termination and still restartable: back in its queue, started again next.
  } else if (status != 0) {
    // A failed launch, whether it left the job queued (transient) or exiting (permanent), is
    // retried later only when its error is transient and retries remain; it never goes straight
    // back to the next start.
    if (exec::IsTransientError(status) && job->CountRetry())
      RetryJobLater(*job, FALSE);
    else
      DeleteEndedJob(id);
  } else if (state == JobExiting) {
    DeleteEndedJob(id);
  }
  RequestQueueExamination(queue.c_str());
  return 0;
}

DWORD RoutedJobEnded(ULONG_PTR job_id) {
  InsideGate inside;
  std::string id = TakeText(job_id);
  if (!inside.entered()) return 0;
  std::shared_ptr<BatchJob> job = FindJob(id.c_str());
  if (!job) return 0;
  std::string queue = job->queue();
  DWORD status = job->exit_status();
  char decimal[16];
  std::snprintf(decimal, sizeof decimal, "%d", static_cast<int>(status));
  ReportJobEvent(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventRoutingEnded,
                 {id.c_str(), decimal});
  if (status == 0) {
    // Handed over: the job is the other server's now.
    RequestQueueExamination(queue.c_str());
    DeleteEndedJob(id);
    return 0;
  }
  if (status == kMovedToLocalQueue) {
    // Moved into a local queue, which has it now.
    RequestQueueExamination(queue.c_str());
    return 0;
  }
  DWORD cursor = job->routing_cursor();
  WORD index = LOWORD(cursor);
  WORD mark = HIWORD(cursor);
  if (exec::IsTransientError(status) || status == BATCH_ERR_NO_SUCH_QUEUE) mark = 1;
  if (index != 0) {
    // Destinations remain in this round: the next one is tried shortly.
    job->set_routing_cursor(MAKELONG(index, mark));
    RetryJobLater(*job, TRUE);
    return 0;
  }
  if (!mark) {
    MailFailure(*job, kRoutedJobRefusedText, status);
    ReportJobEvent(kDebugJobFailures, EVENTLOG_INFORMATION_TYPE, kEventRoutedJobRefused,
                   {id.c_str()});
    RequestQueueExamination(queue.c_str());
    DeleteEndedJob(id);
    return 0;
  }
  if (job->CountRetry()) {
    char count[16];
    std::snprintf(count, sizeof count, "%u", static_cast<unsigned>(job->retry_count()));
    ReportJobEvent(kDebugJobFailures, EVENTLOG_WARNING_TYPE, kEventRoutingRetriedLater,
                   {id.c_str(), count});
    RequestQueueExamination(queue.c_str());
    job->set_routing_cursor(0);
    RetryJobLater(*job, FALSE);
    return 0;
  }
  MailFailure(*job, kRoutedJobRetriesUsedUpText, status);
  ReportJobEvent(kDebugJobFailures, EVENTLOG_INFORMATION_TYPE, kEventRoutedJobRetriesUsedUp,
                 {id.c_str()});
  RequestQueueExamination(queue.c_str());
  DeleteEndedJob(id);
  return 0;
}

}  // namespace scheduling
