// The handlers that make, remove and change the state of queues, and the sweeps of a queue's
// jobs: create (10), delete (11), close (12), open (13), abort the running jobs (14), start (15),
// stop (16), purge (17).
#include <string>
#include <vector>

#include "admin/admin_handlers.h"
#include "handler_support.h"
#include "host/event_report.h"
#include "host/queue_examination.h"
#include "host/status_text.h"
#include "job/batch_job.h"
#include "job/job_hooks.h"
#include "job/job_table.h"
#include "platform/error.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "request/admin_requests.h"
#include "request/sections.h"
#include "security/access_control.h"
#include "security/sd_helpers.h"

namespace admin {

namespace {

// The first steps of a request on a named queue that needs `right`: the sections of `code`, the
// right, the look-up. Null with *status set when any refuses.
std::shared_ptr<BatchQueue> CheckedQueue(DWORD code, const MessageBody& request, HANDLE pipe,
                                         DWORD right, DWORD* status) {
  *status = CheckSections(request, RequestSections(code));
  if (*status == 0) *status = CheckServerRight(pipe, right);
  if (*status != 0) return nullptr;
  return FindNamedQueue(request, status);
}

// One of the four state operations on the named queue.
DWORD ChangeQueueState(DWORD code, const MessageBody& request, HANDLE pipe,
                       BOOL (BatchQueue::*operation)()) {
  DWORD status = 0;
  std::shared_ptr<BatchQueue> queue =
      CheckedQueue(code, request, pipe, BATCH_ACCESS_OPERATE, &status);
  if (!queue) return status;
  if (!((*queue).*operation)()) return GetLastError();
  return 0;
}

}  // namespace

DWORD CreateQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_CREATE_QUEUE))) return status;
  if (DWORD status = CheckServerRight(pipe, BATCH_ACCESS_ADMINISTER)) return status;
  BatchQueueSettings settings = ReadCreateQueue(request);
  const char* name = StringEntry(request, 0);
  if (!security::IsValidObjectName(name)) return BATCH_ERR_BAD_NAME;
  std::shared_ptr<BatchQueue> queue = CreateQueue(name, settings.type);
  if (!queue) {
    DWORD error = GetLastError();
    StatusText status;
    status.SetError(error);
    status.Report(kDebugQueueFailures, EVENTLOG_INFORMATION_TYPE, kEventQueueNotCreated, nullptr, 0,
                  {name});
    return error;
  }
  // The setters' results are ignored: a value out of range leaves the default.
  queue->SetPriority(settings.priority);
  queue->SetDefaultPriority(settings.defaultPriority);
  queue->SetRunPriorityLimit(settings.runPriorityLimit);
  queue->SetRunLimit(settings.runLimit);
  queue->SetSizeLimit(settings.sizeLimit);
  queue->SetAffinity(settings.affinity);
  queue->SetDescription(settings.description.c_str());
  for (const std::string& shell : settings.shells) queue->AddShell(shell.c_str());
  queue->SetDefaultShell(settings.defaultShell.c_str());
  if (!settings.descriptor.empty())
    queue->SetQueueSD(settings.descriptor.data(), static_cast<DWORD>(settings.descriptor.size()));
  ReportInformation(kDebugQueues, kEventQueueCreated, name);
  return 0;
}

DWORD DeleteQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_DELETE_QUEUE))) return status;
  if (DWORD status = CheckServerRight(pipe, BATCH_ACCESS_ADMINISTER)) return status;
  const char* name = StringEntry(request, 0);
  if (!DeleteQueue(name)) return GetLastError();
  ReportInformation(kDebugQueues, kEventQueueDeleted, name);
  return 0;
}

DWORD CloseQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  return ChangeQueueState(REQUEST_CLOSE_QUEUE, request, pipe, &BatchQueue::CloseQueue);
}

DWORD OpenQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  return ChangeQueueState(REQUEST_OPEN_QUEUE, request, pipe, &BatchQueue::OpenQueue);
}

DWORD StartQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = ChangeQueueState(REQUEST_START_QUEUE, request, pipe, &BatchQueue::StartQueue);
  // Until queue scheduling registers its examination, asking for one does nothing.
  if (status == 0) RequestQueueExamination(StringEntry(request, 0));
  return status;
}

DWORD StopQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  return ChangeQueueState(REQUEST_STOP_QUEUE, request, pipe, &BatchQueue::StopQueue);
}

DWORD AbortQueueJobsRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = 0;
  std::shared_ptr<BatchQueue> queue =
      CheckedQueue(REQUEST_ABORT_QUEUE_JOBS, request, pipe, BATCH_ACCESS_OPERATE, &status);
  if (!queue) return status;
  const DWORD restartable = request.numbers[0];
  const DWORD active = queue->type() == QueueTypeRouting ? JobRouting : JobRunning;
  // The ids are taken under the list lock; the terminations run after it is released.
  for (const std::string& id : queue->QueueJobIds(active))
    job::TerminateJob(id.c_str(), restartable);
  return 0;
}

DWORD PurgeQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  DWORD status = 0;
  std::shared_ptr<BatchQueue> queue =
      CheckedQueue(REQUEST_PURGE_QUEUE, request, pipe, BATCH_ACCESS_OPERATE, &status);
  if (!queue) return status;
  const std::string queue_name = queue->name();
  // The ids are taken under the list lock; each job is looked at and deleted after it is
  // released. A job that is running, exiting or routing, or still arriving, stays; DeleteJob
  // itself refuses one that became active in between.
  for (const std::string& id : queue->QueueJobIds(queue::kAllJobsList)) {
    std::shared_ptr<BatchJob> job = FindJob(id.c_str());
    if (!job) continue;
    DWORD state = job->state();
    if (job::IsActiveState(state) || state == JobArriving) continue;
    job.reset();
    if (DeleteJob(id.c_str()))
      ReportInformation(kDebugJobs, kEventJobPurged, id.c_str(), queue_name.c_str());
  }
  return 0;
}

}  // namespace admin
