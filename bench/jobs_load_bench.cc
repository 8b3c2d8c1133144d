// Job loading benchmark: the time the start-up takes to load stored jobs (LoadJobs over the Jobs
// key, each job read value by value, activated and entered in its queue and the job table), and
// the heap each loaded job holds. The jobs are stored first the way the service stores them (one
// made by CreateJob, the others written value for value after it). Usage:
// jobs_load_bench [COUNT [DIRECTORY]] (defaults 100000 and /var/tmp); each run works in a fresh
// instance directory below DIRECTORY and removes it. Goal: under 2 s and at most 4 KiB a job.
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/batch_server.h"
#include "job/job_table.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "queue/queue_set.h"
#include "queue/registry_values.h"
#include "stored_jobs.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

constexpr const char* kProgram = "jobs_load_bench";

void Check(bool ok, const char* what) { bench::Check(kProgram, ok, what); }

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const std::string base = argc > 2 ? argv[2] : "/var/tmp";
  const std::string root = bench::MakeInstance(kProgram, base, "qarden-jobs-bench");
  BatchServer server;
  bench::OpenServer(kProgram, server);
  Clock::time_point stored = Clock::now();
  bench::StoreJobs(kProgram, server, count);
  std::printf("stored %ld jobs in %.1f s\n", count, Seconds(stored));

  // As at a start-up: the queue set and the job table are empty, the queues load first.
  Check(LoadQueues(), "loading the queue");
  malloc_trim(0);
  size_t heap_before = HeapInUse();
  Clock::time_point loading = Clock::now();
  Check(LoadJobs(), "loading the jobs");
  double load_seconds = Seconds(loading);
  size_t heap_after = HeapInUse();
  size_t loaded = JobSnapshot().size();
  std::printf("loaded %zu jobs in %.3f s (%.1f us a job; goal: 100000 in under 2 s)\n", loaded,
              load_seconds, load_seconds * 1e6 / static_cast<double>(loaded ? loaded : 1));
  std::printf(
      "heap held per loaded job: %.0f bytes (goal: at most 4096)\n",
      static_cast<double>(heap_after - heap_before) / static_cast<double>(loaded ? loaded : 1));

  FreeQueues();
  FreeJobs();
  SetTheServer(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return loaded == static_cast<size_t>(count) ? 0 : 1;
}
