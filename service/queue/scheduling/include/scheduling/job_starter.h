// How queue scheduling hands a job to execution: the three starts of job execution (a batch job's
// launch, a recurring job's occurrence, a routing attempt), reached through one table so that the
// scheduler's own tests can put stand-ins of the launch in their place.
#pragma once

#include "platform/types.h"

class BatchJob;

namespace scheduling {

struct JobStarter {
  HANDLE (*start_job)(BatchJob* job);
  BOOL (*start_occurrence)(BatchJob* job);
  HANDLE (*start_routing)(BatchJob* job, const char* destination);
};

// The table in force: exec::StartJob, exec::StartOccurrence and exec::StartRouting unless a test
// has set another.
const JobStarter& Starter();

// Test seam: `starter` (kept by the caller for as long as it is in force) replaces the table; null
// puts the calls of job execution back.
void SetJobStarterForTesting(const JobStarter* starter);

}  // namespace scheduling
