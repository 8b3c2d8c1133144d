// The handlers that read jobs: list the jobs of a queue or of the server (3), read one job (4),
// and why a job is not running (33).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control/control_handlers.h"
#include "control/not_running.h"
#include "control_support.h"
#include "job/job_table.h"
#include "platform/error.h"
#include "platform/time.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "request/job_records.h"
#include "request/sections.h"
#include "request/sized_reply.h"

namespace control {

namespace {

struct Listing {
  DWORD level;
  std::vector<BatchJobInfo>* jobs;
};

void AddInfo(BatchJob* job, void* argument) {
  Listing* listing = static_cast<Listing*>(argument);
  listing->jobs->push_back(InfoOf(*job, listing->level));
}

ULONGLONG Now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The facts of `job` in its queue, read under the queue's list lock so that the state, the
// counts and the job's place belong to one moment.
JobFacts FactsOf(const BatchJob& job) {
  JobFacts facts;
  std::shared_ptr<BatchQueue> queue = FindQueue(job.queue().c_str());
  if (queue) queue->LockLists();
  facts.state = job.state();
  facts.holds = job.holds();
  facts.start_time = job.start_time();
  facts.retry_time = job.retry_time();
  facts.retry_count = job.retry_count();
  if (queue) {
    facts.has_queue = true;
    facts.queue_type = queue->type();
    facts.queue_state = queue->state();
    facts.run_limit = queue->run_limit();
    facts.active =
        queue->QueueJobCount(facts.queue_type == QueueTypeRouting ? JobRouting : JobRunning);
    if (facts.state == JobQueued) {
      std::vector<std::string> queued = queue->QueueJobIds(JobQueued);
      auto place = std::find(queued.begin(), queued.end(), job.id());
      facts.ahead = static_cast<DWORD>(place - queued.begin());
    }
    queue->UnlockLists();
  }
  return facts;
}

}  // namespace

DWORD EnumJobsRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_ENUM_JOBS))) return status;
  const DWORD level = request.numbers[0];
  if (DWORD status = CheckLevel(level)) return status;
  const char* queue_name = StringEntry(request, 0);
  std::vector<BatchJobInfo> jobs;
  if (*queue_name) {
    std::shared_ptr<BatchQueue> queue = FindQueue(queue_name);
    if (!queue) return GetLastError();
    // The queue's all-jobs list is walked under its list lock: a job in it is in the job table
    // too (DeleteJob takes it out of the queue first), so every job visited is alive.
    jobs.reserve(queue->QueueJobCount(queue::kAllJobsList));
    Listing listing{level, &jobs};
    queue->ForEachQueueJob(AddInfo, &listing, queue::kAllJobsList);
  } else {
    // The table in its order, each job held by the snapshot while it is read.
    std::vector<std::shared_ptr<BatchJob>> table = JobSnapshot();
    jobs.reserve(table.size());
    for (const std::shared_ptr<BatchJob>& job : table) jobs.push_back(InfoOf(*job, level));
  }
  if (level == kJobLevelFull) {
    EnvironmentRight right(pipe);
    for (BatchJobInfo& job : jobs) right.Filter(&job);
  }
  return BuildJobListReply(jobs, level, request.numbers[1], reply);
}

DWORD GetJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_GET_JOB))) return status;
  const DWORD level = request.numbers[0];
  if (DWORD status = CheckLevel(level)) return status;
  std::shared_ptr<BatchJob> job = FindJob(StringEntry(request, 0));
  if (!job) return GetLastError();
  BatchJobInfo info = InfoOf(*job, level);
  if (level == kJobLevelFull) EnvironmentRight(pipe).Filter(&info);
  return BuildJobReply(info, level, request.numbers[1], reply);
}

DWORD JobReasonRequest(const MessageBody& request, MessageBody* reply, HANDLE, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_JOB_REASON))) return status;
  std::shared_ptr<BatchJob> job = FindJob(StringEntry(request, 0));
  if (!job) return GetLastError();
  BatchJobReason reason = ExplainJob(FactsOf(*job), Now());
  SizedReply out(reply);
  out.Number(reason.code);
  out.Number(reason.first);
  out.Number(reason.second);
  out.String(reason.text.c_str());
  BYTE time[8];
  for (int i = 0; i < 8; ++i) time[i] = static_cast<BYTE>(reason.time >> (8 * i));
  out.Blob(time, sizeof time);
  return out.Finish(0xFFFFFFFF);
}

}  // namespace control
