// Web jobs endpoint benchmark: the time qweb takes to serve GET /api/jobs for 10,000 jobs beside
// the time of the BatchEnumJobs listing call those jobs come from, in one run, against two batch
// servers in an instance of its own: first a stand-in on the real pipe that answers the server,
// queue and job listings with the service's own record encoders, then the real service with as
// many jobs submitted into a stopped queue (its part is left out, and said so, while the service
// does not list jobs). qweb is served in process (its WebServer and snapshot reading, on a
// loopback port) and asked over TCP. Usage: web_jobs_bench [JOBS [ROUNDS]] (defaults 10000 and
// 20); medians are printed.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "qclient/admin_calls.h"
#include "qclient/job_calls.h"
#include "qclient/protocol.h"
#include "qclient/submit_call.h"
#include "request/admin_records.h"
#include "request/codec.h"
#include "request/job_records.h"
#include "snapshot.h"
#include "testing/http_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

using Body = ScopedBody;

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

// Prints the figures for the batch server answering on the pipe now; false when it does not list
// `count` jobs of queue Work.
bool Measure(const char* label, size_t count, int rounds) {
  // The listing call alone (the first ask is too small; the call asks again with the size given).
  std::vector<double> listing;
  for (int r = 0; r < rounds; ++r) {
    std::vector<BatchJobInfo> listed;
    auto start = Clock::now();
    DWORD status = BatchEnumJobs("Work", kJobLevelSummary, nullptr, &listed);
    listing.push_back(Milliseconds(start));
    if (status != 0 || listed.size() != count) {
      std::printf("%s: BatchEnumJobs gave 0x%08lX and %zu jobs; its figures are left out\n", label,
                  static_cast<unsigned long>(status), listed.size());
      return false;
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
    std::exit(1);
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

  std::printf("%s: %zu jobs in one queue, median of %d rounds\n", label, count, rounds);
  std::printf("  %-52s %9.2f ms\n", "BatchEnumJobs(queue, level 1)", Median(listing));
  std::printf("  %-52s %9.2f ms  (%zu bytes)\n", "GET /api/jobs, server read for the request",
              jobs_fresh, jobs_bytes);
  std::printf("  %-52s %9.2f ms  (%zu bytes)\n", "GET /api/jobs, from the cached reading",
              jobs_warm, warm_bytes);
  std::printf("  %-52s %9.2f ms  (%zu bytes)\n",
              "GET /api/status (what the page polls), read fresh", status_fresh, status_bytes);
  return true;
}

// Every owner maps to `account`, so that the submissions are taken.
void MapEveryOwnerTo(const char* account) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  HKEY key = nullptr;
  if (!LookupAccountNameA(nullptr, account, sid, &sid_size, domain, &domain_size, &use) ||
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*",
                      0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "web_jobs_bench: cannot map the owners to %s\n", account);
    std::exit(1);
  }
  RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid));
  RegCloseKey(key);
}

// The real service with `count` jobs submitted into the stopped queue Work.
void MeasureService(int count, int rounds) {
  MapEveryOwnerTo("nobody");
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, "JOBHALL", SERVICE_ALL_ACCESS) : nullptr;
  if (!service || !StartServiceA(service, 0, nullptr)) {
    std::fprintf(stderr, "web_jobs_bench: the service did not start (%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
  }
  BatchServerInfo server;
  for (int i = 0; i < 400 && BatchGetServer(nullptr, &server) != 0; ++i) Sleep(50);
  BatchQueueSettings work;
  work.name = "Work";
  DWORD status = BatchCreateQueue(work, nullptr);
  if (status == 0) status = BatchOpenQueue("Work", nullptr);
  // The jobs are an ordinary account's own (the service takes no job whose owner is not the
  // requester): this program again, as nobody, submits them.
  const std::string script = "/tmp/qarden-web-bench-" + std::to_string(::getpid()) + ".cmd";
  std::ofstream(script) << "echo bench\n";
  ::chmod(script.c_str(), 0644);
  auto start = Clock::now();
  const passwd* nobody = ::getpwnam("nobody");
  if (status == 0 && nobody) {
    std::string words[] = {"web_jobs_bench", "--submit", std::to_string(count), script};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
          ::setresuid(uid, uid, uid) == 0)
        ::execv("/proc/self/exe", argv);
      _exit(127);
    }
    int child_status = 0;
    ::waitpid(child, &child_status, 0);
    status = WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0 ? 0 : ERROR_GEN_FAILURE;
  }
  ::unlink(script.c_str());
  if (status != 0) {
    std::printf("service: the queue or the submissions failed (0x%08lX)\n",
                static_cast<unsigned long>(status));
  } else {
    std::printf("service: %d jobs submitted in %.1f s\n", count, Milliseconds(start) / 1000);
    Measure("service", static_cast<size_t>(count), rounds);
  }
  SERVICE_STATUS stopped{};
  ControlService(service, SERVICE_CONTROL_STOP, &stopped);
  for (int i = 0; i < 600 && QueryServiceStatus(service, &stopped) &&
                  stopped.dwCurrentState != SERVICE_STOPPED;
       ++i)
    Sleep(100);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace

// The submitting child: COUNT jobs of SCRIPT into Work as this process's account.
int Submit(int count, const std::string& script) {
  for (int i = 0; i < count; ++i) {
    BatchSubmission job;
    job.queue = "Work";
    job.script = script;
    job.jobName = "nightly-report-" + std::to_string(i);
    std::string id;
    if (DWORD status = BatchSubmitJob(job, nullptr, &id)) {
      std::printf("service: submission %d refused with 0x%08lX\n", i,
                  static_cast<unsigned long>(status));
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--submit") return Submit(std::atoi(argv[2]), argv[3]);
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
  {
    StandIn stand_in(jobs);
    Measure("stand-in server", jobs.size(), rounds);
    stand_in.Stop();
    BatchServerInfo last;
    BatchGetServer(nullptr, &last);  // the stand-in's last client
  }
  MeasureService(count, rounds);
  std::filesystem::remove_all(root);
  return 0;
}
