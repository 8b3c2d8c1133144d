// The limits a batch queue sets on the jobs that enter it: a job's priority of 2000 stands for the
// queue's default priority, and its run priority must be a class the queue's run priority limit
// allows. Shared by the submission, the change of a job and the move of a job between queues.
#pragma once

#include "platform/types.h"

class BatchQueue;

namespace queue {

// A priority of 2000 becomes the queue's default priority in *priority; the run priority must be
// one the queue's run priority limit allows (idle 64 < normal 32 < high 128 < realtime 256; a
// limit of 0 allows every class). The size limit is not checked. 0 or
// BATCH_ERR_RUN_PRIORITY_LIMIT.
DWORD ValidateJobLimits(const BatchQueue& queue, LONG* priority, DWORD run_priority,
                        DWORD size_limit);

}  // namespace queue
