// The handlers that act on one job: delete (1; also by the server that routed the job here),
// abort (2), change (5), hold (7), release (8) and move (9). Each holds the job it found until it
// returns, so a job deleted meanwhile by another request or by its completion stays a valid
// object for it.
#include <memory>
#include <string>

#include "admin/submit_job.h"
#include "control/control_handlers.h"
#include "control_support.h"
#include "exec/job_launch.h"
#include "host/event_report.h"
#include "job/job_table.h"
#include "job/move_job.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "qclient/protocol.h"
#include "queue/job_limits.h"
#include "queue/queue_set.h"
#include "request/sections.h"
#include "security/access_control.h"

namespace control {

namespace {

constexpr DWORD kOwnerOrOperator = JOB_ACCESS_OWNER_TEST | JOB_ACCESS_OPERATOR_TEST;

// The first steps of a request on one job: its sections, the job of s[0], and, with `tests`, the
// access check with s[requester] (refused: BATCH_ERR_NOT_OWNER). Null with *status set.
std::shared_ptr<BatchJob> CheckedJob(DWORD code, const MessageBody& request, HANDLE pipe,
                                     DWORD requester, DWORD tests, DWORD* status) {
  *status = CheckSections(request, RequestSections(code));
  if (*status != 0) return nullptr;
  std::shared_ptr<BatchJob> job = FindJob(StringEntry(request, 0));
  if (!job) {
    *status = GetLastError();
    return nullptr;
  }
  if (tests && !JobAccess(*job, pipe, StringEntry(request, requester), tests)) {
    *status = BATCH_ERR_NOT_OWNER;
    return nullptr;
  }
  return job;
}

}  // namespace

DWORD DeleteJobRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = 0;
  std::shared_ptr<BatchJob> job = CheckedJob(REQUEST_DELETE_JOB, request, pipe, 2, 0, &status);
  if (!job) return status;
  // The owner, an operator, or the server whose routed submission made the job: it takes back a
  // job whose script could not follow the submission.
  std::string routed_by;
  if (!JobAccess(*job, pipe, StringEntry(request, 2), kOwnerOrOperator) &&
      !(admin::ReadRoutedBy(job->id(), &routed_by) && admin::IsSameRoutingClient(pipe, routed_by)))
    return BATCH_ERR_NOT_OWNER;
  // DeleteJob refuses a job that is running, exiting or routing in the same step that takes it out
  // of its queue: one that has just ended is still exiting while its thread completes it.
  if (!DeleteJob(job->id().c_str())) return GetLastError();
  ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE, kEventJobDeleted, nullptr, 0,
                  {job->id().c_str()}, nullptr);
  return 0;
}

DWORD AbortJobRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = 0;
  std::shared_ptr<BatchJob> job =
      CheckedJob(REQUEST_ABORT_JOB, request, pipe, 2, kOwnerOrOperator, &status);
  if (!job) return status;
  // A job that is not running is not the launch's to end; the answer is the same the launch
  // gives, without asking it.
  if (job->state() != JobRunning) return BATCH_ERR_JOB_NOT_RUNNING;
  if (!exec::TerminateJob(job.get(), request.numbers[0])) return GetLastError();
  return 0;
}

DWORD SetJobRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_SET_JOB))) return status;
  const DWORD level = request.numbers[0];
  if (DWORD status = CheckLevel(level)) return status;
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_SET_JOB, level))) return status;
  DWORD status = 0;
  std::shared_ptr<BatchJob> job =
      CheckedJob(REQUEST_SET_JOB, request, pipe, 2, kOwnerOrOperator, &status);
  if (!job) return status;
  std::shared_ptr<BatchQueue> queue = FindQueue(job->queue().c_str());
  // The values change in the registry together or not at all: a service that dies between two of
  // them leaves no change half made.
  platform::RegistryBatch batch;
  if (level == kJobLevelFull) {
    if (queue) {
      LONG priority = job->priority();
      if (DWORD refused =
              queue::ValidateJobLimits(*queue, &priority, request.numbers[2], job->size_limit()))
        return refused;
    }
    job->SetRunPriority(request.numbers[2]);
    job->SetRestartable(request.numbers[3]);
  }
  // The setters' results are ignored: an active job keeps its values and the request succeeds.
  job->SetJobName(StringEntry(request, 1));
  LONG priority = static_cast<LONG>(request.numbers[1]);
  if (priority == job::kQueueDefaultPriority && queue && queue->type() == QueueTypeBatch)
    priority = queue->default_priority();
  if (job->SetPriority(priority) && queue) {
    // Back in priority order in the list of its state.
    queue->LockLists();
    queue->MoveJobBetweenLists(job->id().c_str(), job->state(), job->state(), job->priority());
    queue->UnlockLists();
  }
  return static_cast<DWORD>(batch.Commit());
}

DWORD HoldJobRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = 0;
  std::shared_ptr<BatchJob> job = CheckedJob(REQUEST_HOLD_JOB, request, pipe, 1, 0, &status);
  if (!job) return status;
  const DWORD bits = request.numbers[0];
  const char* requester = StringEntry(request, 1);
  if ((bits & kJobHoldUser) && !JobAccess(*job, pipe, requester, JOB_ACCESS_OWNER_TEST))
    return BATCH_ERR_NOT_JOB_OWNER;
  if ((bits & kJobHoldOperator) && !IsOperator(pipe)) return BATCH_ERR_NOT_OPERATOR;
  if (!job->HoldJob(bits)) return GetLastError();
  return 0;
}

DWORD ReleaseJobRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = 0;
  std::shared_ptr<BatchJob> job = CheckedJob(REQUEST_RELEASE_JOB, request, pipe, 1, 0, &status);
  if (!job) return status;
  const DWORD bits = request.numbers[0];
  const char* requester = StringEntry(request, 1);
  DWORD allowed = 0, refused = 0;
  if (bits & kJobHoldUser) {
    if (JobAccess(*job, pipe, requester, JOB_ACCESS_OWNER_TEST) || IsOperator(pipe))
      allowed |= kJobHoldUser;
    else
      refused |= kJobHoldUser;
  }
  if (bits & kJobHoldOperator) {
    if (IsOperator(pipe))
      allowed |= kJobHoldOperator;
    else
      refused |= kJobHoldOperator;
  }
  const DWORD refusal = (refused & kJobHoldUser) ? BATCH_ERR_NOT_OWNER : BATCH_ERR_NOT_OPERATOR;
  if (refused != 0 && refused == bits) return refusal;
  // Bits outside 1 and 2 reach ReleaseJob as they are, which refuses them.
  if (!job->ReleaseJob(allowed | (bits & ~(kJobHoldUser | kJobHoldOperator))))
    return GetLastError();
  job::WakeJob(*job);
  return refused != 0 ? refusal : 0;
}

DWORD MoveJobRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = 0;
  std::shared_ptr<BatchJob> job =
      CheckedJob(REQUEST_MOVE_JOB, request, pipe, 2, kOwnerOrOperator, &status);
  if (!job) return status;
  return job::MoveJob(job, StringEntry(request, 1), pipe);
}

}  // namespace control
