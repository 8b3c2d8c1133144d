// Job submissions acknowledged per second by a real qarden (in an instance of its own, under the
// service control manager), with 1 client in a loop and with 8 clients at once, beside the
// platform's raw named-pipe round trips in the same run. Each submission is a whole request of
// code 6: checks, the job's key and spool directory, the copy of a small script, the commit of its
// registry writes and the reply. The queue is open and stopped, so the jobs stay.
// Usage: submit_bench [registrysync] (normal when left out; full syncs the WAL at every commit).
// Run as the superuser, the submitting clients are a process of the account "nobody" (the
// service takes jobs from user accounts only), started with setpriv; the pipe round trips are
// measured in the benchmark's own process.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/win32.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/submit_call.h"
#include "round_trips.h"

namespace {

constexpr int kRounds = 3;
constexpr char kAnyOwnerKey[] = "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*";

std::string g_script;

DWORD SubmitStatus() {
  BatchSubmission job;
  job.queue = "Bench";
  job.script = g_script;
  job.jobName = "bench";
  std::string id;
  return BatchSubmitJob(job, nullptr, &id);
}

bool SubmitOne() { return SubmitStatus() == 0; }

// Every owner is mapped to `account`.
bool MapEveryOwnerTo(const std::string& account) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use))
    return false;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnyOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool g_as_nobody = false;
std::string g_self;

// Submissions per second of `clients` threads: here, or in a process of the account "nobody".
double Submissions(int clients) {
  if (!g_as_nobody) return bench::Measure(clients, SubmitOne);
  std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups " + g_self +
                        " --client " + std::to_string(clients) + " " + g_script;
  FILE* child = popen(command.c_str(), "r");
  if (!child) return 0;
  double rate = 0;
  if (std::fscanf(child, "%lf", &rate) != 1) rate = 0;
  pclose(child);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--client") {
    g_script = argv[3];
    std::printf("%.0f\n", bench::Measure(std::atoi(argv[2]), SubmitOne));
    return 0;
  }
  const char* sync = argc > 1 ? argv[1] : "normal";
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  char me[256];
  DWORD me_size = sizeof me;
  g_as_nobody = GetUserNameA(me, &me_size) && std::string(me) == "root";
  std::random_device random;
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qarden-submit-bench-" + std::to_string(random()));
  std::string make = std::string(QARDEN_SOURCE_DIR) + "/scripts/new-instance " + root.string() +
                     " " + QARDEN_BIN_DIR + " >/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "submit_bench: could not make an instance in %s\n", root.c_str());
    return 1;
  }
  platform::SetInstanceRoot(root.string());
  if (!platform::WriteSetting("registrysync", sync) ||
      !MapEveryOwnerTo(g_as_nobody ? "nobody" : me)) {
    std::fprintf(stderr, "submit_bench: could not set the instance up (%u)\n", GetLastError());
    return 1;
  }
  g_script = (root / "bench.cmd").string();
  std::ofstream(g_script) << "echo benchmark\n";
  std::filesystem::permissions(root, std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, "JOBHALL", SERVICE_ALL_ACCESS) : nullptr;
  if (!service || !StartServiceA(service, 0, nullptr)) {
    std::fprintf(stderr, "submit_bench: the service did not start (%u)\n", GetLastError());
    return 1;
  }
  for (int i = 0; i < 200 && !WaitNamedPipeA("\\\\.\\pipe\\BatchPipe", 0); ++i) Sleep(50);
  BatchQueueSettings queue;
  queue.name = "Bench";
  DWORD status = BatchCreateQueue(queue, nullptr);
  if (status == 0) status = BatchOpenQueue("Bench", nullptr);
  if (status == 0 && Submissions(1) <= 0) status = ERROR_GEN_FAILURE;
  if (status != 0) {
    std::fprintf(stderr, "submit_bench: the queue or a first submission failed (%08X)\n", status);
    return 1;
  }

  std::printf("submit_bench: per second, median of %d alternating %lld s runs, registrysync %s\n",
              kRounds, static_cast<long long>(bench::kRun.count()), sync);
  std::printf("%8s %18s %16s %8s\n", "clients", "submissions/s", "pipe layer/s", "ratio");
  for (int clients : {1, 8}) {
    std::vector<double> submits, pipes;
    for (int round = 0; round < kRounds; ++round) {
      submits.push_back(Submissions(clients));
      pipes.push_back(bench::PipeRoundTrips(clients));
    }
    std::sort(submits.begin(), submits.end());
    std::sort(pipes.begin(), pipes.end());
    double submit = submits[kRounds / 2], pipe = pipes[kRounds / 2];
    std::printf("%8d %18.0f %16.0f %8.3f\n", clients, submit, pipe, pipe > 0 ? submit / pipe : 0.0);
  }
  SERVICE_STATUS stopped{};
  ControlService(service, SERVICE_CONTROL_STOP, &stopped);
  for (int i = 0; i < 600 && QueryServiceStatus(service, &stopped) &&
                  stopped.dwCurrentState != SERVICE_STOPPED;
       ++i)
    Sleep(100);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
