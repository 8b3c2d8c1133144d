// RouteJob, the routing thread's routine: the owner mapped and logged on, the job handed to a
// queue of another server (PipeSubmitJob) or moved into a local queue as the owner, and the
// result made the job's exit status and, by its kind, the job's state.
#include <strings.h>

#include <new>
#include <string>

#include "exec/logon.h"
#include "exec/routing.h"
#include "exec/transient_error.h"
#include "host/event_report.h"
#include "job/job_table.h"
#include "job/move_job.h"
#include "mapping/credential_cipher.h"
#include "mapping/user_mapping.h"
#include "platform/error.h"
#include "platform/token.h"
#include "qclient/batch_calls.h"
#include "qclient/protocol.h"
#include "routed_job_record.h"

namespace exec {
namespace {

constexpr DWORD kMovedToLocalQueue = 0x11000004;

// The job's state after a routing that ended with `result`.
void SetRoutedState(BatchJob& job, DWORD result) {
  if (result == kMovedToLocalQueue) return;  // the local queue has it, in the state it gave it
  if (result == ERROR_SUCCESS) {
    job.SetJobState(JobExiting);
    return;
  }
  const bool again =
      job.routing_cursor() != 0 || IsTransientError(result) || result == BATCH_ERR_NO_SUCH_QUEUE;
  job.SetJobState(again ? JobWaiting : JobExiting);
}

// Step 5 as the owner: the hand-over or the move.
DWORD HandOver(BatchJob& job, const std::string& destination, bool local,
               const std::string& queue) {
  if (!local) {
    try {
      OwnedRoutedJob owned(job);
      return PipeSubmitJob(destination.c_str(), owned.record());
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  // A routing queue that names itself would move its job into the queue it is in, round after
  // round: that destination is refused for good.
  if (strcasecmp(queue.c_str(), job.queue().c_str()) == 0) return BATCH_ERR_INVALID_ARGUMENT;
  ReportEventText(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventJobMovedLocally, nullptr, 0,
                  {job.id().c_str(), destination.c_str()}, nullptr);
  std::shared_ptr<BatchJob> shared = FindJob(job.id().c_str());
  if (shared.get() != &job) return BATCH_ERR_INVALID_ID;
  DWORD error = job::MoveJob(shared, queue.c_str(), nullptr);
  return error == ERROR_SUCCESS ? kMovedToLocalQueue : error;
}

// Steps 1 to 6.
DWORD Route(BatchJob& job, const std::string& destination) {
  char domain[mapping::kAccountTextSize] = {}, user[mapping::kAccountTextSize] = {};
  char password[mapping::kPasswordSize] = {};
  BYTE sid[mapping::kMaxSidSize] = {};
  DWORD sid_size = sizeof sid;
  const std::string owner = job.owner();
  if (!mapping::MapUserWithSid(owner.c_str(), domain, user, password, sid, &sid_size)) {
    mapping::ClearSecret(password, sizeof password);
    return BATCH_ERR_BAD_USER;
  }
  std::string queue;
  const bool local = LocalQueueOf(destination, &queue);
  // An owner mapped to the service's own account routes as the service, with no logon (as its
  // jobs run), impersonating itself so that the move's access check has the thread's token;
  // every other owner only as itself.
  if (mapping::IsServiceAccount(sid)) {
    mapping::ClearSecret(password, sizeof password);
    if (!ImpersonateSelf(SecurityImpersonation)) return ERROR_ACCESS_DENIED;
    DWORD result = HandOver(job, destination, local, queue);
    RevertToSelf();
    return result;
  }
  LogonRecord* record = nullptr;
  DWORD error = LogonJobOwner(domain, user, password, 2, &record);
  mapping::ClearSecret(password, sizeof password);
  if (error != ERROR_SUCCESS) return error;
  DWORD result;
  if (ImpersonateLogon(record) < 0) {
    result = ERROR_ACCESS_DENIED;
  } else {
    result = HandOver(job, destination, local, queue);
    StopImpersonation();
  }
  FreeLogonRecord(record);
  return result;
}

}  // namespace

DWORD RouteJob(BatchJob* job, const std::string& destination) {
  if (!job) return ERROR_INVALID_PARAMETER;
  DWORD result = Route(*job, destination);
  job->SetExitStatus(result);
  SetRoutedState(*job, result);
  return result;
}

}  // namespace exec
