// What the web program knows of the batch server at one moment: the server record, every queue
// with its jobs at level 1, and whether each listing succeeded. ReadSnapshot asks the server
// through qclient; SnapshotCache keeps the last one for a short time, so that any number of
// browsers cost the server at most one round of listings per interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qclient/admin_records.h"
#include "qclient/job_records.h"

namespace qweb {

struct QueueView {
  BatchQueueInfo info;             // read at level 2; only level-1 members and the run limit show
  std::vector<BatchJobInfo> jobs;  // the queue's jobs at level 1, in the server's order
};

struct Snapshot {
  // 0 when the server answered the server and queue listings; else the status of the first that
  // failed (ERROR_FILE_NOT_FOUND when no server serves the pipe), with its text.
  DWORD status = 0;
  std::string problem;
  BatchServerInfo server;
  std::vector<QueueView> queues;
  // The status of the job listings (0 when every queue's jobs were read; BATCH_ERR_NOT_SUPPORTED
  // from a server that does not list jobs), with its text.
  DWORD jobsStatus = 0;
  std::string jobsProblem;
};

// The text of a status: the system's text for a Win32 code, "error 0x1000NNNN" for the service's
// own codes, and a note naming the pipe when no server answers.
std::string StatusProblem(DWORD status, const std::string& host);

// Reads the server record, the queues at level 2 and each queue's jobs at level 1 from the batch
// server `host` (empty: this computer). Never throws; failures are in the snapshot's statuses.
Snapshot ReadSnapshot(const std::string& host);

// The last snapshot, read again when it is older than `max_age` (0: every time). Any thread may
// call Current. While one caller reads, the others get the last snapshot at once (a server that
// is slow to answer holds one caller, not all); only when there is none yet do they wait for the
// read.
class SnapshotCache {
 public:
  using Reader = std::function<Snapshot()>;
  SnapshotCache(Reader reader, std::chrono::milliseconds max_age)
      : reader_(std::move(reader)), max_age_(max_age) {}

  std::shared_ptr<const Snapshot> Current();

 private:
  Reader reader_;
  std::chrono::milliseconds max_age_;
  std::mutex lock_;
  std::condition_variable read_done_;
  bool reading_ = false;
  std::shared_ptr<const Snapshot> last_;
  std::chrono::steady_clock::time_point read_at_;
};

}  // namespace qweb
