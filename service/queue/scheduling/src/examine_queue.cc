// ExamineQueue and StartNextJob: the examination of one queue on the main-loop thread, and the
// start, occurrence or routing round of its first queued job.
#include <memory>
#include <new>

#include "exec/transient_error.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "job/batch_job.h"
#include "job/job_table.h"
#include "platform/error.h"
#include "qclient/protocol.h"
#include "queue/batch_queue.h"
#include "queue/name_key.h"
#include "queue/queue_set.h"
#include "sched/recurrence.h"
#include "sched/wait_list.h"
#include "scheduling/job_starter.h"
#include "scheduling/queue_scheduling.h"
#include "scheduling_support.h"

namespace scheduling {
namespace {

constexpr UINT kRoutingFailedText = 0x3A;
constexpr UINT kRoutingRetriesUsedUpText = 0x3B;

DWORD ActiveList(const BatchQueue& queue) {
  return queue.type() == QueueTypeRouting ? JobRouting : JobRunning;
}

// What StartNextJob does with its job once the list lock is released.
enum class Afterwards { kNothing, kRetry, kDelete };

// Why a routing round ended without a handle, for the mail and event that go with the deletion.
struct RoundFailure {
  UINT text = 0;
  DWORD event_id = 0;
  DWORD error = 0;
};

// One routing round of `job` over the queue's destinations from the job's cursor on, under the
// list lock. The handle of the routing thread that took the job, or null with *after (and
// *failure for a deletion) saying what follows, or *end_pass for an attempt that left no error.
HANDLE RouteFirstJob(BatchQueue& queue, BatchJob& job, Afterwards* after, bool* end_pass,
                     RoundFailure* failure) {
  DWORD cursor = job.routing_cursor();
  WORD index = LOWORD(cursor);
  WORD mark = HIWORD(cursor);
  DWORD error = 0;
  do {
    std::string destination;
    if (!queue.NextRoutingDestination(&index, &destination)) {
      *end_pass = true;  // no destination at all: nothing to try
      return nullptr;
    }
    job.set_routing_cursor(MAKELONG(index, mark));
    ReportJobEvent(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventRoutingToDestination,
                   {job.id().c_str(), destination.c_str()});
    SetLastError(0);
    if (HANDLE handle = Starter().start_routing(&job, destination.c_str())) return handle;
    error = GetLastError();
    if (error == 0) {
      // Nothing was tried and the job stays first as it was: trying it again in this pass would
      // go round for ever.
      *end_pass = true;
      return nullptr;
    }
    if (exec::IsTransientError(error)) {
      mark = 1;
      job.set_routing_cursor(MAKELONG(index, mark));
    }
  } while (index != 0);
  if (mark && job.CountRetry()) {
    job.set_routing_cursor(0);
    *after = Afterwards::kRetry;
    return nullptr;
  }
  *after = Afterwards::kDelete;
  failure->error = error;
  failure->text = mark ? kRoutingRetriesUsedUpText : kRoutingFailedText;
  failure->event_id = mark ? kEventRoutingRetriesUsedUp : kEventRoutingFailed;
  return nullptr;
}

}  // namespace

HANDLE StartNextJob(BatchQueue& queue, std::string* id, bool* end_pass) {
  id->clear();
  *end_pass = false;
  Afterwards after = Afterwards::kNothing;
  RoundFailure failure;
  HANDLE handle = nullptr;
  std::shared_ptr<BatchJob> job;
  const bool routing = queue.type() == QueueTypeRouting;

  queue.LockLists();
  DWORD run = queue::RunState(queue.state());
  std::string first;
  if (run != queue::kRunStopped && run != queue::kRunStopping &&
      queue.QueueJobCount(ActiveList(queue)) < queue.run_limit() &&
      queue.FirstQueueJobId(JobQueued, &first))
    job = FindJob(first.c_str());
  if (job) {
    *id = job->id();
    if (routing) {
      handle = RouteFirstJob(queue, *job, &after, end_pass, &failure);
    } else {
      bool started;
      SetLastError(0);
      if (job->flags() & sched::kRecurrenceMask)
        started = Starter().start_occurrence(job.get());
      else
        started = (handle = Starter().start_job(job.get())) != nullptr;
      if (!started) {
        DWORD error = GetLastError();
        if (error == BATCH_ERR_NOT_SUPPORTED)
          *end_pass = true;  // this service cannot start jobs: the job waits as it is
        else if (exec::IsTransientError(error) && job->CountRetry())
          after = Afterwards::kRetry;
        else
          after = Afterwards::kDelete;
      }
    }
  }
  queue.UnlockLists();

  // Retrying and deleting change the job's state and lists again (and delete under the job-table
  // lock), so they come after the list lock; only this thread starts jobs, so the job is not
  // started meanwhile.
  if (after == Afterwards::kRetry) {
    RetryJobLater(*job, FALSE);
  } else if (after == Afterwards::kDelete) {
    if (failure.event_id) {
      MailFailure(*job, failure.text, failure.error);
      ReportJobEvent(kDebugJobFailures, EVENTLOG_INFORMATION_TYPE, failure.event_id,
                     {job->id().c_str()});
    }
    DeleteEndedJob(job->id());
  }
  return handle;
}

DWORD ExamineQueue(ULONG_PTR queue_name) {
  std::string name = TakeText(queue_name);
  std::shared_ptr<BatchQueue> queue = FindQueue(name.c_str());
  BatchServer* server = TheServer();
  if (!server || server->state() == ServerStopping) return 0;  // no job starts during shutdown
  if (!queue) return 1;
  if (queue::RunState(queue->state()) != queue::kRunStarted) return 0;
  const bool routing = queue->type() == QueueTypeRouting;
  sched::WaitList& waits = server->scheduler.waits();
  while (waits.count() < MAXIMUM_WAIT_OBJECTS) {
    if (routing && queue->shell_entries().empty()) break;
    if (queue->QueueJobCount(ActiveList(*queue)) >= queue->run_limit() ||
        queue->QueueJobCount(JobQueued) == 0)
      break;
    std::string id;
    bool end_pass = false;
    HANDLE handle = StartNextJob(*queue, &id, &end_pass);
    if (handle) {
      ULONG_PTR context = sched::MakeTextContext(id.c_str());
      auto* action = context ? new (std::nothrow)
                                   sched::WaitAction{routing ? RoutedJobEnded : BatchJobEnded,
                                                     context, TRUE, TRUE}
                             : nullptr;
      if (!action || !waits.AddWait(handle, action)) {
        // Only without memory (the count was checked above): the job runs on, and its end is
        // seen at the next start-up.
        delete action;
        sched::FreeContext(context);
        break;
      }
      continue;
    }
    if (end_pass || id.empty()) break;
    // Without a handle the job was dealt with some other way (an occurrence, a retry, a
    // deletion). One that is still first in the queued list was not changed at all: the pass ends
    // rather than meet it again.
    std::string first;
    if (queue->FirstQueueJobId(JobQueued, &first) &&
        queue::NameKey(first.c_str()) == queue::NameKey(id.c_str()))
      break;
  }
  return 0;
}

}  // namespace scheduling
