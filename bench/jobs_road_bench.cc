// The road of many small jobs through a real qarden (an instance of its own, under the service
// control manager): one client process of an ordinary account submits COUNT trivial scripts in a
// loop into a batch queue with run limit 60; the service schedules them, logs their owner on,
// runs each as that account and deletes it when it has ended. Printed: jobs per second from the
// first submission until the last job is gone; the dispatch latency of each job, from the
// moment its submission was acknowledged (it is queued) to the moment its script began to run
// (the script writes the time), median and 95th percentile; and the logon's part of it: one check
// of the owner's password and a logon the platform remembers (both measured alone in this
// process, the first logon of the account and the later ones). A second round, in the same run,
// gives every job a mail name and the end-of-job bit while the mail server (SMTPhost, on this
// machine's loopback) refuses connections: its dispatch latency stands beside the first's. The
// first two rounds' jobs note their start with date, a program the job's shell starts (about a
// millisecond of the figure); a third round's jobs run under bash and note it with the shell's own
// clock, which starts nothing. Needs
// the superuser (it makes the test accounts) and a service with its job launch built in.
// Usage: jobs_road_bench [COUNT] (default 200).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exec/job_launch.h"
#include "host/batch_server.h"
#include "job/batch_job.h"
#include "job_owner_setup.h"
#include "mapping/mapping_admin.h"
#include "platform/instance.h"
#include "platform/lsa.h"
#include "platform/registry.h"
#include "platform/win32.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kServiceKey[] = "SOFTWARE\\Corvath\\Batch Service";
constexpr char kJobsKey[] = "SOFTWARE\\Corvath\\Batch Service\\Jobs";
constexpr int kMailPort = 25;  // the service's mail server port
constexpr char kPassword[] = "Road-runner 60";
constexpr DWORD kRunLimit = 60;

// Whether this build's service launches jobs (a build without the launch answers
// BATCH_ERR_NOT_SUPPORTED to every start).
bool LaunchIsBuiltIn() {
  BatchServer server;
  BatchServer* before = TheServer();
  SetTheServer(&server);
  BatchJob arriving;
  HANDLE thread = exec::StartJob(&arriving);
  DWORD error = GetLastError();
  SetTheServer(before);
  return thread == nullptr && error != BATCH_ERR_NOT_SUPPORTED;
}

double At(std::vector<double> values, double quantile) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(quantile * static_cast<double>(values.size() - 1))];
}

int CountJobKeys() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kJobsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD subkeys = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return static_cast<int>(subkeys);
}

// The interactive logon block of user and password (UTF-16 strings after the record).
std::vector<BYTE> LogonBlock(const std::string& user, const std::string& password) {
  std::u16string strings[] = {u"", std::u16string(user.begin(), user.end()),
                              std::u16string(password.begin(), password.end())};
  size_t size = sizeof(MSV1_0_INTERACTIVE_LOGON);
  for (const auto& s : strings) size += (s.size() + 1) * sizeof(WCHAR);
  std::vector<BYTE> bytes(size, 0);
  auto* logon = reinterpret_cast<MSV1_0_INTERACTIVE_LOGON*>(bytes.data());
  logon->MessageType = MsV1_0InteractiveLogon;
  auto* next = reinterpret_cast<WCHAR*>(logon + 1);
  UNICODE_STRING* fields[] = {&logon->LogonDomainName, &logon->UserName, &logon->Password};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(next, strings[i].data(), strings[i].size() * sizeof(WCHAR));
    fields[i]->Length = static_cast<USHORT>(strings[i].size() * sizeof(WCHAR));
    fields[i]->MaximumLength = static_cast<USHORT>(fields[i]->Length + sizeof(WCHAR));
    fields[i]->Buffer = next;
    next += strings[i].size() + 1;
  }
  return bytes;
}

int Fail(const char* what) {
  std::fprintf(stderr, "jobs_road_bench: %s (error %lu)\n", what,
               static_cast<unsigned long>(GetLastError()));
  return 1;
}

struct LogonTimes {
  double first_us = -1;       // the account's first logon in this process: a password check
  double remembered_us = -1;  // the median of the later ones, within the remembered time
};

// The times of `rounds` logons of `user` through the platform, in microseconds; negative when a
// logon fails.
LogonTimes LogonMicroseconds(const std::string& user, int rounds) {
  LogonTimes result;
  char name_text[] = "Road Bench";
  LSA_STRING name{static_cast<USHORT>(std::strlen(name_text)),
                  static_cast<USHORT>(sizeof name_text), name_text};
  HANDLE lsa = nullptr;
  if (LsaRegisterLogonProcess(&name, &lsa, nullptr) != STATUS_SUCCESS) return result;
  char package_text[] = MSV1_0_PACKAGE_NAME;
  LSA_STRING package_name{static_cast<USHORT>(std::strlen(package_text)),
                          static_cast<USHORT>(sizeof package_text), package_text};
  ULONG package = 0;
  LsaLookupAuthenticationPackage(lsa, &package_name, &package);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    std::vector<BYTE> block = LogonBlock(user, kPassword);
    char origin_text[] = "bench";
    LSA_STRING origin{5, 6, origin_text};
    TOKEN_SOURCE source{};
    std::memcpy(source.SourceName, "qbench", 6);
    QUOTA_LIMITS quotas;
    PVOID profile = nullptr;
    ULONG profile_length = 0;
    LUID logon_id{};
    HANDLE token = nullptr;
    NTSTATUS sub_status = 0;
    Clock::time_point start = Clock::now();
    NTSTATUS status = LsaLogonUser(lsa, &origin, Interactive, package, block.data(),
                                   static_cast<ULONG>(block.size()), nullptr, &source, &profile,
                                   &profile_length, &logon_id, &token, &quotas, &sub_status);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (profile) LsaFreeReturnBuffer(profile);
    if (token) CloseHandle(token);
    if (status != STATUS_SUCCESS) {
      std::fprintf(stderr, "jobs_road_bench: the logon failed (status %08lX)\n",
                   static_cast<unsigned long>(status));
      LsaDeregisterLogonProcess(lsa);
      return result;
    }
    times.push_back(us);
  }
  LsaDeregisterLogonProcess(lsa);
  result.first_us = times.front();
  times.erase(times.begin());
  result.remembered_us = At(times, 0.5);
  return result;
}

// Whether a connection to `port` on the loopback is refused.
bool LoopbackPortRefuses(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused =
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
  ::close(s);
  return refused;
}

// One round: COUNT jobs submitted by the client into `queue` (with mail to `mail_name` and the
// end-of-job bit when it is not empty), until every job has ended and is gone.
struct Round {
  bool ok = false;
  double submit_seconds = 0, seconds = 0;
  int left = 0, as_owner = 0;
  std::vector<double> latencies;
};

// How a job notes when it began to run: its shell starts date (the clock read by a program the
// job starts), or bash reads its own clock (EPOCHREALTIME: no program started for it).
enum class JobClock { kDate, kShell };

Round RunRound(const std::string& queue_name, int count, const std::string& mail_name,
               const std::string& user, const platform_test::TestAccounts& accounts,
               JobClock clock = JobClock::kDate) {
  Round round;
  BatchQueueSettings queue;
  queue.name = queue_name;
  queue.runLimit = kRunLimit;
  queue.shells = {clock == JobClock::kShell ? "bash=/bin/bash" : "sh=/bin/sh"};
  queue.defaultShell = clock == JobClock::kShell ? "bash" : "sh";
  if (BatchCreateQueue(queue, nullptr) || BatchOpenQueue(queue_name.c_str(), nullptr) ||
      BatchStartQueue(queue_name.c_str(), nullptr)) {
    Fail("could not make the queue");
    return round;
  }

  // The trivial job: it notes when it began to run, and as whom.
  std::string folder = "/tmp/qarden-road." + std::to_string(::getpid()) + "." + queue_name;
  std::system(("rm -rf " + folder + " && mkdir -m 777 " + folder).c_str());
  std::string script = folder + "/road.sh";
  if (clock == JobClock::kShell)
    std::ofstream(script) << "printf '%s000\\n' \"${EPOCHREALTIME/./}\" > " << folder
                          << "/$QSUB_REQID.start\n";
  else
    std::ofstream(script) << "/usr/bin/date +%s%N > " << folder << "/$QSUB_REQID.start\n";
  std::ofstream(script, std::ios::app) << "/usr/bin/id -un >> " << folder << "/$QSUB_REQID.start\n";
  std::filesystem::permissions(script, std::filesystem::perms(0644));

  platform_test::ProgramOptions options;
  options.uid = accounts.uid_b;
  options.gid = accounts.gid_b;
  std::vector<std::string> arguments = {queue_name, script, std::to_string(count)};
  if (!mail_name.empty()) arguments.push_back(mail_name);
  Clock::time_point begun = Clock::now();
  platform_test::RunningProgram client(std::string(QARDEN_BIN_DIR) + "/jobs_road_client", arguments,
                                       options);
  platform_test::ProgramResult submitted = client.Finish();
  if (submitted.status != 0) {
    std::fprintf(stderr, "%s", submitted.err.c_str());
    Fail("the client failed");
    return round;
  }
  round.submit_seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  // Until every job has ended and is gone (a bound only against a job that never ends).
  while (CountJobKeys() > 0 && std::chrono::duration<double>(Clock::now() - begun).count() < 600)
    Sleep(1);
  round.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  round.left = CountJobKeys();

  std::map<std::string, long long> acknowledged;
  std::istringstream lines(submitted.out);
  std::string id;
  long long when = 0;
  while (lines >> id >> when) acknowledged[id] = when;
  for (const auto& [job, at] : acknowledged) {
    std::ifstream started(folder + "/" + job + ".start");
    long long ran = 0;
    std::string who;
    if (!(started >> ran >> who)) continue;
    round.latencies.push_back(static_cast<double>(ran - at) / 1e6);
    if (who == user) ++round.as_owner;
  }
  std::system(("rm -rf " + folder).c_str());
  round.ok = round.left == 0 && static_cast<int>(round.latencies.size()) == count;
  return round;
}

void PrintRound(const char* what, int count, const Round& round) {
  std::printf("  %s:\n", what);
  std::printf("    submitted in %.3f s; all completed after %.3f s: %.1f jobs/s (%d left)\n",
              round.submit_seconds, round.seconds, count / round.seconds, round.left);
  std::printf("    ran as their owner: %d of %zu that ran\n", round.as_owner,
              round.latencies.size());
  std::printf("    dispatch latency (queued to running): median %.2f ms, 95th percentile %.2f ms\n",
              At(round.latencies, 0.5), At(round.latencies, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  if (count < 1) return 2;
  if (!LaunchIsBuiltIn()) {
    std::printf("jobs_road_bench: this build's service has no job launch yet; nothing measured\n");
    return 3;
  }
  if (!platform_test::TestAccounts::CanCreate()) {
    std::printf("jobs_road_bench: needs the superuser (it makes an ordinary account)\n");
    return 3;
  }
  std::random_device random;
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qarden-road-bench-" + std::to_string(random()));
  std::string make = std::string(QARDEN_SOURCE_DIR) + "/scripts/new-instance " + root.string() +
                     " " + QARDEN_BIN_DIR + " >/dev/null";
  if (std::system(make.c_str()) != 0) return Fail("could not make an instance");
  platform::SetInstanceRoot(root.string());

  // The owner: an ordinary account with a password, every owner mapped to it with that password
  // stored, as an administrator sets it up.
  platform_test::TestAccounts accounts;
  if (!accounts.ok()) return Fail("could not make the accounts");
  std::string user = accounts.user_b;
  struct HomeRemoval {
    std::string account;
    ~HomeRemoval() { job_owner::RemoveHome(account); }
  } home_removal{user};
  std::string why;
  if (!job_owner::MapEveryOwnerTo(user, &why) ||
      !job_owner::LetAccountRunJobs(user, kPassword, &why)) {
    std::fprintf(stderr, "jobs_road_bench: %s\n", why.c_str());
    return Fail("could not make the owner the account jobs run as");
  }
  platform::WriteSetting("admingroup", accounts.group);

  // The mail server: this machine's loopback, where nothing listens on the mail port.
  const bool refusing = LoopbackPortRefuses(kMailPort);
  HKEY service_key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &service_key, nullptr) != ERROR_SUCCESS ||
      RegSetValueExA(service_key, "SMTPhost", 0, REG_SZ, reinterpret_cast<const BYTE*>("127.0.0.1"),
                     10) != ERROR_SUCCESS)
    return Fail("could not name the mail server");
  RegCloseKey(service_key);

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, "JOBHALL", SERVICE_ALL_ACCESS) : nullptr;
  if (!service || !StartServiceA(service, 0, nullptr)) return Fail("the service did not start");
  for (int i = 0; i < 200 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i) Sleep(50);

  Round plain = RunRound("Road", count, "", user, accounts);
  Round mailed = RunRound("Mailed", count, "road@localhost", user, accounts);
  Round shell_clock = RunRound("Clocked", count, "", user, accounts, JobClock::kShell);
  LogonTimes logon = LogonMicroseconds(user, 51);

  std::printf("jobs_road_bench: %d trivial jobs from one client into a queue with run limit %lu\n",
              count, static_cast<unsigned long>(kRunLimit));
  PrintRound("without mail", count, plain);
  PrintRound(refusing ? "with mail at the end, the mail server refusing connections"
                      : "with mail at the end (the mail server's port is NOT refusing)",
             count, mailed);
  PrintRound("without mail, the start read by the job's shell itself (bash's EPOCHREALTIME)", count,
             shell_clock);
  if (logon.first_us >= 0) {
    double median = At(plain.latencies, 0.5);
    std::printf(
        "  one check of the owner's password: %.2f ms, once per owner and %s s; a logon\n"
        "    within that time: %.2f ms (%.0f%% of the median latency without mail)\n",
        logon.first_us / 1000, platform::Setting("logoncache", "300").c_str(),
        logon.remembered_us / 1000, median > 0 ? 100 * logon.remembered_us / 1000 / median : 0.0);
  }

  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  for (int i = 0;
       i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED;
       ++i)
    Sleep(100);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return plain.ok && mailed.ok && shell_clock.ok ? 0 : 1;
}
