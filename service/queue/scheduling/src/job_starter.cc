// The table of job execution's starts (see job_starter.h).
#include "scheduling/job_starter.h"

#include <atomic>

#include "exec/job_launch.h"
#include "exec/occurrence.h"
#include "exec/routing.h"

namespace scheduling {
namespace {

const JobStarter kExecution{exec::StartJob, exec::StartOccurrence, exec::StartRouting};
std::atomic<const JobStarter*> g_starter{&kExecution};

}  // namespace

const JobStarter& Starter() { return *g_starter.load(); }

void SetJobStarterForTesting(const JobStarter* starter) {
  g_starter.store(starter ? starter : &kExecution);
}

}  // namespace scheduling
