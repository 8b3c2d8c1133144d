// MoveJob: a job out of its queue and into another, with the checks on the target, one step under
// both list locks, and the job's state worked out again in its new queue; WakeJob.
#include "job/move_job.h"

#include <string>

#include "host/batch_server.h"
#include "host/queue_examination.h"
#include "job/job_hooks.h"
#include "platform/error.h"
#include "qclient/protocol.h"
#include "queue/job_limits.h"
#include "queue/name_key.h"
#include "queue/queue_set.h"
#include "sched/filetime_math.h"
#include "security/access_control.h"

namespace job {

namespace {

// The list locks of one or two queues, taken in the order of their names' keys so that two moves
// in opposite directions cannot wait for each other.
class BothLists {
 public:
  BothLists(BatchQueue& a, BatchQueue& b) {
    first_ = &a;
    second_ = &a == &b ? nullptr : &b;
    if (second_ && queue::NameKey(second_->name().c_str()) < queue::NameKey(a.name().c_str()))
      std::swap(first_, second_);
    first_->LockLists();
    if (second_) second_->LockLists();
  }
  ~BothLists() {
    if (second_) second_->UnlockLists();
    first_->UnlockLists();
  }
  BothLists(const BothLists&) = delete;
  BothLists& operator=(const BothLists&) = delete;

 private:
  BatchQueue* first_;
  BatchQueue* second_;
};

// The limits the batch queue gives the job: 0 with *priority the validated priority.
DWORD TargetLimits(const BatchQueue& target, const BatchJob& job, LONG* priority) {
  *priority = job.priority();
  return queue::ValidateJobLimits(target, priority, job.run_priority(), job.size_limit());
}

}  // namespace

BOOL WakeJob(const BatchJob& job) {
  DWORD state = job.state();
  if (state == JobWaiting || state == JobRecurring) {
    BatchServer* server = TheServer();
    sched::ActionRoutine routine = JobTimerRoutine();
    if (!server || !routine) return platform::Fail(BATCH_ERR_NOT_SUPPORTED);
    ULONGLONG due = job.start_time();
    if (job.retry_time() > due) due = job.retry_time();
    ULONG_PTR context = sched::MakeTextContext(job.id().c_str());
    if (!context) return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!server->scheduler.timers().AddTimer(sched::FromTicks(due), routine, context, TRUE)) {
      sched::FreeContext(context);
      return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return TRUE;
  }
  return RequestQueueExamination(job.queue().c_str());
}

DWORD MoveJob(const std::shared_ptr<BatchJob>& job, const char* target_name, HANDLE pipe) {
  if (!job) return BATCH_ERR_INVALID_ARGUMENT;
  std::shared_ptr<BatchQueue> target = FindQueue(target_name);
  if (!target) return GetLastError();
  BOOL allowed = pipe ? security::CheckQueueAccess(target->secured(), pipe)
                      : security::CheckQueueAccessAsThread(target->secured());
  if (!allowed) return BATCH_ERR_NO_SUBMIT_ACCESS;
  if (queue::Admission(target->state()) == queue::kAdmissionClosed) return BATCH_ERR_QUEUE_CLOSED;
  const bool batch = target->type() == QueueTypeBatch;
  LONG priority = job->priority();
  if (batch) {
    if (DWORD refused = TargetLimits(*target, *job, &priority)) return refused;
  }

  std::shared_ptr<BatchQueue> source = FindQueue(job->queue().c_str());
  if (!source) return 0;
  const std::string id = job->id();
  {
    BothLists locks(*source, *target);
    // The job's state cannot change while both lists are held: it is read, checked and carried
    // over in one step.
    DWORD state = job->state();
    // A client's move refuses a job that is running, exiting or routing; the routing of a job
    // moves it while it is routing.
    if (!source->RemoveJobFromQueue(id.c_str(), pipe ? FALSE : TRUE)) return GetLastError();
    LONG old_priority = job->priority();
    if (batch && priority != old_priority) job->SetMovedPriority(priority);
    if (!target->AddJobToQueue(job.get(), id.c_str(), state, job->priority())) {
      DWORD error = GetLastError();
      // Back where it was, with the priority it had there.
      if (job->priority() != old_priority) job->SetMovedPriority(old_priority);
      source->AddJobToQueue(job.get(), id.c_str(), state, job->priority());
      return error;
    }
    job->SetQueue(target->name().c_str());
  }

  DWORD state = job->state();
  if (pipe && state != JobQueued && state != JobWaiting && state != JobRecurring) return 0;
  // Worked out again for the new queue (a held job stays held).
  job->SetJobState(job->holds() ? JobHeld : JobQueued);
  state = job->state();
  if (batch && state != JobRunning && state != JobRouting) {
    LONG validated = 0;
    if (TargetLimits(*target, *job, &validated) == 0) {
      if (validated != job->priority()) job->SetPriority(validated);
    }
  }
  WakeJob(*job);
  return 0;
}

}  // namespace job
