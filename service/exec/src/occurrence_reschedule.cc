// The recurring job after one of its occurrences has started: its next time from its rule, back
// to its queue waiting for that time (or held when the rule gives none), and its timer.
#include "exec/occurrence.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/queue_examination.h"
#include "host/status_text.h"
#include "job/batch_job.h"
#include "job/job_hooks.h"
#include "occurrence_steps.h"
#include "platform/resource.h"
#include "qclient/protocol.h"
#include "sched/filetime_math.h"
#include "sched/recurrence.h"
#include "sched/timer_list.h"

namespace exec {

namespace {

constexpr UINT kNextOccurrenceFormat = 0x4D;  // qardenres: strftime format of the time
constexpr DWORD kTimeTextBytes = 2048;
constexpr int kEndedMail = 2;

// The local time `local` as the resource's format gives it ("" when it cannot be formatted).
std::string TimeText(const FILETIME& local) {
  char format[256] = {};
  HMODULE resources = ResourceModule();
  if (!resources || LoadStringA(resources, kNextOccurrenceFormat, format, sizeof format) <= 0)
    return {};
  char text[kTimeTextBytes] = {};
  DWORD size = sizeof text;
  if (!sched::FormatFileTime(local, format, text, &size)) return {};
  return std::string(text, size);
}

}  // namespace

void AddJobTimer(const BatchJob& job, ULONGLONG due) {
  sched::ActionRoutine routine = job::JobTimerRoutine();
  BatchServer* server = TheServer();
  if (!routine || !server) return;
  ULONG_PTR context = sched::MakeTextContext(job.id().c_str());
  if (!context) return;
  if (!server->scheduler.timers().AddTimer(sched::FromTicks(due), routine, context, TRUE))
    sched::FreeContext(context);
}

void RescheduleRecurringJob(BatchJob& job) {
  const std::string id = job.id();
  const std::string queue = job.queue();
  sched::RecurrenceRule rule = sched::MakeRecurrenceRule(sched::FromTicks(job.next_occurrence()),
                                                         job.flags(), job.recurrence());
  FILETIME next{};
  const bool found =
      sched::NextOccurrenceAfter(&rule, TRUE) && sched::RecurrenceTimeToUtc(rule, &next);
  if (found) {
    const std::string when = TimeText(rule.base);
    StatusText().Report(kDebugJobs, EVENTLOG_INFORMATION_TYPE, kEventNextOccurrence, nullptr, 0,
                        {id.c_str(), when.c_str()});
  }

  job.SetJobState(JobQueued);
  const ULONGLONG due = sched::ToTicks(next);
  if (found) {
    job.SetStartTime(due);
    job.SetNextOccurrence(due);
  }
  job.SetStarted(0);
  StatusText ended;
  if (!found) ended.SetError(BATCH_ERR_BAD_RECURRENCE);
  ended.Report(kDebugJobs, EVENTLOG_INFORMATION_TYPE, kEventJobEnded, nullptr, 0, {id.c_str()});
  StatusText().MailText(job, kEndedMail, nullptr);
  if (found) {
    AddJobTimer(job, due);
  } else {
    // No later time: the job stays, held, for its owner or an operator to mend or delete.
    job.SetExitStatus(BATCH_ERR_BAD_RECURRENCE);
    job.HoldJob(job::kOperatorHold);
  }
  RequestQueueExamination(queue.c_str());
}

}  // namespace exec
