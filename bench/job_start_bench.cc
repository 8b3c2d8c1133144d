// Job start benchmark: the time from StartJob to the job's process running (its first byte in the
// spool file "stdout"), with the service holding no other job and then 100,000, in one run; and
// apart from it, the cost of one logon through the LSA. The measured job runs /bin/echo as its
// shell (standard-input mode) as the service's own account and, as superuser with useradd, as a
// real account whose logon is kept from its first run (so the launch is measured without it).
// The 100,000 jobs are entered in the job table in memory (storing that many keys takes minutes).
// Usage: job_start_bench [ROUNDS] (default 200). Goal: at most 1.5 ms each.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exec/job_launch.h"
#include "exec/logon_record.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "job/job_table.h"
#include "mapping/mapping_admin.h"
#include "mapping/user_mapping.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "queue/name_key.h"
#include "queue/queue_set.h"
#include "testing/test_accounts.h"

namespace {

using Clock = std::chrono::steady_clock;
// Set with chpasswd, stored for the mapped account and used for the timed logons, so all three
// must keep the same value. It stands between single quotes in a shell command and must not
// contain one.
constexpr char kPassword[] = "Bench-pass 9";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "job_start_bench: %s failed (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
  }
}

// Creates the key when it is missing, so it also serves to lay out a fresh instance. The caller
// owns the returned handle.
HKEY OpenKey(const std::string& path) {
  HKEY key = nullptr;
  Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS,
        "opening a key");
  return key;
}

std::string PosixOf(const std::string& path) {
  std::string posix;
  Check(platform::ToPosixPath(path.c_str(), &posix), "a path");
  return posix;
}

// A queued job of "Bench" owned by `owner` that runs /bin/echo.
std::shared_ptr<BatchJob> EchoJob(const std::string& owner) {
  auto job = CreateJob(0, "Bench", nullptr, FALSE);
  Check(job != nullptr, "creating the job");
  Check(
      job->SetOwner(owner.c_str()) && job->SetShell("/bin/echo") && job->SetScriptName("bench.txt"),
      "filling the job");
  // The script stays empty: /bin/echo does not read its standard input, and without arguments it
  // prints a newline, which is the one byte that StartOnce waits for.
  HANDLE script = CreateFileA(job->script().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(script != INVALID_HANDLE_VALUE, "writing the script");
  CloseHandle(script);
  Check(job->AddScriptSize(job->script().c_str()), "activating the job");
  return job;
}

// One start of `job`: microseconds from StartJob until its process wrote its first byte.
double StartOnce(BatchJob* job) {
  // The output of the previous run has to go before the clock starts, or its size would end the
  // wait at once. On the first run there is nothing to remove, so that error is ignored.
  const std::string out = PosixOf(job->spool_directory() + "stdout");
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  Clock::time_point start = Clock::now();
  HANDLE thread = exec::StartJob(job);
  Check(thread != nullptr, "StartJob");
  // Polls without sleeping, because a sleep would add its own length to a figure of about a
  // millisecond.
  for (;;) {
    std::error_code error;
    auto size = std::filesystem::file_size(out, error);
    if (!error && size > 0) break;
    // The job may write its output and end between the size check above and this wait, so the file
    // is looked at once more before the run counts as failed. On an error file_size returns the
    // largest value, which is also above 0, hence the test of the error after it.
    if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
      if (std::filesystem::file_size(out, error) > 0 && !error) break;
      Check(false, "the job's process writing");
    }
  }
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  // The clock has already stopped, so the end of the job is not counted. The job's thread must be
  // finished before the state goes back to queued, or it could still be working on the job when
  // the next round starts it.
  WaitForSingleObject(thread, INFINITE);
  Check(job->SetJobState(JobQueued), "queueing the job again");
  return micros;
}

void Measure(const char* label, BatchJob* job, int rounds) {
  StartOnce(job);  // the first run makes the kept logon and warms the caches
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(StartOnce(job));
  // Sorted times are indexed directly: 200 rounds give entry 100 as the median and entry 190 as
  // the 95th percentile. With the minimum of 20 rounds the latter is entry 19, the slowest.
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %7.0f us  p95 %7.0f us  (goal: at most 1500 us)\n", label,
              times[times.size() / 2], times[times.size() * 95 / 100]);
}

// The platform's part alone, for comparison: CreateProcessA of /bin/echo made suspended, resumed,
// until its first byte arrives on a pipe.
double RawOnce() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  Check(CreatePipe(&read_end, &write_end, &inherit, 0), "a pipe");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  // CreateProcessA takes a writable command line, so this is an array and not a pointer to a
  // literal.
  char line[] = "/bin/echo";
  PROCESS_INFORMATION pi{};
  Clock::time_point start = Clock::now();
  Check(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                       &startup, &pi),
        "CreateProcessA");
  ResumeThread(pi.hThread);
  // The child holds its own copy of the write end. If this one stayed open, the read below could
  // never see the end of the pipe, and would wait forever for a child that ended without writing.
  CloseHandle(write_end);
  char byte = 0;
  DWORD got = 0;
  ReadFile(read_end, &byte, 1, &got, nullptr);
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  // Waits outside the timed part, so that one round's process does not overlap the next round's
  // launch.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(read_end);
  return micros;
}

void MeasureRaw(const char* label, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(RawOnce());
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %7.0f us  p95 %7.0f us  (the platform's part, for comparison)\n", label,
              times[times.size() / 2], times[times.size() * 95 / 100]);
}

// Enters `count` jobs in the job table (in memory: no keys, no spool directories).
void HoldJobs(long count, std::vector<std::shared_ptr<BatchJob>>* held) {
  BatchServer* server = TheServer();
  for (long i = 0; i < count; ++i) {
    auto job = std::make_shared<BatchJob>();
    std::string id = std::to_string(i) + ".HELD";
    job->LoadOrCreateJob(nullptr, id.c_str(), 1);  // no key: only the id and origin are set
    job->SetOwner("host\\someone");
    job->SetJobName("a job that waits");
    job->SetQueue("Bench");
    job->SetStandardOutput("C:\\users\\someone\\out.txt");
    // The new job goes to the front of the order and its key then refers to that front entry. Both
    // steps happen under one hold of the lock, so nobody who takes it sees a job in one and not in
    // the other.
    EnterCriticalSection(&server->job_table_lock);
    server->job_table->order.push_front(job);
    server->job_table->by_key[queue::NameKey(id.c_str())] = server->job_table->order.begin();
    LeaveCriticalSection(&server->job_table_lock);
    held->push_back(job);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  // Keeps enough samples for the percentiles; an argument that is not a number reads as 0 and also
  // becomes 20.
  if (rounds < 20) rounds = 20;
  // mkdtemp writes the directory's final name over the X characters, so the pattern must be a
  // writable array.
  char pattern[] = "/var/tmp/qarden-start-bench-XXXXXX";
  char* made = mkdtemp(pattern);
  Check(made != nullptr, "making the instance directory");
  const std::string root = made;
  platform::SetInstanceRoot(root);
  // CreateDirectoryA makes only the last part of a path, so the parent of the batch spool
  // directory is made here.
  std::filesystem::create_directories(root + "/windows/system32/spool");
  {
    FILE* key = std::fopen((root + "/credential.key").c_str(), "wb");
    Check(key != nullptr, "writing the credential key");
    // The bytes are a fixed pattern. fputc keeps the low eight bits of each value, so i = 75 gives
    // 256 and is written as 0.
    for (int i = 0; i < 96; ++i) std::fputc(31 + i * 3, key);
    std::fclose(key);
    std::filesystem::permissions(root + "/credential.key", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  }

  BatchServer server;
  // HoldJobs reaches the locks and the job table through TheServer, so the server is registered
  // here and stays so until the queues and jobs are freed.
  SetTheServer(&server);
  OpenEventSource();
  InitializeCriticalSection(&server.config_lock);
  InitializeCriticalSection(&server.queue_set_lock);
  InitializeCriticalSection(&server.job_table_lock);
  server.locks_initialised = true;
  server.server_key = OpenKey(std::string(kBatchServiceKey) + "\\Server");
  server.queues_key = OpenKey(std::string(kBatchServiceKey) + "\\Queues");
  server.jobs_key = OpenKey(std::string(kBatchServiceKey) + "\\Jobs");
  char system_directory[MAX_PATH] = {};
  GetSystemDirectoryA(system_directory, sizeof system_directory);
  server.spool_root_ = std::string(system_directory) + "\\spool\\batch";
  CreateDirectoryA(server.spool_root_.c_str(), nullptr);
  Check(LoadQueues() && LoadJobs(), "loading the empty sets");
  // EchoJob and HoldJobs name this queue, so the three names must stay the same.
  auto queue = CreateQueue("Bench", QueueTypeBatch);
  Check(queue != nullptr, "creating the queue");
  queue->OpenQueue();
  queue->StartQueue();
  server.set_state(ServerRunning);

  exec::LsaConnection* lsa = nullptr;
  Check(exec::ConnectLsa(exec::kLogonProcessName, exec::kTokenSourceName, 0, &lsa) == 0,
        "connecting to the LSA");
  exec::SetServiceLsaConnection(lsa);
  static const BYTE kLocalSystem[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The owner of service_job, svc\someone, falls under this entry for every name in svc.
  HKEY mapped = OpenKey(std::string(mapping::kFromKey) + "\\svc\\*");
  RegSetValueExA(mapped, mapping::kAccountValue, 0, REG_BINARY, kLocalSystem, sizeof kLocalSystem);
  RegCloseKey(mapped);
  // Opened and closed at once: only the key's existence is wanted.
  RegCloseKey(OpenKey(mapping::kToKey));

  std::unique_ptr<platform_test::TestAccounts> accounts;
  if (platform_test::TestAccounts::CanCreate()) {
    accounts = std::make_unique<platform_test::TestAccounts>();
    const std::string& user = accounts->user_a;
    // Each step runs only if the ones before it succeeded. The mapping for acct covers the owner
    // of account_job, and the password stored for the account must be the one chpasswd has just
    // set.
    bool ready = accounts->ok() &&
                 std::system(("echo '" + user + ":" + kPassword + "' | chpasswd").c_str()) == 0 &&
                 std::system(("install -d -o " + user + " -m 0700 /home/" + user).c_str()) == 0;
    BOOL needs = FALSE;
    mapping::CredentialBlock block{};
    ready = ready && mapping::AddUserMapping(nullptr, "acct", "*", "", user.c_str(), &needs) &&
            mapping::MakePasswordBlock(kPassword, &block) &&
            mapping::SetAccountPassword(nullptr, "", user.c_str(), block.data());
    // With accounts empty, the account job is not made and both the account launches and the logon
    // timing are left out.
    if (!ready) accounts.reset();
  }

  auto service_job = EchoJob("svc\\someone");
  auto account_job = accounts ? EchoJob("acct\\someone") : nullptr;
  std::printf("job start to process running, %d rounds each:\n", rounds);
  MeasureRaw("CreateProcessA and resume alone", rounds);
  Measure("as the service, no other job", service_job.get(), rounds);
  if (account_job) Measure("as an account (kept logon), no other job", account_job.get(), rounds);
  std::vector<std::shared_ptr<BatchJob>> held;
  HoldJobs(100000, &held);
  // The bare launch is measured again with the jobs held, so that a change in the cost of starting
  // a process from this larger one can be told apart from a change in StartJob.
  MeasureRaw("CreateProcessA and resume alone, 100,000 held", rounds);
  Measure("as the service, 100,000 jobs held", service_job.get(), rounds);
  if (account_job)
    Measure("as an account (kept logon), 100,000 jobs held", account_job.get(), rounds);

  if (accounts) {
    std::vector<double> logons;
    for (int i = 0; i < 20; ++i) {
      exec::LogonRecord* record = nullptr;
      Clock::time_point start = Clock::now();
      DWORD error = exec::LogonJobOwner("", accounts->user_a.c_str(), kPassword, 2, &record);
      // The time is taken before the check and the release of the record, so neither is counted.
      // With 20 logons the printed 95th percentile is the slowest one.
      logons.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      Check(error == 0, "a logon");
      exec::FreeLogonRecord(record);
    }
    std::sort(logons.begin(), logons.end());
    std::printf("one logon through the LSA (PAM): median %.0f us, p95 %.0f us\n",
                logons[logons.size() / 2], logons[logons.size() * 95 / 100]);
    std::system(("rm -rf /home/" + accounts->user_a).c_str());
  } else {
    std::printf("(not the superuser: no account launch and no logon measured)\n");
  }

  // The benchmark's own references to the jobs go first, so that FreeQueues and FreeJobs are not
  // left with jobs still held from here.
  held.clear();
  service_job.reset();
  account_job.reset();
  FreeQueues();
  FreeJobs();
  // The service's connection is unset before it is closed, so that no closed connection stays
  // registered.
  exec::SetServiceLsaConnection(nullptr);
  exec::DisconnectLsa(lsa);
  accounts.reset();
  SetTheServer(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
