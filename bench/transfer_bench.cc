// The file transfer request's rate: a 100 MB script sent by a peer server to a real qarden (code 32
// without a path: the service reads the pipe and writes the job's spool file), beside a raw copy
// of the same file through the platform's named pipe to a thread that writes it to a file, in one
// run, alternating, median of the rounds. The peer is this process acting as instance A's service
// account, which instance B's host table names; each round routes a new job and sends its script.
// Then routed jobs per second between two running services: jobs wait in a stopped routing queue
// of instance A whose destination is B's queue, the queue starts, and the rate is the jobs over
// the time until the last of them is queued at B (submitted there, its script arrived), median of
// the rounds.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/service.h"
#include "platform/win32.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/batch_calls.h"
#include "qclient/job_calls.h"
#include "qclient/job_records.h"
#include "qclient/protocol.h"
#include "qclient/submit_call.h"

namespace {

constexpr int kRounds = 5;
constexpr size_t kFileSize = 100u * 1000 * 1000;
constexpr int kRoutingRounds = 3;
int g_routed_jobs = 200;  // --jobs N
DWORD g_route_limit = 8;  // --route-limit N: routings of A's queue at once
bool g_transfers = true;  // --routing-only leaves the 100 MB rounds out
constexpr DWORD kPiece = 64 * 1024;
constexpr char kRawPipe[] = "\\\\.\\pipe\\TransferBench";
namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Copies `source` into `pipe` in pieces; the reader sees the end when the pipe closes.
bool SendFile(const std::string& source, HANDLE pipe) {
  HANDLE file = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<char> buffer(kPiece);
  bool ok = true;
  for (;;) {
    DWORD got = 0, put = 0;
    if (!ReadFile(file, buffer.data(), kPiece, &got, nullptr)) ok = false;
    if (!ok || got == 0) break;
    if (!WriteFile(pipe, buffer.data(), got, &put, nullptr) || put != got) {
      ok = false;
      break;
    }
  }
  CloseHandle(file);
  return ok;
}

// The raw copy: a server thread takes the pipe's bytes into `target` until the end of the stream.
double RawCopy(const std::string& source, const std::string& target) {
  HANDLE server = CreateNamedPipeA(kRawPipe, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return 0;
  auto start = std::chrono::steady_clock::now();
  std::thread receiver([&] {
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    HANDLE file = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<char> buffer(kPiece);
    DWORD got = 0, put = 0;
    while (ReadFile(server, buffer.data(), kPiece, &got, nullptr) && got > 0)
      if (!WriteFile(file, buffer.data(), got, &put, nullptr)) break;
    CloseHandle(file);
    DisconnectNamedPipe(server);
  });
  HANDLE client =
      CreateFileA(kRawPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  bool ok = client != INVALID_HANDLE_VALUE && SendFile(source, client);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  receiver.join();
  double seconds = Seconds(start);
  CloseHandle(server);
  return ok ? seconds : 0;
}

// One routed job and its script through the service: the submission, then code 32.
double ServiceCopy(const std::string& b_name, const std::string& a_name, int round,
                   const std::string& source) {
  // Far above the ids A's own service gives its routed jobs later, which B must take.
  std::string id = std::to_string(900000 + round) + "." + a_name;
  RoutedJobRecord job{};
  job.jobId = id.data();
  std::string owner = a_name + "\\nobody";
  job.owner = owner.data();
  std::string script = source;
  job.script = script.data();
  job.priority = 2000;
  job.runPriority = 32;
  job.origin = 1;
  job.holds = 1;  // held, so that the job does not start once its script has come
  std::string destination = "Work@" + b_name;
  auto start = std::chrono::steady_clock::now();
  DWORD result = PipeSubmitJob(destination.c_str(), job);
  double seconds = Seconds(start);
  if (result != 0) std::fprintf(stderr, "transfer_bench: PipeSubmitJob gave %08X\n", result);
  return result == 0 ? seconds : 0;
}

// In the instance in force: every owner of any host maps to `account`.
bool MapEveryOwnerTo(const char* account) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  HKEY key = nullptr;
  if (!LookupAccountNameA(nullptr, account, sid, &sid_size, domain, &domain_size, &use) ||
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*",
                      0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  bool written =
      RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

// The service of the instance `root`, started (its pipe open) or stopped.
struct RunningService {
  std::string root;
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;

  bool Start() {
    platform::SetInstanceRoot(root);
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    service = manager ? OpenServiceA(manager, "JOBHALL", SERVICE_ALL_ACCESS) : nullptr;
    if (!service || !StartServiceA(service, 0, nullptr)) return false;
    for (int i = 0; i < 200 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i) Sleep(50);
    return WaitNamedPipeA(qclient::kBatchPipeName, 0);
  }
  // Stops the service and waits (a minute at most) until its process has ended.
  void Stop() {
    if (!service) return;
    platform::SetInstanceRoot(root);
    SERVICE_STATUS stop{};
    ControlService(service, SERVICE_CONTROL_STOP, &stop);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    auto start = std::chrono::steady_clock::now();
    while ((status.dwCurrentState != SERVICE_STOPPED || status.dwProcessId != 0) &&
           Seconds(start) < 60) {
      SERVICE_STATUS_PROCESS next{};
      if (platform::WaitForServiceStatusChange(service, status, 1000, &next)) status = next;
    }
    if (status.dwProcessId != 0)
      std::fprintf(stderr, "transfer_bench: the service of %s did not end\n", root.c_str());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    service = nullptr;
    manager = nullptr;
  }
};

// The jobs of B's queue "Work" that are queued (arrived whole); -1 when the listing fails.
int QueuedAtB(const std::string& b_root) {
  platform::SetInstanceRoot(b_root);
  std::vector<BatchJobInfo> jobs;
  if (BatchEnumJobs("Work", kJobLevelSummary, nullptr, &jobs) != 0) return -1;
  int queued = 0;
  for (const BatchJobInfo& job : jobs) queued += job.state == 1 ? 1 : 0;
  return queued;
}

// One routing round: g_routed_jobs jobs submitted into A's stopped queue "Route", the queue
// started, and the seconds until B has them all queued (0 on a failure). B's queue is emptied of
// them afterwards.
double RoutingRound(const std::string& a_root, const std::string& a_name, const std::string& b_root,
                    const std::string& script) {
  platform::SetInstanceRoot(a_root);
  BatchSubmission job;
  job.queue = "Route";
  job.script = script;
  job.owner = a_name + "\\SYSTEM";  // this process, the superuser, as the service knows it
  for (int i = 0; i < g_routed_jobs; ++i) {
    std::string id;
    if (DWORD status = BatchSubmitJob(job, nullptr, &id)) {
      std::fprintf(stderr, "transfer_bench: a submission into Route gave %08X\n", status);
      return 0;
    }
  }
  int before = QueuedAtB(b_root);
  for (int i = 0; before < 0 && i < 100; ++i) {
    Sleep(50);
    before = QueuedAtB(b_root);
  }
  if (before < 0) return 0;
  platform::SetInstanceRoot(a_root);
  auto start = std::chrono::steady_clock::now();
  if (BatchStartQueue("Route", nullptr) != 0) return 0;
  // A listing that fails (B busy with the routed jobs' connections) is asked again.
  int queued = before;
  while (queued < before + g_routed_jobs && Seconds(start) < 300) {
    Sleep(20);
    queued = std::max(queued, QueuedAtB(b_root));
  }
  double seconds = Seconds(start);
  platform::SetInstanceRoot(a_root);
  BatchStopQueue("Route", nullptr);
  if (queued != before + g_routed_jobs) {
    std::fprintf(stderr, "transfer_bench: %d of %d routed jobs arrived at B\n", queued - before,
                 g_routed_jobs);
    return 0;
  }
  platform::SetInstanceRoot(b_root);
  std::vector<BatchJobInfo> jobs;
  BatchEnumJobs("Work", kJobLevelSummary, nullptr, &jobs);
  for (const BatchJobInfo& arrived : jobs)
    if (arrived.state == 1 && arrived.id) BatchDeleteJob(arrived.id->c_str(), nullptr);
  return seconds;
}

std::string MakeInstance(const std::string& root, const std::string& name) {
  if (!Shell(std::string(QARDEN_SOURCE_DIR) + "/scripts/new-instance " + root + " " +
             QARDEN_BIN_DIR + " >/dev/null"))
    return "";
  platform::SetInstanceRoot(root);
  platform::WriteSetting("computername", name);
  return root;
}

void WriteHosts(const std::string& root, const std::string& text) {
  std::ofstream(root + "/hosts") << text;
  fs::permissions(root + "/hosts", fs::perms(0644));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      g_routed_jobs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--route-limit" && i + 1 < argc) {
      g_route_limit = static_cast<DWORD>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--routing-only") {
      g_transfers = false;
    } else {
      std::fprintf(stderr, "usage: transfer_bench [--jobs N] [--route-limit N] [--routing-only]\n");
      return 2;
    }
  }
  std::random_device random;
  const std::string tag = std::to_string(random() % 100000);
  const std::string a_name = "BENCHA" + tag, b_name = "BENCHB" + tag;
  const fs::path base = fs::temp_directory_path() / ("qarden-transfer-bench-" + tag);
  const std::string a_root = (base / "a").string(), b_root = (base / "b").string();
  fs::create_directories(base);
  if (MakeInstance(a_root, a_name).empty() || MakeInstance(b_root, b_name).empty()) {
    std::fprintf(stderr, "transfer_bench: could not make the instances under %s\n", base.c_str());
    return 1;
  }
  WriteHosts(a_root, b_name + " instance " + b_root + "\n");
  WriteHosts(b_root, a_name + " instance " + a_root + " service=0\n");
  // B: every owner runs as nobody; a queue "Work".
  platform::SetInstanceRoot(b_root);
  if (!MapEveryOwnerTo("nobody")) {
    std::fprintf(stderr, "transfer_bench: could not map the owners\n");
    return 1;
  }
  RunningService b_service{b_root};
  if (!b_service.Start()) {
    std::fprintf(stderr, "transfer_bench: B's service did not start (%u)\n", GetLastError());
    return 1;
  }
  BatchQueueSettings work;
  work.name = "Work";
  if (BatchCreateQueue(work, nullptr) != 0 || BatchOpenQueue("Work", nullptr) != 0) {
    std::fprintf(stderr, "transfer_bench: the queue could not be made\n");
    return 1;
  }
  const std::string source = (base / "script.cmd").string();
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '#');
    for (size_t done = 0; done < kFileSize; done += block.size())
      out.write(block.data(),
                static_cast<std::streamsize>(std::min(block.size(), kFileSize - done)));
  }
  fs::permissions(source, fs::perms(0644));
  const std::string raw_target = (base / "raw.copy").string();

  std::vector<double> service_rates, raw_rates;
  for (int round = 0; g_transfers && round < kRounds; ++round) {
    platform::SetInstanceRoot(a_root);  // the peer: instance A's service account
    double service_seconds = ServiceCopy(b_name, a_name, round, source);
    std::error_code ignored;
    fs::remove(raw_target, ignored);
    double raw_seconds = RawCopy(source, raw_target);
    if (service_seconds <= 0 || raw_seconds <= 0) return 1;
    // Both copies must be whole: the arrived script in B's spool and the raw target.
    size_t arrived = 0;
    for (const auto& entry : fs::recursive_directory_iterator(b_root + "/windows/system32/spool"))
      if (entry.is_regular_file() && entry.file_size() == kFileSize) ++arrived;
    if (arrived != 1 || fs::file_size(raw_target) != kFileSize) {
      std::fprintf(stderr, "transfer_bench: a copy is not whole\n");
      return 1;
    }
    platform::SetInstanceRoot(b_root);
    BatchDeleteJob((std::to_string(900000 + round) + "." + a_name).c_str(), nullptr);
    service_rates.push_back(kFileSize / service_seconds / 1e6);
    raw_rates.push_back(kFileSize / raw_seconds / 1e6);
    // The arrived scripts fill B's spool: remove them between rounds.
    Shell("find " + b_root + "/windows/system32/spool -type f -size +10M -delete");
  }
  if (g_transfers) {
    std::sort(service_rates.begin(), service_rates.end());
    std::sort(raw_rates.begin(), raw_rates.end());
    double service_rate = service_rates[kRounds / 2], raw_rate = raw_rates[kRounds / 2];
    std::printf("transfer_bench: a %zu MB file, median of %d alternating rounds\n",
                kFileSize / 1000000, kRounds);
    std::printf("%-40s %10.0f MB/s\n", "code 32 (routed script, peer to service)", service_rate);
    std::printf("%-40s %10.0f MB/s\n", "raw named-pipe copy, file to file", raw_rate);
    std::printf("%-40s %10.2f\n", "ratio", raw_rate > 0 ? service_rate / raw_rate : 0.0);
    std::fflush(stdout);
  }

  // Routed jobs: A's service routes every owner as itself (the owners map to its own account,
  // so no logon is timed), into B's queue, which does not run them.
  platform::SetInstanceRoot(a_root);
  RunningService a_service{a_root};
  std::vector<double> routing_rates;
  const std::string small_script = (base / "small.cmd").string();
  std::ofstream(small_script) << "exit 0\n";
  fs::permissions(small_script, fs::perms(0644));
  if (!MapEveryOwnerTo("SYSTEM") || !a_service.Start()) {
    std::fprintf(stderr, "transfer_bench: A's service did not start\n");
  } else {
    BatchQueueSettings route;
    route.name = "Route";
    route.type = kQueueTypeRouting;
    route.shells = {"Work@" + b_name};
    route.runLimit = g_route_limit;
    if (BatchCreateQueue(route, nullptr) != 0 || BatchOpenQueue("Route", nullptr) != 0) {
      std::fprintf(stderr, "transfer_bench: the routing queue could not be made\n");
    } else {
      for (int round = 0; round < kRoutingRounds; ++round) {
        double seconds = RoutingRound(a_root, a_name, b_root, small_script);
        if (seconds <= 0) break;
        routing_rates.push_back(g_routed_jobs / seconds);
      }
    }
  }
  if (!routing_rates.empty()) {
    std::sort(routing_rates.begin(), routing_rates.end());
    std::printf("%-40s %10.1f jobs/s (%d jobs, %u at once, median of %zu rounds)\n",
                "routed jobs, A's routing queue to B", routing_rates[routing_rates.size() / 2],
                g_routed_jobs, static_cast<unsigned>(g_route_limit), routing_rates.size());
  } else {
    std::printf("%-40s %10s\n", "routed jobs, A's routing queue to B", "failed");
  }

  a_service.Stop();
  b_service.Stop();
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
