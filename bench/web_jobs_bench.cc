// Web jobs endpoint benchmark: the time qweb takes to serve GET /api/jobs for 10,000 jobs beside
// the time of the BatchEnumJobs listing call those jobs come from, in one run. The batch server is
// a stand-in on the real pipe (in an instance of its own) that answers the server, queue and job
// listings with the service's own record encoders, so both figures pay the same server side;
// qweb is served in process (its WebServer and snapshot reading, on a loopback port) and asked
// over TCP. Usage: web_jobs_bench [JOBS [ROUNDS]] (defaults 10000 and 20); medians are printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tools/web/tests/http_probe.h"
#include "http_server.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "qclient/admin_calls.h"
#include "qclient/job_calls.h"
#include "qclient/protocol.h"
#include "request/admin_records.h"
#include "request/codec.h"
#include "request/job_records.h"
#include "snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Body : MessageBody {
  Body() { InitBody(this); }
  ~Body() { FreeBody(this); }
};

// Answers the listings from fixed records until `stop` is set and one more client came.
class StandIn {
 public:
  StandIn(std::vector<BatchJobInfo> jobs) : jobs_(std::move(jobs)) {
    queue_.name = "Work";
    queue_.description = "benchmark jobs";
    queue_.type = kQueueTypeBatch;
    queue_.state = kAdmissionOpen | (kRunStarted << 8);
    queue_.priority = 10;
    queue_.jobCount = static_cast<DWORD>(jobs_.size());
    queue_.runLimit = 4;
    server_.state = 2;
    server_.defaultQueue = "Work";
    HANDLE first = Instance();
    thread_ = std::thread([this, first] {
      HANDLE pipe = first;
      while (pipe != INVALID_HANDLE_VALUE) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
        HANDLE next = stop_ ? INVALID_HANDLE_VALUE : Instance();
        Serve(pipe);
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = next;
      }
    });
  }
  ~StandIn() { thread_.join(); }
  void Stop() { stop_ = true; }

 private:
  static HANDLE Instance() {
    return CreateNamedPipeA(qclient::kBatchPipeName, PIPE_ACCESS_DUPLEX, 0,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  }
  void Serve(HANDLE pipe) {
    Body request, reply;
    DWORD code = 0;
    WORD version = 0;
    if (!ReadRequest(pipe, &request, &code, &version)) return;
    DWORD status = BATCH_ERR_NOT_SUPPORTED;
    const DWORD* n = request.numbers;
    if (code == REQUEST_GET_SERVER)
      status = BuildServerReply(server_, n[0], &reply);
    else if (code == REQUEST_ENUM_QUEUES)
      status = BuildQueueListReply({queue_}, n[0], n[1], &reply);
    else if (code == REQUEST_ENUM_JOBS)
      status = BuildJobListReply(jobs_, n[0], n[1], &reply);
    WriteStatus(pipe, status);
    if (status == 0) WriteReply(pipe, code, reply, version);
  }

  std::vector<BatchJobInfo> jobs_;
  BatchQueueInfo queue_;
  BatchServerInfo server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::random_device random;
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qarden-web-bench-" + std::to_string(random()));
  std::string make = std::string(QARDEN_SOURCE_DIR) + "/scripts/new-instance " + root.string() +
                     " " + QARDEN_BIN_DIR + " >/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "web_jobs_bench: could not make an instance in %s\n", root.c_str());
    return 1;
  }
  platform::SetInstanceRoot(root.string());

  std::vector<BatchJobInfo> jobs;
  for (int i = 0; i < count; ++i) {
    BatchJobInfo job;
    job.id = std::to_string(i) + ".BENCHHOST";
    job.owner = "BENCHHOST\\user" + std::to_string(i % 20);
    job.jobName = "nightly-report-" + std::to_string(i);
    job.state = i < 4 ? 2 : (i % 7 == 0 ? 3 : 1);
    job.priority = i % 30;
    job.size = 1000 + i % 500;
    jobs.push_back(job);
  }
  auto stand_in = std::make_unique<StandIn>(jobs);

  // The listing call alone (the first ask is too small; the call asks again with the size given).
  std::vector<double> listing;
  for (int r = 0; r < rounds; ++r) {
    std::vector<BatchJobInfo> listed;
    auto start = Clock::now();
    DWORD status = BatchEnumJobs("Work", kJobLevelSummary, nullptr, &listed);
    listing.push_back(Milliseconds(start));
    if (status != 0 || listed.size() != jobs.size()) {
      std::fprintf(stderr, "web_jobs_bench: BatchEnumJobs gave %lu and %zu jobs\n",
                   static_cast<unsigned long>(status), listed.size());
      return 1;
    }
  }

  // qweb reading the server afresh for every request (cache age 0), and with a warm cache.
  qweb::SnapshotCache fresh([] { return qweb::ReadSnapshot(""); }, std::chrono::milliseconds(0));
  qweb::SnapshotCache warm([] { return qweb::ReadSnapshot(""); }, std::chrono::hours(1));
  qweb::WebServer fresh_server([&fresh] { return fresh.Current(); });
  qweb::WebServer warm_server([&warm] { return warm.Current(); });
  qweb::ListenAddress address;
  address.port = 0;
  std::string problem;
  if (!fresh_server.Start(address, &problem) || !warm_server.Start(address, &problem)) {
    std::fprintf(stderr, "web_jobs_bench: %s\n", problem.c_str());
    return 1;
  }
  auto measure = [&](unsigned short port, const std::string& path, size_t* bytes) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      qweb_test::HttpAnswer answer = qweb_test::Get(port, path);
      times.push_back(Milliseconds(start));
      if (answer.status != 200) {
        std::fprintf(stderr, "web_jobs_bench: GET %s gave %d\n", path.c_str(), answer.status);
        std::exit(1);
      }
      *bytes = answer.body.size();
    }
    return Median(times);
  };
  size_t jobs_bytes = 0, status_bytes = 0, warm_bytes = 0;
  double jobs_fresh = measure(fresh_server.port(), "/api/jobs", &jobs_bytes);
  double status_fresh = measure(fresh_server.port(), "/api/status", &status_bytes);
  measure(warm_server.port(), "/api/jobs", &warm_bytes);  // fills the cache
  double jobs_warm = measure(warm_server.port(), "/api/jobs", &warm_bytes);

  std::printf("web_jobs_bench: %d jobs in one queue, median of %d rounds\n", count, rounds);
  std::printf("  %-52s %9.2f ms\n", "BatchEnumJobs(queue, level 1)", Median(listing));
  std::printf("  %-52s %9.2f ms  (%zu bytes)\n", "GET /api/jobs, server read for the request",
              jobs_fresh, jobs_bytes);
  std::printf("  %-52s %9.2f ms  (%zu bytes)\n", "GET /api/jobs, from the cached reading",
              jobs_warm, warm_bytes);
  std::printf("  %-52s %9.2f ms  (%zu bytes)\n",
              "GET /api/status (what the page polls), read fresh", status_fresh, status_bytes);

  fresh_server.Stop();
  warm_server.Stop();
  stand_in->Stop();
  BatchServerInfo last;
  BatchGetServer(nullptr, &last);  // the stand-in's last client
  stand_in.reset();
  std::filesystem::remove_all(root);
  return 0;
}
