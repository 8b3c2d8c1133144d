// This service's side of bench/peers: a temporary instance made as the end-to-end tests make one,
// an ordinary test account that submits through qclient from client processes of its own, and the
// figures of the side-by-side run: submissions per second from 1 and from N clients, a listing of
// many queued jobs, a batch of trivial jobs until done, and the dispatch latency (submission to the
// job's script writing its timestamp). Prints one line per figure on standard output,
// "figure NAME VALUE" or "skipped NAME REASON"; progress goes to standard error.
//
// Usage: peers_bench ROOT [--seconds S] [--clients N] [--list N] [--jobs N] [--latency N]
//                         [--probe S]
//   ROOT: an empty directory for the instance (the caller removes it).
// The client processes run the same program: peers_bench --client ...
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_owner_setup.h"
#include "platform/win32.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/job_calls.h"
#include "qclient/job_records.h"
#include "qclient/protocol.h"
#include "qclient/submit_call.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

constexpr char kHeldQueue[] = "Held";  // open and stopped: its jobs stay queued
constexpr char kRunQueue[] = "Run";    // open and started: its jobs run
constexpr char kPassword[] = "Side-by-side 8";
// An odd number, so the sorted times have a true middle: times[5 / 2] is the third of five.
constexpr int kListRounds = 5;

// Uses the system clock, not a steady one, because the values cross process borders: the parent
// hands start and end times to its clients, and LatencyClient subtracts them from what date prints
// in a job.
long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time already past, including 0, returns at once; Submitters relies on this when it passes 0 as
// the start.
void SleepUntil(long long ns) {
  long long now = NowNs();
  if (ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

// Returns the status of the call, 0 meaning accepted. The job's id is fetched but dropped, as the
// callers only count.
DWORD Submit(const std::string& queue, const std::string& script) {
  BatchSubmission job;
  job.queue = queue;
  job.script = script;
  std::string id;
  return BatchSubmitJob(job, nullptr, &id);
}

// --client submit QUEUE SCRIPT START_NS END_NS MAX: submits from START until END (0: no end) or
// MAX submissions (0: no bound); prints "COUNT FAILURES LAST_STATUS".
int SubmitClient(char** argv) {
  // argv is already shifted past the program name, --client and the mode, so index 0 is the first
  // argument of the mode.
  std::string queue = argv[0], script = argv[1];
  long long start = std::atoll(argv[2]), end = std::atoll(argv[3]);
  long max = std::atol(argv[4]);
  SleepUntil(start);
  long count = 0, failures = 0;
  DWORD last = 0;
  // Both bounds are tested before a submission, so one begun just before end still counts when it
  // completes later. Only accepted jobs count towards max; a failed submission does not use up the
  // client's share.
  while ((max == 0 || count < max) && (end == 0 || NowNs() < end)) {
    DWORD status = Submit(queue, script);
    if (status == 0)
      ++count;
    else {
      ++failures;
      last = status;
      // Gives up at the 101st failure if nothing was ever accepted, instead of hammering a service
      // that refuses everything until the end time.
      if (failures > 100 && count == 0) break;
    }
  }
  // Submitters reads these three fields back in this order; the status is in hex and is read there
  // as a string.
  std::printf("%ld %ld %08lX\n", count, failures, static_cast<unsigned long>(last));
  return 0;
}

// --client latency QUEUE DIR N BOUND_S: N jobs one after the other, each submitted once the queue
// is empty again, each script writing the time it ran into DIR; prints one latency in nanoseconds
// per line, or "timeout" and stops when a job has not run within BOUND_S seconds of its submission.
int LatencyClient(char** argv) {
  std::string queue = argv[0], dir = argv[1];
  int n = std::atoi(argv[2]);
  long long bound = std::atoll(argv[3]) * 1000000000LL;
  for (int i = 0; i < n; ++i) {
    std::string script = dir + "/stamp" + std::to_string(i) + ".sh";
    std::string stamp = dir + "/stamp" + std::to_string(i);
    // The stream closes at the semicolon, so the script is whole before it is submitted. When the
    // job runs, the shell creates the stamp file empty before date writes to it, so the file's
    // existence alone does not show that the time is there.
    std::ofstream(script) << "#!/bin/sh\ndate +%s%N >" << stamp << "\n";
    // Submitted when the job before has left the queue, into an idle queue.
    BatchQueueInfo info;
    // Waits about a minute at most, 60000 rounds of 1 ms, then submits anyway. A failed query
    // counts as not yet empty.
    for (int wait = 0; wait < 60000; ++wait) {
      if (BatchGetQueue(queue.c_str(), 1, nullptr, &info) == 0 && info.jobCount == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the call, so the latency includes the submission itself as well as the wait for
    // dispatch.
    long long submitted = NowNs();
    DWORD status = Submit(queue, script);
    // Still exits with 0: the parent tells success by lines that begin with a number, and "failed"
    // or "timeout" is simply not one of them.
    if (status != 0) {
      std::printf("failed %08lX\n", static_cast<unsigned long>(status));
      return 0;
    }
    std::string text;
    // The polling interval does not blur the figure, because the end time is the one the script
    // wrote and not the moment this loop notices it.
    while (NowNs() - submitted < bound) {
      std::ifstream in(stamp);
      std::getline(in, text);
      if (in && !text.empty()) break;  // a whole line: the script has written it
      text.clear();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (text.empty()) {
      std::printf("timeout\n");
      return 0;
    }
    // The stamp minus the submission time, both in nanoseconds since the epoch: a stamp 12000000
    // later is a latency of 12 ms.
    std::printf("%lld\n", std::atoll(text.c_str()) - submitted);
    // Flushed for each job, so the latencies measured so far are out even if the client is ended
    // early.
    std::fflush(stdout);
  }
  return 0;
}

// seconds is the length of one submission run, and there are two of them. list and jobs are totals
// shared out among the clients, latency is a number of jobs run one by one, and probe is the bound
// in seconds for the single trial job.
struct Options {
  double seconds = 3;
  int clients = 8;
  int list = 10000;
  int jobs = 200;
  int latency = 50;
  int probe = 20;
};

// Runs the whole comparison. StartInstance fills the accounts, the work directory, the true script
// and the service handles that the measurements depend on, so it has to succeed first. The
// measurements then run one after the other, since they share the two queues and would disturb
// each other's counts and times.
class Bench {
 public:
  Bench(std::string self, std::string root, Options options)
      : self_(std::move(self)), root_(std::move(root)), options_(options) {}

  // Returns 1 only when the instance cannot be set up. A measurement that cannot be made prints a
  // "skipped" line and leaves the exit status at 0.
  int Run() {
    if (!platform_test::TestAccounts::CanCreate()) {
      std::fprintf(stderr, "peers_bench: needs root and useradd (for the test account)\n");
      return 1;
    }
    if (!StartInstance()) return 1;
    MeasureSubmissions();
    MeasureListing();
    // One trial job decides here, so a build that runs no jobs costs the probe's bound and not the
    // 300 s wait of the batch.
    if (JobsRun()) {
      MeasureJobsUntilDone();
      MeasureLatency();
    } else {
      const char* why = "jobs do not run on this build";
      std::printf("skipped jobs_until_done %s\nskipped latency_median %s\n", why, why);
      std::printf("skipped latency_p95 %s\n", why);
    }
    StopInstance();
    return 0;
  }

 private:
  static void Progress(const char* text) { std::fprintf(stderr, "peers_bench: %s\n", text); }

  bool StartInstance() {
    // The script's output is discarded because standard output is reserved for the result lines.
    std::string make = std::string(QARDEN_SOURCE_DIR) + "/scripts/new-instance " + root_ + " " +
                       QARDEN_BIN_DIR + " >/dev/null";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "peers_bench: could not make an instance in %s\n", root_.c_str());
      return false;
    }
    platform::SetInstanceRoot(root_);
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    if (!accounts_->ok()) {
      std::fprintf(stderr, "peers_bench: could not make the test accounts\n");
      return false;
    }
    // Every owner runs as account B, logged on with its stored password, in its home directory.
    std::string why;
    if (!job_owner::MapEveryOwnerTo(accounts_->user_b, &why) ||
        !job_owner::LetAccountRunJobs(accounts_->user_b, kPassword, &why)) {
      std::fprintf(stderr, "peers_bench: could not make account B run jobs: %s\n", why.c_str());
      return false;
    }
    // A sibling of the root, not a directory inside it. mkdir fails if it already exists, so
    // leftovers of an earlier run stop the setup. Account B owns it, because the jobs run as B and
    // write their stamps below it.
    work_ = root_ + "-work";
    if (::mkdir(work_.c_str(), 0755) != 0 || ::chown(work_.c_str(), accounts_->uid_b, 0) != 0) {
      std::fprintf(stderr, "peers_bench: could not make %s\n", work_.c_str());
      return false;
    }
    true_script_ = work_ + "/true.sh";
    // Mode 0644, set below whatever the umask, lets account B read this script, which root
    // creates.
    std::ofstream(true_script_) << "#!/bin/sh\nexit 0\n";
    ::chmod(true_script_.c_str(), 0644);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // service_ stays null when the manager could not be opened, so the one test below covers both
    // failures.
    service_ = manager_ ? OpenServiceA(manager_, "JOBHALL", SERVICE_ALL_ACCESS) : nullptr;
    if (!service_ || !StartServiceA(service_, 0, nullptr)) {
      std::fprintf(stderr, "peers_bench: the service did not start (%u)\n", GetLastError());
      return false;
    }
    // StartServiceA can return before the service listens on its pipe. This allows 200 tries with
    // 50 ms between them, about 10 s; if the pipe is still missing, the queue calls below report
    // the failure.
    for (int i = 0; i < 200 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i) Sleep(50);
    BatchQueueSettings held;
    held.name = kHeldQueue;
    held.runLimit = 1;
    BatchQueueSettings run;
    run.name = kRunQueue;
    // hardware_concurrency may return 0 when the number is unknown; the maximum turns that into 1,
    // while 8 stays 8.
    run.runLimit = static_cast<DWORD>(std::max(1u, std::thread::hardware_concurrency()));
    run.shells = {"sh=/bin/sh"};
    run.defaultShell = "sh";
    // Each step runs only if the ones before it gave 0, so status keeps the first error. A queue
    // is created before it is opened and opened before it is started. Held is deliberately not
    // started, which keeps its jobs queued for the listing.
    DWORD status = BatchCreateQueue(held, nullptr);
    if (status == 0) status = BatchOpenQueue(kHeldQueue, nullptr);
    if (status == 0) status = BatchCreateQueue(run, nullptr);
    if (status == 0) status = BatchOpenQueue(kRunQueue, nullptr);
    if (status == 0) status = BatchStartQueue(kRunQueue, nullptr);
    if (status != 0) {
      std::fprintf(stderr, "peers_bench: could not make the queues (0x%08X)\n", status);
      return false;
    }
    return true;
  }

  // Starts this same program again under account B's ids, so submissions come from an ordinary
  // account although the parent runs as root. "--client" goes first because main looks for it
  // there. The caller has to call Finish to get the output.
  std::unique_ptr<platform_test::RunningProgram> Client(const std::vector<std::string>& args) {
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    options.time_limit = std::chrono::minutes(10);
    std::vector<std::string> all = {"--client"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<platform_test::RunningProgram>(self_, all, options);
  }

  // Runs `clients` submitting clients from a common start; returns the submissions acknowledged.
  long Submitters(int clients, const std::string& queue, long long start, long long end,
                  long total) {
    std::vector<std::unique_ptr<platform_test::RunningProgram>> running;
    for (int i = 0; i < clients; ++i) {
      // Spreads the remainder over the first clients: 10 jobs on 8 clients give 2 to the first two
      // and 1 to the other six.
      long share = total ? total / clients + (i < total % clients ? 1 : 0) : 0;
      // With 5 jobs on 8 clients, three get no share. They are not started, because a share of 0
      // would mean "no bound" to the client.
      if (total && share == 0) continue;
      running.push_back(Client({"submit", queue, true_script_, std::to_string(start),
                                std::to_string(end), std::to_string(share)}));
    }
    long count = 0;
    // Results are collected only after all clients are launched; finishing each one inside the
    // loop above would run them one after the other.
    for (auto& program : running) {
      platform_test::ProgramResult result = program->Finish();
      long got = 0, failures = 0;
      std::string last;
      // The numbers were set to 0 first, so a client that printed nothing adds nothing to the
      // count.
      std::istringstream(result.out) >> got >> failures >> last;
      if (failures || result.status != 0)
        std::fprintf(stderr, "peers_bench: a client had %ld failed submissions (last %s) %s\n",
                     failures, last.c_str(), result.err.c_str());
      count += got;
    }
    return count;
  }

  void MeasureSubmissions() {
    for (int clients : {1, options_.clients}) {
      Progress(("submissions from " + std::to_string(clients) + " clients").c_str());
      // Start lies 300 ms ahead, time for the clients to come up and sleep until the common
      // moment. With the default of 3 seconds, end is 3000000000 ns after start, and 4500 accepted
      // jobs give 1500.0 per second.
      long long start = NowNs() + 300000000LL;  // the clients' start-up is not measured
      long long end = start + static_cast<long long>(options_.seconds * 1e9);
      long count = Submitters(clients, kHeldQueue, start, end, 0);
      std::printf("figure submit_%d %.1f\n", clients,
                  static_cast<double>(count) / options_.seconds);
      std::fflush(stdout);
      // Empties the queue, so the run with more clients does not start on top of the jobs of the
      // first one.
      BatchPurgeQueue(kHeldQueue, nullptr);
    }
  }

  DWORD JobCount(const char* queue) {
    BatchQueueInfo info;
    // A failed query gives the largest DWORD and not 0, so a caller waiting for an empty queue
    // does not mistake an error for the end.
    return BatchGetQueue(queue, 1, nullptr, &info) == 0 ? info.jobCount : ~0u;
  }

  void MeasureListing() {
    std::vector<BatchJobInfo> jobs;
    // A trial call on the purged queue, made before any jobs are queued, so an unsupported listing
    // is found without the cost of filling the queue.
    DWORD status = BatchEnumJobs(kHeldQueue, kJobLevelSummary, nullptr, &jobs);
    if (status == BATCH_ERR_NOT_SUPPORTED) {
      std::printf("skipped list the job listing request is not served by this build\n");
      return;
    }
    Progress(("listing " + std::to_string(options_.list) + " jobs").c_str());
    BatchPurgeQueue(kHeldQueue, nullptr);
    // Start and end are both 0: the clients begin at once and stop only when their shares of the
    // total are accepted.
    Submitters(options_.clients, kHeldQueue, 0, 0, options_.list);
    std::vector<double> times;
    size_t seen = 0;
    for (int round = 0; round < kListRounds; ++round) {
      // Cleared before the clock is read, so freeing the last round's records is not timed.
      jobs.clear();
      auto begin = std::chrono::steady_clock::now();
      status = BatchEnumJobs(nullptr, kJobLevelSummary, nullptr, &jobs);
      times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      seen = jobs.size();
      if (status != 0) break;
    }
    // A listing that is too short is as useless as a failed one: its time would belong to fewer
    // jobs than the figure claims. seen is the count of the last round made.
    if (status != 0 || seen < static_cast<size_t>(options_.list)) {
      std::printf("skipped list the listing failed (0x%08X, %zu jobs of %d)\n", status, seen,
                  options_.list);
    } else {
      std::sort(times.begin(), times.end());
      std::printf("figure list %.4f\n", times[times.size() / 2]);
    }
    std::fflush(stdout);
    BatchPurgeQueue(kHeldQueue, nullptr);
  }

  // One job writing its timestamp within the probe's bound: whether this build runs jobs.
  bool JobsRun() {
    Progress("does a job run?");
    std::string dir = work_ + "/probe";
    ::mkdir(dir.c_str(), 0755);
    ::chown(dir.c_str(), accounts_->uid_b, 0);
    platform_test::ProgramResult result =
        Client({"latency", kRunQueue, dir, "1", std::to_string(options_.probe)})->Finish();
    // A latency starts with a digit, while "timeout" and "failed" start with a letter, so the
    // first character is enough.
    bool ran = !result.out.empty() && result.out[0] >= '0' && result.out[0] <= '9';
    // Removes a probe job that may still be queued, so it does not linger in the queue after the
    // probe.
    if (!ran) BatchPurgeQueue(kRunQueue, nullptr);
    return ran;
  }

  void MeasureJobsUntilDone() {
    Progress((std::to_string(options_.jobs) + " trivial jobs until done").c_str());
    // The figure counts from this common start to the empty queue, so it covers submitting as well
    // as running the jobs.
    long long start = NowNs() + 300000000LL;
    long count = Submitters(options_.clients, kRunQueue, start, 0, options_.jobs);
    // The 300 s begin when the submitters have finished, not at start.
    long long bound = NowNs() + 300000000000LL;
    DWORD left = JobCount(kRunQueue);
    // Polls every 5 ms, which also limits how finely the end is resolved. A failed query returns a
    // non-zero count and so keeps the loop waiting until the bound.
    while (left != 0 && NowNs() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      left = JobCount(kRunQueue);
    }
    // Both conditions matter: an empty queue after fewer accepted jobs would give a time for a
    // smaller batch.
    if (count != options_.jobs || left != 0)
      std::printf("skipped jobs_until_done %ld of %d submitted, %u left after 300 s\n", count,
                  options_.jobs, left);
    else
      std::printf("figure jobs_until_done %.3f\n", (NowNs() - start) / 1e9);
    std::fflush(stdout);
  }

  void MeasureLatency() {
    Progress("dispatch latency");
    std::string dir = work_ + "/latency";
    ::mkdir(dir.c_str(), 0755);
    ::chown(dir.c_str(), accounts_->uid_b, 0);
    // Each job has 60 s to run; the client stops at the first one that exceeds it, so a timeout
    // shows up below as too few values.
    platform_test::ProgramResult result =
        Client({"latency", kRunQueue, dir, std::to_string(options_.latency), "60"})->Finish();
    std::vector<double> ms;
    std::istringstream lines(result.out);
    std::string line;
    // Keeps only numeric lines. A minus sign is accepted too, because the difference of two system
    // clock readings can be negative if the clock is set back between them.
    while (std::getline(lines, line))
      if (!line.empty() && (line[0] == '-' || (line[0] >= '0' && line[0] <= '9')))
        ms.push_back(std::atoll(line.c_str()) / 1e6);
    if (ms.size() < static_cast<size_t>(options_.latency)) {
      std::printf("skipped latency_median only %zu of %d jobs ran\n", ms.size(), options_.latency);
      std::printf("skipped latency_p95 only %zu of %d jobs ran\n", ms.size(), options_.latency);
      return;
    }
    // Sorted, so percentiles are plain indexes: with 50 values the median is element 25 and the
    // 95th percentile element 50 * 95 / 100 = 47, the 48th smallest.
    std::sort(ms.begin(), ms.end());
    std::printf("figure latency_median %.2f\nfigure latency_p95 %.2f\n", ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
    std::fflush(stdout);
  }

  void StopInstance() {
    SERVICE_STATUS status{};
    // The stop is only requested here; the loop then polls up to 600 times, 100 ms apart, about a
    // minute, before the handles are closed and the work directory is deleted.
    ControlService(service_, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 600 && QueryServiceStatus(service_, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i)
      Sleep(100);
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
    std::system(("rm -rf " + work_).c_str());
    // Uses the account's name, so it has to run while accounts_ still exists.
    if (accounts_) job_owner::RemoveHome(accounts_->user_b);
  }

  std::string self_, root_, work_, true_script_;
  Options options_;
  std::unique_ptr<platform_test::TestAccounts> accounts_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--client") {
    std::string mode = argv[2];
    // Three leading words plus the mode's own arguments: five for submit make 8, four for latency
    // make 7. Any other count ends with status 2.
    if (mode == "submit" && argc == 8) return SubmitClient(argv + 3);
    if (mode == "latency" && argc == 7) return LatencyClient(argv + 3);
    return 2;
  }
  // A first argument with a dash is taken for an option given without ROOT, not for a directory
  // name.
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: peers_bench ROOT [--seconds S] [--clients N] [--list N] [--jobs N] "
                 "[--latency N] [--probe S]\n");
    return 2;
  }
  Options options;
  // Options come in pairs of name and value after ROOT. Each value is read as a double and cut to
  // a whole number for all but --seconds, so --clients 2.9 means 2.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    double value = std::atof(argv[i + 1]);
    if (name == "--seconds")
      options.seconds = value;
    else if (name == "--clients")
      options.clients = static_cast<int>(value);
    else if (name == "--list")
      options.list = static_cast<int>(value);
    else if (name == "--jobs")
      options.jobs = static_cast<int>(value);
    else if (name == "--latency")
      options.latency = static_cast<int>(value);
    else if (name == "--probe")
      options.probe = static_cast<int>(value);
    else {
      std::fprintf(stderr, "peers_bench: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  // The path for starting the client processes comes from the kernel, so it does not depend on how
  // argv[0] was written. readlink adds no NUL: one byte is held back for it and it is set by hand.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return Bench(self, argv[1], options).Run();
}
