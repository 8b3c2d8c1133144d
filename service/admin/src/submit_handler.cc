// The job submission request (code 6): the request's checks in their order, the job's creation
// and filling, the copy of the client's script into the spool directory, and the hand-over to the
// scheduler or the timer list. A submission is acknowledged only whole; any failure once the job
// exists deletes it again, with its key and spool directory.
//
// Crash safety: every registry write of the submission (the job key with its values, the spool
// key, the sequence number) is kept in the connection thread's registry batch and committed as
// one transaction once the script is in place, before the job can be scheduled and before the
// reply. A crash before the commit leaves at most a spool directory that no spool key names,
// which the next start-up's spool scan removes; after it, the job is whole.
#include <memory>
#include <string>

#include "admin/admin_handlers.h"
#include "admin/submit_job.h"
#include "handler_support.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/queue_examination.h"
#include "host/status_text.h"
#include "job/batch_job.h"
#include "job/job_hooks.h"
#include "job/job_table.h"
#include "job/spool.h"
#include "mapping/user_mapping.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/nls.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "qclient/protocol.h"
#include "queue/batch_queue.h"
#include "queue/queue_set.h"
#include "request/dispatch.h"
#include "sched/recurrence.h"
#include "sched/timer_list.h"
#include "security/access_control.h"

namespace admin {

namespace {

inline constexpr DWORD kFixedNumbers = 11;
inline constexpr DWORD kNumbersWithRecurrence = 12;
inline constexpr DWORD kFixedStrings = 11;
inline constexpr DWORD kStartTimeBytes = 8;
inline constexpr LONG kLowestPriority = -1024;
inline constexpr LONG kHighestPriority = 1023;
inline constexpr LONG kQueueDefaultPriority = 2000;
inline constexpr DWORD kAllowedFlags = 0x007F00FFu;
inline constexpr DWORD kBatchQueueType = 1;

inline constexpr DWORD kStateQueued = 1;
inline constexpr DWORD kStateWaiting = 4;
inline constexpr DWORD kStateRecurring = 8;

// Step 1: the sections, the entry counts they announce (added without wrap-around) and the
// start time's size.
DWORD CheckSubmitSections(const MessageBody& request) {
  if (request.numberCount < kFixedNumbers || request.blobCount < 1) return BATCH_ERR_BAD_REQUEST;
  const DWORD* n = request.numbers;
  if (request.string2Count < n[7]) return BATCH_ERR_BAD_REQUEST;
  ULONGLONG strings = ULONGLONG{kFixedStrings} + n[8] + n[9] + n[10];
  if (request.stringCount < strings) return BATCH_ERR_BAD_REQUEST;
  if (request.blobs[0].length != kStartTimeBytes || !request.blobs[0].data)
    return BATCH_ERR_BAD_REQUEST;
  return 0;
}

bool IsRunPriorityClass(DWORD value) {
  return value == 32 || value == 64 || value == 128 || value == 256;
}

std::string DefaultQueueName(BatchServer& server) {
  EnterCriticalSection(&server.config_lock);
  std::string name = server.default_queue();
  LeaveCriticalSection(&server.config_lock);
  return name;
}

ULONGLONG ReadStartTime(const MessageBlob& blob) {
  ULONGLONG time = 0;
  for (int i = kStartTimeBytes - 1; i >= 0; --i) time = time << 8 | blob.data[i];
  return time;
}

FILETIME ToFileTime(ULONGLONG time) {
  FILETIME value;
  value.dwLowDateTime = static_cast<DWORD>(time);
  value.dwHighDateTime = static_cast<DWORD>(time >> 32);
  return value;
}

ULONGLONG FromFileTime(const FILETIME& time) {
  return ULONGLONG{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

// Step 16: every field, in order; the setters' results are ignored.
void FillJob(BatchJob& job, const MessageBody& request, LONG priority, DWORD recurrence) {
  const DWORD* n = request.numbers;
  job.SetPriority(priority);
  job.SetRunPriority(n[2]);
  job.SetRestartable(n[3]);
  if (n[4] != 0) job.HoldJob(n[4]);
  job.SetFlags(n[5]);
  job.SetSizeLimit(n[6]);
  job.SetRecurrence(recurrence);
  job.SetOwner(StringEntry(request, 2));
  job.SetJobName(StringEntry(request, 3));
  job.SetScriptName(StringEntry(request, 4));
  job.SetStandardOutput(StringEntry(request, 6));
  job.SetStandardError(StringEntry(request, 7));
  job.SetShell(StringEntry(request, 8));
  job.SetLogMessage(StringEntry(request, 9));
  job.SetAccounting(StringEntry(request, 10));
  job.SetWorkingDirectory(StringEntry(request, 5));
  job.SetEnvironment(n[7], request.strings2);
  DWORD index = kFixedStrings;
  for (DWORD i = 0; i < n[8]; ++i) job.AddInFile(StringEntry(request, index++));
  for (DWORD i = 0; i < n[9]; ++i) job.AddOutFile(StringEntry(request, index++));
  for (DWORD i = 0; i < n[10]; ++i) job.AddMailName(StringEntry(request, index++));
}

// Steps 17 and 18: a recurring job's first occurrence, then the start time.
void SetTimes(BatchJob& job, ULONGLONG start, DWORD flags, DWORD recurrence) {
  if (flags & sched::kRecurrenceMask) {
    if (start == 0) {
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      start = FromFileTime(now);
    }
    sched::RecurrenceRule rule = sched::MakeRecurrenceRule(ToFileTime(start), flags, recurrence);
    FILETIME next;
    if (sched::NextOccurrenceAfter(&rule, FALSE) && sched::RecurrenceTimeToUtc(rule, &next))
      start = FromFileTime(next);
    job.SetNextOccurrence(start);
  }
  job.SetStartTime(start);
}

// A peer hands a job over again when its script never followed the first time and the peer
// could not take that job back (the connection broke): the job it made here is still arriving,
// and without this it would refuse that job's every later hand-over. Such a job of the same peer
// goes, and the new hand-over takes its place; any other job of that id refuses it.
DWORD ReplaceUnfinishedHandOver(const char* id, const std::string& routed_by) {
  std::shared_ptr<BatchJob> existing = FindJob(id);
  if (!existing) return 0;
  std::string made_by;
  if (existing->state() != JobArriving || !ReadRoutedBy(id, &made_by) ||
      lstrcmpiA(made_by.c_str(), routed_by.c_str()) != 0)
    return BATCH_ERR_ALREADY_EXISTS;
  if (!DeleteJob(id, TRUE)) return BATCH_ERR_ALREADY_EXISTS;
  ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE, kEventJobDeleted, nullptr, 0, {id},
                  nullptr);
  return 0;
}

// Deletes a job that cannot be acknowledged and gives back `error`: its uncommitted registry
// writes are dropped first, then the job, its spool directory and whatever keys were committed.
DWORD Withdraw(platform::RegistryBatch& batch, const std::string& id, DWORD error) {
  batch.Abandon();
  DeleteJob(id.c_str(), TRUE);
  return error;
}

}  // namespace

DWORD SubmitJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD) {
  if (DWORD status = CheckSubmitSections(request)) return status;
  const DWORD* n = request.numbers;
  const DWORD origin = n[0];
  const char* requested_id = StringEntry(request, 1);
  if (*requested_id) {
    if (!IsServiceJobIdShape(requested_id)) return BATCH_ERR_INVALID_ID;
    if (origin == 0 && FindJob(requested_id)) return BATCH_ERR_ALREADY_EXISTS;
  }
  BatchServer* server = TheServer();
  if (!server || server->state() == ServerStopping) return BATCH_ERR_SERVER_STOPPING;

  std::string queue_name = StringEntry(request, 0);
  if (queue_name.empty()) queue_name = DefaultQueueName(*server);
  std::shared_ptr<BatchQueue> queue = FindQueue(queue_name.c_str());
  if (!queue) return GetLastError();
  if (!security::CheckQueueAccess(queue->secured(), pipe)) return BATCH_ERR_NO_SUBMIT_ACCESS;

  const char* owner = StringEntry(request, 2);
  char domain[mapping::kAccountTextSize], name[mapping::kAccountTextSize];
  if (!mapping::MapUser(owner, domain, name, nullptr)) return BATCH_ERR_BAD_USER;
  // A client submits only as itself; an origin (a job routed from another server) is taken only
  // from an authenticated peer server, or the service's own account here.
  std::string routed_by;
  if (origin == 0 ? !IsClientOwnIdentity(owner, pipe) : !IsRoutingClient(pipe, &routed_by))
    return BATCH_ERR_BAD_USER;
  if (*requested_id && origin != 0)
    if (DWORD status = ReplaceUnfinishedHandOver(requested_id, routed_by)) return status;

  const char* script = StringEntry(request, 4);
  if (!*script) return BATCH_ERR_BAD_SCRIPT;
  // Opened as the client once, here, and copied from this opening once the job exists.
  ClientFile script_file;
  if (origin == 0)
    if (DWORD status = script_file.Open(pipe, script)) return status;

  LONG priority = static_cast<LONG>(n[1]);
  if ((priority < kLowestPriority || priority > kHighestPriority) &&
      priority != kQueueDefaultPriority)
    return BATCH_ERR_BAD_PRIORITY;
  if (!IsRunPriorityClass(n[2])) return BATCH_ERR_BAD_RUN_PRIORITY;
  if (n[4] != 0 && n[4] != 1) return BATCH_ERR_BAD_HOLD;
  const DWORD flags = n[5];
  const DWORD recurrence = request.numberCount == kNumbersWithRecurrence ? n[11] : 0;
  if (flags & ~kAllowedFlags) return BATCH_ERR_BAD_RECURRENCE;
  if (flags & sched::kRecurrenceMask)
    if (DWORD status = sched::IsValidRecurrence(flags, recurrence)) return status;
  if (queue->type() == kBatchQueueType)
    if (DWORD status = ValidateJobLimits(*queue, &priority, n[2], n[6])) return status;

  platform::RegistryBatch batch;
  std::shared_ptr<BatchJob> job = CreateJob(origin, queue_name.c_str(), requested_id, TRUE);
  if (!job) {
    DWORD error = GetLastError();
    batch.Abandon();
    StatusText status;
    status.SetError(error);
    status.Report(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventJobNotCreated, nullptr, 0,
                  {queue_name.c_str()});
    return error;
  }
  const std::string id = job->id();
  ReportInformation(kDebugJobSteps, kEventJobCreated, id.c_str(), queue_name.c_str());

  FillJob(*job, request, priority, recurrence);
  // The owner's account reads its spool directory (the script, later the output files there).
  const std::string account = std::string(domain) + "\\" + name;
  // A file system that keeps no ACLs leaves the directory the service's alone.
  if (!job::GrantSpoolDirectory(job->spool_directory(), account.c_str()) &&
      GetLastError() != ERROR_NOT_SUPPORTED)
    return Withdraw(batch, id, GetLastError());
  SetTimes(*job, ReadStartTime(request.blobs[0]), flags, recurrence);

  // Only the client that routed the job here may send its script (the file transfer).
  if (origin != 0 && !WriteRoutedBy(id, routed_by)) return Withdraw(batch, id, GetLastError());
  if (origin == 0) {
    const std::string target = job->script();
    if (target.empty()) return Withdraw(batch, id, BATCH_ERR_BAD_SCRIPT);
    // The file is made ready (and granted to the owner) before the copy writes it.
    if (!job::CreateSpoolFile(target, account.c_str()) && GetLastError() != ERROR_NOT_SUPPORTED)
      return Withdraw(batch, id, GetLastError());
    if (!script_file.CopyTo(target.c_str(), OPEN_EXISTING))
      return Withdraw(batch, id, GetLastError());
    if (!job->RecordScriptSize(target.c_str())) return Withdraw(batch, id, GetLastError());
  }
  if (LONG error = batch.Commit()) return Withdraw(batch, id, static_cast<DWORD>(error));
  if (origin == 0 && !job->ActivateJob()) return Withdraw(batch, id, GetLastError());
  HandOverSubmittedJob(*job, queue_name);
  if (!AddString(id.c_str(), reply)) return Withdraw(batch, id, ERROR_NOT_ENOUGH_MEMORY);
  ReportInformation(kDebugJobs, kEventJobSubmitted, id.c_str(), queue_name.c_str());
  return 0;
}

void HandOverSubmittedJob(BatchJob& job, const std::string& queue_name) {
  DWORD state = job.state();
  if (state == kStateWaiting || state == kStateRecurring) {
    BatchServer* server = TheServer();
    sched::ActionRoutine routine = job::JobTimerRoutine();
    if (!server || !routine) return;
    ULONG_PTR context = sched::MakeTextContext(job.id().c_str());
    if (!context) return;
    FILETIME due = ToFileTime(job.start_time());
    if (!server->scheduler.timers().AddTimer(due, routine, context, TRUE))
      sched::FreeContext(context);
  } else if (state == kStateQueued) {
    RequestQueueExamination(queue_name.c_str());
  }
}

void RegisterSubmitHandler() { SetRequestHandler(REQUEST_SUBMIT_JOB, SubmitJobRequest); }

}  // namespace admin
