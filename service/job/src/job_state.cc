// A job's state: the state change that moves it between its queue's lists, the scheduler's start,
// holds, start and retry times, activation when its script is there, and the recurrence sequence.
// Each change with its checks is one JobStateStep; events are reported after it.
#include <cstring>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "job/batch_job.h"
#include "job_state_step.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/resource.h"
#include "platform/time.h"
#include "qclient/protocol.h"
#include "queue/registry_values.h"

namespace {

ULONGLONG NowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Widened before the shift, or the high half would be lost. The result counts 100-nanosecond
  // units since 1601, the scale on which start and retry times are compared with it.
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The size of a readable file; false when it cannot be read.
bool FileSize(const std::string& path, DWORD* size) {
  // Sharing everything lets the open succeed while another process still has the file open for
  // writing or is deleting it.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD low = GetFileSize(file, nullptr);
  // INVALID_FILE_SIZE can also be the low half of a real size, so only the last error tells a
  // failure. It is read before CloseHandle, which could change it.
  bool ok = low != INVALID_FILE_SIZE || GetLastError() == ERROR_SUCCESS;
  CloseHandle(file);
  *size = low;
  return ok;
}

// The resource string that names a job state in events.
UINT StateNameId(DWORD state) {
  switch (state) {
    case JobQueued:
      return 0x3E;
    case JobRunning:
      return 0x3F;
    case JobHeld:
      return 0x40;
    case JobWaiting:
      return 0x41;
    case JobExiting:
      return 0x42;
    case JobRouting:
      return 0x43;
    case JobArriving:
      return 0x44;
    // This id lies outside the run of the others, so ids cannot be computed from the state.
    case JobRecurring:
      return 0x4C;
    default:
      return 0x45;
  }
}

// `bits` are those of the present call, not all holds of the job. Both kinds together give the
// combined event.
DWORD HoldEvent(DWORD bits, bool placed) {
  if (bits == job::kUserHold) return placed ? kEventUserHoldPlaced : kEventUserHoldReleased;
  if (bits == job::kOperatorHold)
    return placed ? kEventOperatorHoldPlaced : kEventOperatorHoldReleased;
  return placed ? kEventHoldsPlaced : kEventHoldsReleased;
}

}  // namespace

// The caller must hold a JobStateStep and pass that step's queue. Only a request for JobQueued is
// decided anew here; another state is taken as asked. The result can differ from the request, so
// callers report the returned state.
DWORD BatchJob::ChangeStateLocked(DWORD requested, BatchQueue* queue) {
  DWORD old_state = state_.load();
  DWORD new_state = requested;
  if (requested == JobQueued) {
    ULONGLONG now = NowTicks();
    ULONGLONG retry = retry_time_.load();
    ULONGLONG start = start_time_.load();
    // The retry time comes before the start time and counts in any queue, or in none. Zero means
    // no retry is pending.
    if (retry && now < retry) {
      new_state = JobWaiting;
    } else if (queue && queue->type() == QueueTypeBatch) {
      if (start == 0) {
        new_state = JobQueued;
      } else if (start > now) {
        // A start time one hour ahead gives JobRecurring if a recurrence flag is set, else
        // JobWaiting.
        new_state = (flags_.load() & job::kRecurrenceFlags) ? JobRecurring : JobWaiting;
      } else {
        new_state = JobQueued;
        start_time_.store(0);  // in memory only: the stored time stays
      }
    } else {
      // Outside a batch queue the start time is not looked at.
      new_state = JobQueued;
    }
  }
  // The lists and state_ change together under the lock. An unchanged state moves nothing, so
  // asking again for the same state is harmless.
  if (new_state != old_state) {
    if (queue) queue->MoveJobBetweenLists(id_.c_str(), old_state, new_state, priority_.load());
    state_.store(new_state);
  }
  return new_state;
}

void BatchJob::ReportStateChange(DWORD old_state, DWORD new_state) {
  if (old_state == new_state) return;
  // The state's name is looked up only for an event that the debug mask lets through.
  BatchServer* server = TheServer();
  if (!server || !(server->debug() & kDebugJobs)) return;
  // Zeroed, so that a missing resource module gives an empty name in the event.
  char name[128] = {};
  if (HMODULE resources = ResourceModule())
    LoadStringA(resources, StateNameId(new_state), name, sizeof name);
  ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE, kEventJobStateChanged, nullptr, 0,
                  {id_.c_str(), name}, nullptr);
}

// TRUE does not mean that the job is now in the requested state: a request for JobQueued may end
// in JobWaiting or JobRecurring.
BOOL BatchJob::SetJobState(DWORD requested) {
  DWORD old_state, new_state;
  {
    JobStateStep step(*this);
    old_state = state_.load();
    // An arriving job waits for its script; only ActivateJob takes it further.
    if (old_state == JobArriving) return TRUE;
    new_state = ChangeStateLocked(requested, step.queue());
  }
  ReportStateChange(old_state, new_state);
  return TRUE;
}

BOOL BatchJob::BeginActiveState(DWORD active) {
  if (active != JobRunning && active != JobRouting)
    return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  {
    JobStateStep step(*this);
    DWORD state = state_.load();
    // The check and the change are one step, so of two callers that start the same job only one
    // wins. The other finds it active and gets BATCH_ERR_JOB_ACTIVE, as does a caller for a job
    // that is still waiting.
    if (state != JobQueued)
      return platform::Fail(state == JobHeld ? BATCH_ERR_JOB_HELD : BATCH_ERR_JOB_ACTIVE);
    ChangeStateLocked(active, step.queue());
  }
  ReportStateChange(JobQueued, active);
  return TRUE;
}

BOOL BatchJob::HoldJob(DWORD bits) {
  if (bits < 1 || bits > 3) return platform::Fail(BATCH_ERR_BAD_HOLD);
  DWORD old_state, new_state;
  {
    JobStateStep step(*this);
    // Both start equal, so an arriving job produces no state event.
    old_state = new_state = state_.load();
    if (job::IsActiveState(old_state)) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
    holds_.store(holds_.load() | bits);
    // An arriving job keeps arriving: its holds take effect when it is activated.
    if (old_state != JobArriving) new_state = ChangeStateLocked(JobHeld, step.queue());
    // Written inside the step, so that concurrent holds and releases reach the key in the order
    // they took effect.
    regval::WriteDword(key_, "Holds", holds_.load());
  }
  ReportStateChange(old_state, new_state);
  ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE, HoldEvent(bits, true), nullptr, 0,
                  {id_.c_str()}, nullptr);
  return TRUE;
}

BOOL BatchJob::ReleaseJob(DWORD bits) {
  if (bits < 1 || bits > 3) return platform::Fail(BATCH_ERR_BAD_HOLD);
  DWORD old_state, new_state;
  {
    JobStateStep step(*this);
    old_state = new_state = state_.load();
    if (job::IsActiveState(old_state)) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
    // With holds 3, releasing 1 leaves 2 and the job stays held. Releasing 2 then leaves 0 and
    // asks for JobQueued, which a start time still ahead can turn into JobWaiting.
    holds_.store(holds_.load() & ~bits);
    if (holds_.load() == 0 && old_state != JobArriving)
      new_state = ChangeStateLocked(JobQueued, step.queue());
    regval::WriteDword(key_, "Holds", holds_.load());
  }
  ReportStateChange(old_state, new_state);
  ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE, HoldEvent(bits, false), nullptr, 0,
                  {id_.c_str()}, nullptr);
  return TRUE;
}

BOOL BatchJob::SetStartTime(ULONGLONG time) {
  DWORD old_state, new_state;
  {
    JobStateStep step(*this);
    old_state = new_state = state_.load();
    if (job::IsActiveState(old_state)) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
    start_time_.store(time);
    regval::WriteTime(key_, "StartTime", time);
    if (old_state != JobArriving) {
      // A waiting or recurring job asks for JobQueued again, so that the new time decides: zero
      // queues it at once, a later time keeps it waiting. A held job asks for JobHeld and stays
      // held.
      DWORD present =
          (old_state == JobWaiting || old_state == JobRecurring) ? JobQueued : old_state;
      new_state = ChangeStateLocked(present, step.queue());
    }
  }
  ReportStateChange(old_state, new_state);
  return TRUE;
}

BOOL BatchJob::SetRetryTime(ULONGLONG time) {
  DWORD old_state, new_state;
  {
    JobStateStep step(*this);
    old_state = new_state = state_.load();
    // Not refused for an active job: that job asks for its own state and keeps it, and the time
    // counts at its next request for JobQueued. The time is not written to the key.
    retry_time_.store(time);
    if (old_state != JobArriving) {
      DWORD present = old_state == JobWaiting ? JobQueued : old_state;
      new_state = ChangeStateLocked(present, step.queue());
    }
  }
  ReportStateChange(old_state, new_state);
  return TRUE;
}

// fetch_add returns the old count, so the 1 includes this call. With a limit of 3, the first three
// calls give true and the fourth false.
bool BatchJob::CountRetry() { return retry_count_.fetch_add(1) + 1 <= job::kMaxRetries; }

BOOL BatchJob::ActivateJob() {
  std::string path = script();
  if (path.empty()) return platform::Fail(BATCH_ERR_BAD_SCRIPT);
  // The script must be there as a file; its size is not needed here (a look, not an open: every
  // job is activated at every start-up).
  DWORD attributes = GetFileAttributesA(path.c_str());
  // A directory at that path counts as a missing script.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return platform::Fail(ERROR_FILE_NOT_FOUND);
  DWORD old_state, new_state;
  {
    JobStateStep step(*this);
    old_state = state_.load();
    // Holds win over every time: a held job's start time is looked at only after its release.
    new_state = ChangeStateLocked(holds_.load() ? JobHeld : JobQueued, step.queue());
  }
  ReportStateChange(old_state, new_state);
  return TRUE;
}

BOOL BatchJob::AddScriptSize(const char* path) {
  // The size must come first, because RecordScriptSize accepts only an arriving job and the
  // activation ends that state.
  if (!RecordScriptSize(path)) return FALSE;
  return ActivateJob();
}

BOOL BatchJob::RecordScriptSize(const char* path) {
  DWORD size = 0;
  // The file is read before the step, so that no file access happens under the queue's list lock.
  if (!path || !FileSize(path, &size)) return platform::Fail(ERROR_FILE_NOT_FOUND);
  {
    JobStateStep step(*this);
    if (state_.load() != JobArriving) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
    // Compared byte by byte, so another spelling of the same path is refused.
    if (script() != path) return platform::Fail(BATCH_ERR_BAD_SCRIPT);
    size_.store(size_.load() + size);
    regval::WriteDword(key_, "Size", size_.load());
  }
  return TRUE;
}

DWORD BatchJob::NextRecurrenceSeqno() {
  DWORD current = recurrence_seqno_.load();
  DWORD next;
  do {
    next = current >= job::kLastSeqno ? 0 : current + 1;
  } while (!recurrence_seqno_.compare_exchange_weak(current, next));
  // The key holds the next number to give out, so the sequence goes on after a restart.
  regval::WriteDword(key_, "RecurrenceSeqno", next);
  return current;
}
