// StartOccurrence: a due recurring job starts a copy of itself as a new job "<seq>_<n>.<host>"
// with the same script, then waits for its next time. Every failure once the recurring job is
// running puts it back by the error (queued for a transient one, exiting otherwise) with Started
// cleared, so that a retry can start the occurrence again.
#include "exec/occurrence.h"

#include <memory>
#include <string>

#include "exec/transient_error.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/status_text.h"
#include "job/batch_job.h"
#include "job/job_table.h"
#include "occurrence_steps.h"
#include "platform/error.h"
#include "platform/file.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "sched/recurrence.h"

namespace exec {

namespace {

constexpr int kBeganMail = 1;

void Report(DWORD mask, DWORD event_id, std::initializer_list<const char*> strings,
            DWORD error = 0) {
  StatusText status;
  status.SetError(error);
  status.Report(mask, EVENTLOG_INFORMATION_TYPE, event_id, nullptr, 0, strings);
}

BOOL Refuse(DWORD mask, DWORD event_id, const std::string& id, DWORD error) {
  Report(mask, event_id, {id.c_str()});
  return platform::Fail(error);
}

// A failure once the recurring job runs: the occurrence's creation is reported, the job goes back
// by the error with its exit status and Started cleared.
BOOL FailStarted(BatchJob& job, DWORD error) {
  const std::string queue = job.queue();
  Report(kDebugJobSteps, kEventJobNotCreated, {queue.c_str()}, error);
  job.SetStarted(0);
  job.SetExitStatus(error);
  job.SetJobState(IsTransientError(error) ? JobQueued : JobExiting);
  return platform::Fail(error);
}

DWORD LastErrorOr(DWORD fallback) {
  DWORD error = GetLastError();
  return error ? error : fallback;
}

}  // namespace

BOOL StartOccurrence(BatchJob* job) {
  if (!job) return platform::Fail(ERROR_INVALID_PARAMETER);
  BatchServer* server = TheServer();
  if (!server || server->state() == ServerStopping)
    return platform::Fail(BATCH_ERR_SERVER_STOPPING);
  if ((job->flags() & sched::kRecurrenceMask) == 0) return platform::Fail(ERROR_SUCCESS);
  if (job->holds()) return platform::Fail(BATCH_ERR_JOB_HELD);
  const std::string id = job->id();
  if (job->state() != JobQueued)
    return Refuse(kDebugJobFailures, kEventJobNotQueued, id, BATCH_ERR_JOB_ACTIVE);
  if (job->started() && !job->restartable())
    return Refuse(kDebugJobFailures, kEventJobNotRestartable, id, BATCH_ERR_JOB_ACTIVE);
  if (job->script().empty())
    return Refuse(kDebugJobFailures, kEventJobHasNoScript, id, BATCH_ERR_BAD_SCRIPT);
  const std::string queue = job->queue();
  if (!FindQueue(queue.c_str())) return platform::Fail(BATCH_ERR_NO_SUCH_QUEUE);

  if (!job->BeginActiveState(JobRunning))
    return Refuse(kDebugJobFailures, kEventJobNotQueued, id, BATCH_ERR_JOB_ACTIVE);
  StatusText().MailText(*job, kBeganMail, nullptr);
  Report(kDebugJobs, kEventOccurrenceStarting, {id.c_str()});
  job->SetStarted(1);

  std::shared_ptr<BatchJob> occurrence = CreateOccurrence(*job, job->origin(), queue.c_str());
  if (!occurrence) return FailStarted(*job, LastErrorOr(ERROR_GEN_FAILURE));
  const std::string occurrence_id = occurrence->id();
  Report(kDebugJobSteps, kEventJobCreated, {occurrence_id.c_str(), queue.c_str()});

  DWORD error = ERROR_SUCCESS;
  if (!CopyIntoOccurrence(*job, *occurrence))
    error = LastErrorOr(ERROR_INVALID_DATA);
  else if (!CopyFileA(job->script().c_str(), occurrence->script().c_str(), FALSE) ||
           !occurrence->AddScriptSize(occurrence->script().c_str()))
    error = LastErrorOr(ERROR_GEN_FAILURE);
  if (error != ERROR_SUCCESS) {
    DeleteJob(occurrence_id.c_str());
    return FailStarted(*job, error);
  }
  if (occurrence->state() == JobWaiting) AddJobTimer(*occurrence, occurrence->start_time());
  Report(kDebugJobs, kEventJobSubmitted, {occurrence_id.c_str(), queue.c_str()});

  RescheduleRecurringJob(*job);
  return TRUE;
}

}  // namespace exec
