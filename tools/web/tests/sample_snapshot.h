// Test helper: a fixed snapshot of a batch server with three queues and jobs of two owners in
// several states; every job also carries level-2 fields marked "SECRET", which no document may
// show.
#pragma once

#include <string>

#include "snapshot.h"

namespace qweb_test {

// Builds a fixed snapshot from the inside out: jobs are made first, gathered into queue views, and
// the views are pushed beside the server's settings. The marker is not confined to jobs: each
// queue's default shell and the server's account file hold it too, so one search of a document for
// it covers all three levels. The suffix after the marker differs by field and tells which one was
// shown.
inline constexpr char kSecret[] = "SECRET";

inline BatchJobInfo SampleJob(const std::string& id, const std::string& owner,
                              const std::string& name, DWORD state, LONG priority) {
  BatchJobInfo job;
  job.id = id;
  job.owner = owner;
  job.jobName = name;
  job.state = state;
  job.priority = priority;
  // Derived from the priority, so jobs of different priority also differ in size: priority 20
  // gives 120.
  job.size = 100 + static_cast<DWORD>(priority);
  job.environment = {std::string("TOKEN=") + kSecret + "-ENV"};
  job.logMessage = std::string(kSecret) + "-LOG";
  job.inFiles = {std::string(kSecret) + "-IN"};
  job.outFiles = {std::string(kSecret) + "-OUT"};
  job.mailNames = {std::string(kSecret) + "-MAIL"};
  job.script = std::string(kSecret) + "-SCRIPT";
  return job;
}

inline qweb::QueueView SampleQueue(const std::string& name, DWORD state, DWORD run_limit,
                                   std::vector<BatchJobInfo> jobs) {
  qweb::QueueView view;
  view.info.name = name;
  view.info.description = name + " jobs";
  view.info.type = kQueueTypeBatch;
  view.info.state = state;
  view.info.priority = 10;
  view.info.runLimit = run_limit;
  // Must be counted before the move below, which leaves the parameter with unspecified contents.
  view.info.jobCount = static_cast<DWORD>(jobs.size());
  view.info.defaultShell = std::string(kSecret) + "-SHELL";
  view.jobs = std::move(jobs);
  return view;
}

inline qweb::Snapshot SampleSnapshot() {
  qweb::Snapshot s;
  s.server.state = 2;
  s.server.defaultQueue = "Work";
  s.server.accountFile = std::string(kSecret) + "-ACCOUNTS";
  // One DWORD carries both settings: the admission value unshifted, the run state from bit 8 up.
  const DWORD open_started = kAdmissionOpen | (kRunStarted << 8);
  const DWORD open_stopped = kAdmissionOpen | (kRunStopped << 8);
  const DWORD closed_stopped = kAdmissionClosed | (kRunStopped << 8);
  s.queues.push_back(SampleQueue("Work", open_started, 2,
                                 {SampleJob("1.HOST", "HOST\\alice", "render", 2, 20),
                                  SampleJob("2.HOST", "HOST\\bob", "compile", 2, 15),
                                  SampleJob("3.HOST", "HOST\\alice", "report", 1, 10),
                                  SampleJob("4.HOST", "HOST\\bob", "backup", 3, 5)}));
  s.queues.push_back(SampleQueue("Night", open_stopped, 1,
                                 {SampleJob("5.HOST", "HOST\\bob", "index", 1, 12),
                                  SampleJob("6.HOST", "HOST\\alice", "cleanup", 4, 8),
                                  SampleJob("7.HOST", "HOST\\bob", "rotate", 8, 3)}));
  // The empty case: no jobs, so jobCount is 0.
  s.queues.push_back(SampleQueue("Archive", closed_stopped, 1, {}));
  return s;
}

}  // namespace qweb_test
