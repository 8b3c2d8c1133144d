// The road of many small jobs through a real qarden (an instance of its own, under the service
// control manager): one client process of an ordinary account submits COUNT trivial scripts in a
// loop into a batch queue with run limit 60; the service schedules them, logs their owner on,
// runs each as that account and deletes it when it has ended. Printed: jobs per second from the
// first submission until the last job is gone; the dispatch latency of each job, from the
// moment its submission was acknowledged (it is queued) to the moment its script began to run
// (the script writes the time), median and 95th percentile; and the part of it one check of the
// owner's password takes (the platform's logon, measured alone in this process). Needs the
// superuser (it makes the test accounts) and a service with its job launch built in.
// Usage: jobs_road_bench [COUNT] (default 200).
#include <unistd.h>

#include <algorithm>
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
#include "mapping/mapping_admin.h"
#include "platform/instance.h"
#include "platform/lsa.h"
#include "platform/win32.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kJobsKey[] = "SOFTWARE\\Corvath\\Batch Service\\Jobs";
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

// The median time of one password check of `user` (a logon through the platform), in
// microseconds; negative with the status when it fails.
double PasswordCheckMicroseconds(const std::string& user, int rounds) {
  char name_text[] = "Road Bench";
  LSA_STRING name{static_cast<USHORT>(std::strlen(name_text)),
                  static_cast<USHORT>(sizeof name_text), name_text};
  HANDLE lsa = nullptr;
  if (LsaRegisterLogonProcess(&name, &lsa, nullptr) != STATUS_SUCCESS) return -1;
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
      return -1;
    }
    times.push_back(us);
  }
  LsaDeregisterLogonProcess(lsa);
  return At(times, 0.5);
}

int Fail(const char* what) {
  std::fprintf(stderr, "jobs_road_bench: %s (error %lu)\n", what,
               static_cast<unsigned long>(GetLastError()));
  return 1;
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
  if (std::system(("echo '" + user + ":" + kPassword + "' | chpasswd").c_str()) != 0)
    return Fail("could not set the password");
  BOOL needs_password = FALSE;
  mapping::CredentialBlock block{};
  if (!mapping::AddUserMapping(nullptr, "*", "*", "", user.c_str(), &needs_password) ||
      !mapping::MakePasswordBlock(kPassword, &block) ||
      !mapping::SetAccountPassword(nullptr, "", user.c_str(), block.data()))
    return Fail("could not map the owner");
  platform::WriteSetting("admingroup", accounts.group);

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, "JOBHALL", SERVICE_ALL_ACCESS) : nullptr;
  if (!service || !StartServiceA(service, 0, nullptr)) return Fail("the service did not start");
  for (int i = 0; i < 200 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i) Sleep(50);

  BatchQueueSettings queue;
  queue.name = "Road";
  queue.runLimit = kRunLimit;
  queue.shells = {"sh=/bin/sh"};
  queue.defaultShell = "sh";
  if (BatchCreateQueue(queue, nullptr) || BatchOpenQueue("Road", nullptr) ||
      BatchStartQueue("Road", nullptr))
    return Fail("could not make the queue");

  // The trivial job: it notes when it began to run, and as whom.
  std::string folder = "/tmp/qarden-road." + std::to_string(::getpid());
  std::system(("rm -rf " + folder + " && mkdir -m 777 " + folder).c_str());
  std::string script = folder + "/road.sh";
  std::ofstream(script) << "/usr/bin/date +%s%N > " << folder << "/$QSUB_REQID.start\n"
                        << "/usr/bin/id -un >> " << folder << "/$QSUB_REQID.start\n";
  std::filesystem::permissions(script, std::filesystem::perms(0644));

  platform_test::ProgramOptions options;
  options.uid = accounts.uid_b;
  options.gid = accounts.gid_b;
  Clock::time_point begun = Clock::now();
  platform_test::RunningProgram client(std::string(QARDEN_BIN_DIR) + "/jobs_road_client",
                                       {"Road", script, std::to_string(count)}, options);
  platform_test::ProgramResult submitted = client.Finish();
  if (submitted.status != 0) {
    std::fprintf(stderr, "%s", submitted.err.c_str());
    return Fail("the client failed");
  }
  double submit_seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  // Until every job has ended and is gone (a bound only against a job that never ends).
  while (CountJobKeys() > 0 && std::chrono::duration<double>(Clock::now() - begun).count() < 600)
    Sleep(1);
  double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  int left = CountJobKeys();

  std::map<std::string, long long> acknowledged;
  std::istringstream lines(submitted.out);
  std::string id;
  long long when = 0;
  while (lines >> id >> when) acknowledged[id] = when;
  std::vector<double> latencies;
  int as_owner = 0;
  for (const auto& [job, at] : acknowledged) {
    std::ifstream started(folder + "/" + job + ".start");
    long long ran = 0;
    std::string who;
    if (!(started >> ran >> who)) continue;
    latencies.push_back(static_cast<double>(ran - at) / 1e6);
    if (who == user) ++as_owner;
  }
  double password_us = PasswordCheckMicroseconds(user, 50);
  double median = At(latencies, 0.5);

  std::printf("jobs_road_bench: %d trivial jobs from one client into a queue with run limit %lu\n",
              count, static_cast<unsigned long>(kRunLimit));
  std::printf("  submitted in %.3f s; all completed after %.3f s: %.1f jobs/s (%d left)\n",
              submit_seconds, seconds, count / seconds, left);
  std::printf("  ran as their owner: %d of %zu that ran\n", as_owner, latencies.size());
  std::printf("  dispatch latency (queued to running): median %.2f ms, 95th percentile %.2f ms\n",
              median, At(latencies, 0.95));
  if (password_us >= 0)
    std::printf("  one check of the owner's password: %.2f ms (%.0f%% of the median latency)\n",
                password_us / 1000, median > 0 ? 100 * password_us / 1000 / median : 0.0);

  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  for (int i = 0;
       i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED;
       ++i)
    Sleep(100);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  std::system(("rm -rf " + folder).c_str());
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return left == 0 && static_cast<int>(latencies.size()) == count ? 0 : 1;
}
