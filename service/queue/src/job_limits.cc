// The run priority and default priority check a job makes against its batch queue.
#include "queue/job_limits.h"

#include "qclient/protocol.h"
#include "queue/batch_queue.h"

namespace queue {

namespace {

inline constexpr LONG kQueueDefaultPriority = 2000;
inline constexpr DWORD kNormalClass = 32;
inline constexpr DWORD kIdleClass = 64;
inline constexpr DWORD kHighClass = 128;
inline constexpr DWORD kRealtimeClass = 256;

}  // namespace

DWORD ValidateJobLimits(const BatchQueue& queue, LONG* priority, DWORD run_priority, DWORD) {
  DWORD limit = queue.run_priority_limit();
  if (limit == 0) limit = kRealtimeClass;
  if (*priority == kQueueDefaultPriority) *priority = queue.default_priority();
  // Idle (64) < normal (32) < high (128) < realtime (256).
  if (run_priority == kRealtimeClass && limit != kRealtimeClass)
    return BATCH_ERR_RUN_PRIORITY_LIMIT;
  if (run_priority == kHighClass && limit != kHighClass && limit != kRealtimeClass)
    return BATCH_ERR_RUN_PRIORITY_LIMIT;
  if (run_priority == kNormalClass && limit == kIdleClass) return BATCH_ERR_RUN_PRIORITY_LIMIT;
  return 0;
}

}  // namespace queue
