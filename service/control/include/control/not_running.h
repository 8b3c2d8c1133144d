// Why a job is not running, worked out from what the service knows of it: the job's state, holds,
// start and retry times and retry count, and its queue's run state, run limit, active jobs and the
// queued jobs ahead of it. A pure function of those facts, so that every reason can be tested
// without a service.
#pragma once

#include <string>

#include "platform/types.h"
#include "qclient/job_records.h"

namespace control {

struct JobFacts {
  DWORD state = 0;  // JobQueued 1 ... JobRecurring 8
  DWORD holds = 0;
  ULONGLONG start_time = 0;  // FILETIME, UTC; 0 for at once
  ULONGLONG retry_time = 0;
  DWORD retry_count = 0;
  bool has_queue = false;
  DWORD queue_type = 0;   // QueueTypeBatch 1, QueueTypeRouting 2
  DWORD queue_state = 0;  // admission in the low byte, run state in the second
  DWORD run_limit = 0;
  DWORD active = 0;  // the queue's running (batch) or routing (routing queue) jobs
  DWORD ahead = 0;   // queued jobs before this one in its queue's queued list
};

// The reason, with its figures and time and its English text ("held by operator", "queue
// stopped", "run limit 2 reached", "waiting until 14:00", "retry 3 of 300 at 14:05"). Times are
// shown in local time as HH:MM when they fall on the day of `now`, else as YYYY-MM-DD HH:MM.
BatchJobReason ExplainJob(const JobFacts& facts, ULONGLONG now);

// A FILETIME (UTC) as the reasons show it, relative to `now`.
std::string ReasonTime(ULONGLONG time, ULONGLONG now);

}  // namespace control
