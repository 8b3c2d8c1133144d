// Reading the batch server's listings through qclient, and the short-lived cache of them.
#include "snapshot.h"

#include <cstdio>

#include "platform/error.h"
#include "qclient/admin_calls.h"
#include "qclient/client.h"
#include "qclient/job_calls.h"
#include "qclient/protocol.h"
#include "tools/failure.h"

namespace qweb {

// Reads the batch server's state, queues and jobs into one Snapshot and shares it between request
// threads. ReadSnapshot asks for the server, then the queues, then each queue's jobs;
// StatusProblem words a failure, which is stored in the snapshot and not thrown.
// SnapshotCache::Current runs one read at a time and caches a failed snapshot like a good one.
std::string StatusProblem(DWORD status, const std::string& host) {
  char code[16];
  if ((status & 0xF0000000) == 0x10000000) {
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    if (status == BATCH_ERR_NOT_SUPPORTED)
      return std::string("the server does not support the request (error ") + code + ")";
    return std::string("error ") + code;
  }
  std::string text = tools::ErrorText(status) + " (error " + std::to_string(status) + ")";
  if (status == ERROR_FILE_NOT_FOUND)
    text = "no batch server answers on " + qclient::BatchPipeName(host.c_str()) + ": " + text;
  return text;
}

Snapshot ReadSnapshot(const std::string& host) {
  Snapshot snapshot;
  LPCSTR server = host.empty() ? nullptr : host.c_str();
  std::vector<BatchQueueInfo> queues;
  DWORD status = BatchGetServer(server, &snapshot.server);
  if (status == 0) status = BatchEnumQueues(kQueueLevelFull, server, &queues);
  if (status != 0) {
    snapshot.status = status;
    snapshot.problem = StatusProblem(status, host);
    return snapshot;
  }
  for (BatchQueueInfo& info : queues) {
    QueueView view;
    view.info = std::move(info);
    // The descriptor and the shell list are not shown; they are not kept.
    view.info.descriptor.clear();
    view.info.shells.clear();
    // After the first refusal no further queue is asked for jobs, but the remaining queues are
    // still listed.
    if (snapshot.jobsStatus == 0) {
      DWORD listed = BatchEnumJobs(view.info.name.c_str(), kJobLevelSummary, server, &view.jobs);
      if (listed != 0) {
        snapshot.jobsStatus = listed;
        snapshot.jobsProblem = StatusProblem(listed, host);
        view.jobs.clear();
      }
    }
    snapshot.queues.push_back(std::move(view));
  }
  // If the third queue fails, the jobs of the first two go as well, so that no partial list passes
  // for a full one.
  if (snapshot.jobsStatus != 0)
    for (QueueView& view : snapshot.queues) view.jobs.clear();
  return snapshot;
}

std::shared_ptr<const Snapshot> SnapshotCache::Current() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    const bool fresh = last_ && std::chrono::steady_clock::now() - read_at_ < max_age_;
    // During a read, callers get the old snapshot at once; they wait only when there is none yet.
    if (fresh || (reading_ && last_)) return last_;
    if (!reading_) break;
    read_done_.wait(hold);
  }
  reading_ = true;
  hold.unlock();
  std::shared_ptr<const Snapshot> read;
  try {
    read = std::make_shared<const Snapshot>(reader_());
  } catch (...) {
    // Without this reset and wake-up, a reader that throws would leave every waiter blocked; now
    // one of them reads instead.
    hold.lock();
    reading_ = false;
    read_done_.notify_all();
    throw;
  }
  hold.lock();
  last_ = std::move(read);
  read_at_ = std::chrono::steady_clock::now();
  reading_ = false;
  read_done_.notify_all();
  return last_;
}

}  // namespace qweb
