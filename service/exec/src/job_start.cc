// StartJob and TerminateJob: the start of a job's thread (made suspended, the job set running,
// its run record cleared, then let go) and the end of a running job's process from another
// thread, and the per-job run records they share with the job thread.
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "exec/desktop_access.h"
#include "exec/job_launch.h"
#include "host/event_report.h"
#include "host/status_text.h"
#include "job/job_hooks.h"
#include "job/job_table.h"
#include "job_run.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "qclient/protocol.h"

namespace exec {
namespace {

std::mutex& RunsLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::map<const BatchJob*, JobRun*>& Runs() {
  static auto* runs = new std::map<const BatchJob*, JobRun*>;
  return *runs;
}

// The job's destruction frees its record: the thread handle and the kept logon go with it.
void FreeRun(void* pointer) {
  auto* run = static_cast<JobRun*>(pointer);
  {
    std::lock_guard<std::mutex> guard(RunsLock());
    for (auto it = Runs().begin(); it != Runs().end(); ++it) {
      if (it->second == run) {
        Runs().erase(it);
        break;
      }
    }
  }
  if (run->thread) CloseHandle(run->thread);
  FreeLogonRecord(run->logon);
  delete run;
}

struct ThreadStart {
  std::shared_ptr<BatchJob> keep;  // holds the job for the thread's life when the table has it
  BatchJob* job = nullptr;
  bool cancelled = false;
};

DWORD WINAPI JobThread(LPVOID parameter) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
  if (start->cancelled) return 0;
  // The thread holds its job while it runs. Taken here, not in StartJob: the scheduler calls
  // StartJob under a queue's list lock, and the job-table lock is never taken under it. Until
  // then the job is running, which no deletion takes away.
  if (std::shared_ptr<BatchJob> found = FindJob(start->job->id().c_str());
      found.get() == start->job)
    start->keep = std::move(found);
  return RunJob(start->job);
}

HANDLE FailStart(BatchJob* job, DWORD event, DWORD error) {
  StatusText status;
  status.SetError(error);
  status.Report(kDebugJobFailures, EVENTLOG_INFORMATION_TYPE, event, nullptr, 0,
                {job->id().c_str()});
  SetLastError(error);
  return nullptr;
}

BOOL TerminateJobById(const char* job_id, DWORD restartable_mask) {
  std::shared_ptr<BatchJob> job = FindJob(job_id);
  if (!job) return FALSE;
  return TerminateJob(job.get(), restartable_mask);
}

}  // namespace

JobRun* RunOf(BatchJob* job) {
  std::lock_guard<std::mutex> guard(RunsLock());
  auto found = Runs().find(job);
  if (found != Runs().end()) return found->second;
  auto* run = new JobRun;
  Runs().emplace(job, run);
  job->SetLogonRecord(run, FreeRun);
  return run;
}

HANDLE StartJob(BatchJob* job) {
  if (!job) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (job->state() != JobQueued) return FailStart(job, kEventJobNotQueued, BATCH_ERR_JOB_ACTIVE);
  if (job->started() && !job->restartable())
    return FailStart(job, kEventJobNotRestartable, BATCH_ERR_JOB_ACTIVE);
  if (job->script().empty()) return FailStart(job, kEventJobHasNoScript, BATCH_ERR_BAD_SCRIPT);
  JobRun* run = RunOf(job);
  HANDLE previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(run->lock);
    std::swap(previous, run->thread);
  }
  if (previous) {
    WaitForSingleObject(previous, INFINITE);
    CloseHandle(previous);
  }
  auto start = std::make_unique<ThreadStart>();
  start->job = job;
  SetLastError(0);
  DWORD thread_id = 0;
  HANDLE thread = CreateThread(nullptr, 0, JobThread, start.get(), CREATE_SUSPENDED, &thread_id);
  if (!thread) {
    DWORD error = GetLastError();
    return FailStart(job, kEventJobThreadNotCreated, error ? error : ERROR_NOT_ENOUGH_MEMORY);
  }
  ThreadStart* started = start.release();
  // The run record is ready before the job is running, so a TerminateJob that sees state 2 always
  // finds this run's thread and marks this run.
  {
    std::lock_guard<std::mutex> guard(run->lock);
    run->phase = RunPhase::kLaunching;
    run->process = nullptr;
    run->process_id = 0;
    run->aborted = false;
    run->restartable_mask = 1;
    run->thread_id = thread_id;
    run->thread = thread;
  }
  if (!job->BeginActiveState(JobRunning)) {
    // Someone changed the job meanwhile: the thread ends without running anything.
    DWORD error = GetLastError();
    {
      std::lock_guard<std::mutex> guard(run->lock);
      run->phase = RunPhase::kIdle;
      run->thread = nullptr;
      run->thread_id = 0;
    }
    started->cancelled = true;
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    SetLastError(error);
    return nullptr;
  }
  ResumeThread(thread);
  return thread;
}

BOOL TerminateJob(BatchJob* job, DWORD restartable_mask) {
  if (!job || job->state() != JobRunning) {
    SetLastError(BATCH_ERR_JOB_NOT_RUNNING);
    return FALSE;
  }
  JobRun* run = RunOf(job);
  HANDLE thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(run->lock);
    if (run->phase == RunPhase::kIdle) {
      SetLastError(BATCH_ERR_JOB_NOT_RUNNING);
      return FALSE;
    }
    if (run->thread_id == GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    run->restartable_mask &= restartable_mask;
    if (run->phase == RunPhase::kLaunching) {
      run->aborted = true;
    } else if (run->phase == RunPhase::kRunning && run->process) {
      DWORD code = 0;
      // A process that has ended (and may have been reaped) is never signalled: its id may be
      // another process's by now. Its run ended by itself and is not marked.
      if (GetExitCodeProcess(run->process, &code) && code == STILL_ACTIVE) {
        run->aborted = true;
        if (run->process_id > 1) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, run->process_id);
        if (GetExitCodeProcess(run->process, &code) && code == STILL_ACTIVE &&
            !TerminateProcess(run->process, kJobTerminatedExitCode) &&
            GetExitCodeProcess(run->process, &code) && code == STILL_ACTIVE)
          return FALSE;
      }
    }
    if (!DuplicateHandle(GetCurrentProcess(), run->thread ? run->thread : nullptr,
                         GetCurrentProcess(), &thread, 0, FALSE, DUPLICATE_SAME_ACCESS))
      thread = nullptr;
  }
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  return TRUE;
}

void RegisterJobLaunch() {
  job::SetTerminateJobRoutine(TerminateJobById);
  PruneDesktopAccess();
}

}  // namespace exec
