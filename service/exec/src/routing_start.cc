// StartRouting: the routing thread of a queued job of a routing queue, made suspended with its
// own copy of the destination, kept as the job's thread (as StartJob keeps a run's), the job set
// routing, then let go.
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "exec/routing.h"
#include "host/event_report.h"
#include "job/job_table.h"
#include "job_run.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "qclient/protocol.h"

namespace exec {
namespace {

// The thread's argument, freed by the thread.
struct RoutingStart {
  std::shared_ptr<BatchJob> keep;  // holds the job for the thread's life when the table has it
  BatchJob* job = nullptr;
  std::string destination;
  bool cancelled = false;
};

DWORD WINAPI RoutingThread(LPVOID parameter) {
  std::unique_ptr<RoutingStart> start(static_cast<RoutingStart*>(parameter));
  if (start->cancelled) return 0;
  // Taken here, not in StartRouting, which runs under a queue's list lock (the job-table lock is
  // never taken under it); a routing job is active, which no deletion takes away meanwhile.
  if (std::shared_ptr<BatchJob> found = FindJob(start->job->id().c_str());
      found.get() == start->job)
    start->keep = std::move(found);
  return RouteJob(start->job, start->destination);
}

}  // namespace

HANDLE StartRouting(BatchJob* job, const char* destination) {
  if (!job || !destination || !*destination) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (job->state() != JobQueued) {
    SetLastError(BATCH_ERR_JOB_ACTIVE);
    return nullptr;
  }
  std::unique_ptr<RoutingStart> start(new (std::nothrow) RoutingStart);
  if (!start) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    start->destination = destination;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  start->job = job;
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
  SetLastError(0);
  DWORD thread_id = 0;
  HANDLE thread =
      CreateThread(nullptr, 0, RoutingThread, start.get(), CREATE_SUSPENDED, &thread_id);
  if (!thread) {
    DWORD error = GetLastError();
    SetLastError(error ? error : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  RoutingStart* started = start.release();
  {
    std::lock_guard<std::mutex> guard(run->lock);
    run->phase = RunPhase::kIdle;
    run->process = nullptr;
    run->process_id = 0;
    run->aborted = false;
    run->thread_id = thread_id;
    run->thread = thread;
  }
  if (!job->BeginActiveState(JobRouting)) {
    // Someone changed the job meanwhile: the thread ends without routing anything.
    DWORD error = GetLastError();
    {
      std::lock_guard<std::mutex> guard(run->lock);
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
  ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE, kEventRoutingStarted, nullptr, 0,
                  {job->id().c_str(), destination}, nullptr);
  ResumeThread(thread);
  return thread;
}

}  // namespace exec
