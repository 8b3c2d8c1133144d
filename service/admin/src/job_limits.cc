// The run priority and default priority check a job makes against its batch queue: the queues'
// own check (queue/job_limits.h), which moving and changing jobs share.
#include "queue/job_limits.h"

#include "admin/submit_job.h"

namespace admin {

DWORD ValidateJobLimits(const BatchQueue& queue, LONG* priority, DWORD run_priority,
                        DWORD size_limit) {
  return queue::ValidateJobLimits(queue, priority, run_priority, size_limit);
}

}  // namespace admin
