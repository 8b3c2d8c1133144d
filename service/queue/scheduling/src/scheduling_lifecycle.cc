// Scheduling joins the start-up (its routines registered, the gate opened) and leaves at shutdown
// (the job and routing threads awaited with a bound, the gate closed).
#include <memory>
#include <string>
#include <vector>

#include "host/batch_server.h"
#include "host/queue_examination.h"
#include "job/batch_job.h"
#include "job/job_hooks.h"
#include "job/job_table.h"
#include "platform/sync.h"
#include "routine_gate.h"
#include "sched/wait_list.h"
#include "scheduling/queue_scheduling.h"

namespace scheduling {
namespace {

// Jobs whose thread was still running when shutdown gave up waiting: kept for the rest of the
// process, so that the thread never meets a freed job.
std::vector<std::shared_ptr<BatchJob>>& KeptJobs() {
  static auto* kept = new std::vector<std::shared_ptr<BatchJob>>;
  return *kept;
}

}  // namespace

void StartScheduling() {
  SetQueueExaminationRoutine(ExamineQueue);
  job::SetJobTimerRoutine(JobTimerRoutine);
  Gate().Open();
}

void StopScheduling(DWORD bound) {
  BatchServer* server = TheServer();
  if (server) {
    // The job and routing threads of the wait list (after the two fixed entries): routing
    // threads, which no termination ends, and job threads still completing.
    sched::WaitList& waits = server->scheduler.waits();
    std::vector<HANDLE> threads;
    std::vector<std::string> ids;
    for (DWORD i = 0; i < waits.count(); ++i) {
      const sched::WaitAction* action = waits.action(i);
      if (!action || (action->routine != BatchJobEnded && action->routine != RoutedJobEnded))
        continue;
      threads.push_back(waits.handles()[i]);
      ids.emplace_back(action->context ? reinterpret_cast<const char*>(action->context) : "");
    }
    if (!threads.empty())
      WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, bound);
    for (size_t i = 0; i < threads.size(); ++i) {
      if (WaitForSingleObject(threads[i], 0) != WAIT_TIMEOUT) continue;
      if (std::shared_ptr<BatchJob> job = FindJob(ids[i].c_str())) KeptJobs().push_back(job);
    }
  }
  Gate().Close();
}

DWORD RoutinesInside() { return Gate().inside(); }

}  // namespace scheduling
