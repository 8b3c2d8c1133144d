// The whole road of a job survives the service's death: several client processes of an ordinary
// account submit short jobs into a started queue with a run limit while the service is killed
// (SIGKILL) at random moments, also while jobs run, and started again, twenty times. Each job's
// script appends "ID PID start" and "ID PID end" to a log of the test, which also marks each kill
// in it. Checked: no process of a job runs on past a kill (no start before a kill mark with its end
// after it), no job runs twice at once, after every start the acknowledged jobs are there whole or
// have ended and nothing is there in part, the registry passes its checks; and after a last clean
// run every acknowledged job has run to its end and no job is left. One client's jobs are not
// restartable: such a job, once started, never starts again (it is refused, with its event).
// A client of the same account meanwhile sends control requests: it submits held jobs, renames
// them, changes their priority, moves them to a second queue and deletes them or lifts their
// holds. Checked after every start: each control change the service acknowledged is in force (a
// held job is still held and has never run, a deleted one is gone, a moved one is in its new
// queue), or the one request that was under way at the kill took effect; and at the end every
// job whose hold was lifted has run to its end. Both databases pass their checks after every
// start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_owners.h"
#include "platform/account.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/batch_calls.h"
#include "qclient/job_records.h"
#include "queue/name_key.h"
#include "queue/registry_values.h"
#include "resources/identifiers.h"
#include "service_instance.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

using e2e::kJobsKey;
constexpr char kSpoolKey[] = "SOFTWARE\\Corvath\\Batch Service\\Spool";
constexpr char kPasswordB[] = "Crash-course 7";
constexpr int kRounds = 20;
constexpr int kClients = 3;
constexpr int kJobsPerClient = 3;  // submissions of each client in each round
constexpr DWORD kRunLimit = 3;
// Held jobs the control client submits in each round, and the share of them released (every
// fourth; the others are deleted): enough requests that the kill often comes while one is under
// way, few jobs more to run.
constexpr int kControlledPerRound = 12;
constexpr int kReleaseEvery = 4;
// Bounds of waits for a condition (generous: the test must not depend on the machine's speed).
constexpr auto kBound = std::chrono::seconds(120);

// One line of the log: a job's start or end, or the test's mark of a kill.
struct LogLine {
  std::string id, what;
  long pid = 0;
};

// What the control requests made of a job: held in "Work" as submitted, then renamed, its priority
// changed (-1: as submitted), moved, deleted or released.
struct Controlled {
  std::string name, queue = "Work";
  long priority = -1;
  bool deleted = false, released = false;

  Controlled After(const std::string& op, const std::string& arg) const {
    Controlled next = *this;
    if (op == "alter") {
      next.name += "-a";
      next.priority = std::atol(arg.c_str());
    } else if (op == "move") {
      next.queue = arg;
    } else if (op == "delete") {
      next.deleted = true;
    } else if (op == "release") {
      next.released = true;
    }
    return next;
  }
};

// A job of the control client: its state after the requests acknowledged and, when a request was
// under way at a kill, the state had that one taken effect too.
struct ControlledJob {
  Controlled acknowledged;
  std::optional<Controlled> under_way;
  bool MayHaveStarted() const {
    return acknowledged.released || (under_way && under_way->released);
  }
};

class JobCrash : public e2e::ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    if (HasFatalFailure()) return;
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    ASSERT_TRUE(platform::WriteSetting("admingroup", accounts_->group));
    e2e::MapEveryOwnerTo(accounts_->user_b);
    e2e::LetAccountRunJobs(accounts_->user_b, kPasswordB);
    SetServerDword("debug", 0x4C);  // jobs, launches and their failures: shown when a test fails
    StartAndWaitForPipe();
    BatchQueueSettings settings;
    settings.name = "Work";
    settings.runLimit = kRunLimit;
    settings.shells = {"sh=/bin/sh"};
    settings.defaultShell = "sh";
    ASSERT_EQ(BatchCreateQueue(settings, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue("Work", nullptr), 0u);
    ASSERT_EQ(BatchStartQueue("Work", nullptr), 0u);
    settings.name = "Spare";
    ASSERT_EQ(BatchCreateQueue(settings, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue("Spare", nullptr), 0u);
    ASSERT_EQ(BatchStartQueue("Spare", nullptr), 0u);

    folder_ = "/tmp/qcrash." + std::to_string(::getpid());
    ASSERT_EQ(e2e::RunCommand("rm -rf " + folder_ + " && mkdir -m 777 " + folder_), 0);
    log_ = folder_ + "/road.log";
    std::ofstream(log_).flush();
    ASSERT_EQ(::chmod(log_.c_str(), 0666), 0);
    script_ = folder_ + "/job.sh";
    std::ofstream(script_) << "echo \"$QSUB_REQID $$ start\" >> " << log_
                           << "\n/usr/bin/sleep 0.4\necho \"$QSUB_REQID $$ end\" >> " << log_
                           << "\n";
    ASSERT_EQ(::chmod(script_.c_str(), 0644), 0);
  }

  void TearDown() override {
    // A failed test shows the jobs' account of it too.
    if (HasFailure() && !log_.empty()) e2e::RunCommand("cat " + log_ + " >&2");
    if (HasFailure()) std::fprintf(stderr, "control requests:\n%s", controls_text_.c_str());
    if (!folder_.empty()) e2e::RunCommand("rm -rf " + folder_);
    if (accounts_) e2e::RemoveHome(accounts_->user_b);
    ServiceInstance::TearDown();
  }

  static bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::vector<LogLine> ReadLog() const {
    std::vector<LogLine> lines;
    std::ifstream in(log_);
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream words(text);
      LogLine line;
      if (words >> line.id >> line.pid >> line.what) lines.push_back(line);
    }
    return lines;
  }

  void MarkKill(int round) {
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string text = "kill " + std::to_string(round) + " mark\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Whether a job has started since the last kill and not yet ended, as the log tells.
  bool AJobRuns() const {
    std::set<long> open;
    for (const LogLine& line : ReadLog()) {
      if (line.id == "kill") open.clear();
      if (line.what == "start") open.insert(line.pid);
      if (line.what == "end") open.erase(line.pid);
    }
    return !open.empty();
  }

  // The processes of account B (the jobs and everything they started; the clients once ended).
  std::vector<long> ProcessesOfB() const {
    std::vector<long> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      struct stat st {};
      if (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0) continue;
      if (st.st_uid != accounts_->uid_b) continue;
      if (HasEnded(pid)) continue;
      pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
  }

  static std::vector<std::string> SubkeyNames(const char* path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    platform::ReadRegistrySubkeyNames(key, &names);
    RegCloseKey(key);
    return names;
  }

  static std::string StoredText(const std::string& path, const char* name) {
    HKEY key = nullptr;
    std::string value;
    bool present = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "";
    regval::ReadString(key, name, &value, &present);
    RegCloseKey(key);
    return value;
  }

  // A file's text, by a path of the platform's form ("<missing>" when it cannot be read).
  static std::string ReadWhole(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    CloseHandle(file);
    return text;
  }

  // The spool root as a path of this system: the folder above a job's spool directory.
  static std::string SpoolRootOf(const std::string& spool) {
    std::string folder = spool;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder.substr(0, folder.find_last_of("\\/"));
  }

  static std::set<std::string> Directories(const std::string& root) {
    std::set<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((root + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = found.cFileName;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..")
        names.insert(queue::NameKey(name.c_str()));
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
  }

  static bool JobKeyExists(const std::string& id) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kJobsKey) + "\\" + id).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  // What is missing of a stored job (its owner, queue, script or spool key); "" when it is whole.
  std::string Missing(const std::string& id, const std::string& script_text,
                      std::string* dir) const {
    const std::string path = std::string(kJobsKey) + "\\" + id;
    if (StoredText(path, "Owner") != OwnerB()) return "owner";
    const std::string queue = StoredText(path, "Queue");
    if (queue != "Work" && queue != "Spare") return "queue";
    if (ReadWhole(StoredText(path, "Script")) != script_text) return "script";
    *dir = StoredText(std::string(kSpoolKey) + "\\" + id, "DirName");
    if (dir->empty()) return "spool key";
    return "";
  }

  // Every stored job is whole, every spool key and spool directory belongs to a job, every
  // acknowledged job is stored or has run to its end (a job that is not restartable may also have
  // been refused its second start, with its event), and the registry passes its checks. Jobs run
  // meanwhile: a job found in part must be whole or gone (its deletion under way) soon after.
  void ExpectWholeAndNothingHalf(const std::map<std::string, bool>& acknowledged) {
    const std::string script_text = ReadWhole(script_);
    std::set<std::string> stored, owned_dirs;
    for (const std::string& id : SubkeyNames(kJobsKey)) {
      SCOPED_TRACE("job " + id);
      std::string dir, missing;
      EXPECT_TRUE(WaitUntil([&] {
        missing = Missing(id, script_text, &dir);
        return missing.empty() || !JobKeyExists(id);
      })) << "a job without its "
          << missing;
      if (!missing.empty()) continue;  // deleted meanwhile
      stored.insert(queue::NameKey(id.c_str()));
      owned_dirs.insert(queue::NameKey(dir.c_str()));
      if (spool_root_.empty())
        spool_root_ = SpoolRootOf(StoredText(std::string(kJobsKey) + "\\" + id, "SpoolDir"));
    }
    const std::set<std::string> ended = Ended(), refused = RefusedASecondStart();
    for (const auto& [id, restartable] : acknowledged) {
      if (stored.count(id) || ended.count(id) || JobKeyExists(id)) continue;
      EXPECT_TRUE(!restartable && refused.count(id)) << "acknowledged " << id << " lost";
    }
    for (const std::string& id : SubkeyNames(kSpoolKey))
      EXPECT_TRUE(stored.count(queue::NameKey(id.c_str())) || JobKeyExists(id))
          << "a spool key without its job " << id;
    if (!spool_root_.empty()) {
      for (const std::string& dir : Directories(spool_root_))
        EXPECT_TRUE(owned_dirs.count(dir)) << "a spool directory without its job " << dir;
    }
    std::string problems;
    EXPECT_EQ(platform::CheckRegistryIntegrity(&problems), ERROR_SUCCESS) << problems;
    EXPECT_EQ(platform::CheckEventLogIntegrity(&problems), ERROR_SUCCESS) << problems;
  }

  // Takes in the control client's account of a round: each request sent and its answer.
  void NoteControls(const std::string& out) {
    controls_text_ += out;
    std::istringstream lines(out);
    std::string line, sent_op, sent_id, sent_arg;
    bool pending = false;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string word, op, id, arg, status;
      words >> word;
      if (word == "status") words >> status;
      if (!(words >> op >> id >> arg)) continue;
      if (word == "sent") {
        pending = true;
        sent_op = op, sent_id = id, sent_arg = arg;
        continue;
      }
      pending = false;
      if (word != "ok") continue;
      const std::string key = queue::NameKey(id.c_str());
      if (op == "submit") {
        controlled_[key].acknowledged.name = arg;
      } else {
        Controlled& acknowledged = controlled_[key].acknowledged;
        acknowledged = acknowledged.After(op, arg);
      }
    }
    // A submission under way leaves no id to follow: whatever of it is stored is checked whole.
    if (pending && sent_op != "submit") {
      ControlledJob& job = controlled_[queue::NameKey(sent_id.c_str())];
      job.under_way = job.acknowledged.After(sent_op, sent_arg);
    }
  }

  // Whether the stored job `id` is as `state` says; jobs run meanwhile, so a job released may
  // also have ended and gone.
  std::string Mismatch(const std::string& id, const Controlled& state,
                       const std::set<std::string>& ended) const {
    const std::string path = std::string(kJobsKey) + "\\" + id;
    const bool exists = JobKeyExists(id);
    if (state.deleted) return exists ? "still there after its deletion" : "";
    if (!exists) return state.released && ended.count(id) ? "" : "gone";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return state.released ? "" : "gone";
    DWORD holds = 0, priority = 0;
    std::string queue_name, name;
    bool present = false;
    regval::ReadDword(key, "Holds", &holds);
    regval::ReadDword(key, "Priority", &priority);
    regval::ReadString(key, "Queue", &queue_name, &present);
    regval::ReadString(key, "JobName", &name, &present);
    RegCloseKey(key);
    if (queue_name != state.queue) return "in queue " + queue_name;
    if (state.released) return (holds & kJobHoldUser) ? "still held" : "";
    if (!(holds & kJobHoldUser)) return "not held";
    if (name != state.name) return "named " + name;
    if (state.priority >= 0 && static_cast<long>(static_cast<LONG>(priority)) != state.priority)
      return "of priority " + std::to_string(static_cast<LONG>(priority));
    return "";
  }

  // Every acknowledged control change is in force (or the request under way at the kill took
  // effect), and a job whose hold was never lifted has never started.
  void ExpectControlsInForce() {
    std::map<std::string, int> starts;
    for (const LogLine& line : ReadLog())
      if (line.what == "start") ++starts[queue::NameKey(line.id.c_str())];
    for (const auto& [id, job] : controlled_) {
      SCOPED_TRACE("controlled job " + id);
      if (!job.MayHaveStarted()) EXPECT_EQ(starts[id], 0) << "ran while held";
      std::string acknowledged, under_way;
      EXPECT_TRUE(WaitUntil([&] {
        const std::set<std::string> ended = Ended();
        acknowledged = Mismatch(id, job.acknowledged, ended);
        under_way = job.under_way ? Mismatch(id, *job.under_way, ended) : "no request under way";
        return acknowledged.empty() || under_way.empty();
      })) << "as acknowledged: "
          << acknowledged << "; with the request under way: " << under_way;
    }
  }

  // The jobs the service refused to start again because they had run and are not restartable.
  static std::set<std::string> RefusedASecondStart() {
    std::set<std::string> ids;
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == kEventJobNotRestartable && !record.strings.empty())
        ids.insert(queue::NameKey(record.strings[0].c_str()));
    return ids;
  }

  // The jobs that have run to their end (by the log), in the form of the job keys' names.
  std::set<std::string> Ended() const {
    std::set<std::string> ended;
    for (const LogLine& line : ReadLog())
      if (line.what == "end") ended.insert(queue::NameKey(line.id.c_str()));
    return ended;
  }

  // No process of a job wrote after a kill mark when it had started before it, and no job started
  // while a run of it was going on.
  void ExpectNoRunOutlivedAKillOrOverlapped() {
    std::map<long, std::string> running;     // pid -> job id, started and not ended or killed
    std::map<std::string, long> running_id;  // job id -> its running pid
    std::set<long> killed;                   // pids that were running at a kill
    for (const LogLine& line : ReadLog()) {
      if (line.id == "kill") {
        for (const auto& [pid, id] : running) killed.insert(pid);
        running.clear();
        running_id.clear();
        continue;
      }
      SCOPED_TRACE("job " + line.id + " process " + std::to_string(line.pid));
      if (line.what == "start") {
        auto other = running_id.find(line.id);
        EXPECT_TRUE(other == running_id.end())
            << "started while its run by process " << other->second << " went on";
        running[line.pid] = line.id;
        running_id[line.id] = line.pid;
      } else {
        EXPECT_FALSE(killed.count(line.pid)) << "the job's process ran on past a kill";
        running.erase(line.pid);
        if (running_id[line.id] == line.pid) running_id.erase(line.id);
      }
    }
  }

  // The state letter of a process ('\0' once it is gone).
  static char StateOf(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return '\0';
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '\0';
  }

  static bool HasEnded(long pid) {
    char state = StateOf(pid);
    return state == '\0' || state == 'Z' || state == 'X';
  }

  // Whether every thread of a process has ended: a process shows itself ended while its other
  // threads are still on their way out, and a job's process ends with the thread that made it.
  static bool AllThreadsEnded(long pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return true;
    bool ended = true;
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long tid = std::strtol(entry->d_name, &end, 10);
      if (tid <= 0 || *end) continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      size_t paren = text.rfind(')');
      char state = paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 'X';
      if (state != 'Z' && state != 'X') ended = false;
    }
    ::closedir(dir);
    return ended;
  }

  // Kills the service; once its process and all its threads have ended (before it is reaped: its
  // parent is not the test's) marks the kill in the log, then waits until the controller has seen
  // the end.
  void KillService(int round) {
    DWORD pid = CurrentStatus().dwProcessId;
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return HasEnded(pid) && AllThreadsEnded(pid); }))
        << "the killed service runs on";
    MarkKill(round);
    WaitForProcessEnd(kProcessEndBound);
  }

  std::unique_ptr<platform_test::RunningProgram> StartClient(const std::string& tag,
                                                             bool restartable) {
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    options.time_limit = std::chrono::minutes(5);
    return std::make_unique<platform_test::RunningProgram>(
        std::string(e2e::kBinDir) + "/e2e_submit_storm",
        std::vector<std::string>{"Work", script_, tag, std::to_string(kJobsPerClient),
                                 restartable ? "1" : "0"},
        options);
  }

  // The lines the control client of this round has written so far.
  size_t ControlLines() const {
    std::ifstream in(controls_log_);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  std::unique_ptr<platform_test::RunningProgram> StartControlClient(const std::string& tag) {
    controls_log_ = folder_ + "/controls-" + tag;
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    options.time_limit = std::chrono::minutes(5);
    return std::make_unique<platform_test::RunningProgram>(
        std::string(e2e::kBinDir) + "/e2e_control_storm",
        std::vector<std::string>{"Work", "Spare", script_, tag, std::to_string(kControlledPerRound),
                                 std::to_string(kReleaseEvery), controls_log_},
        options);
  }

  std::string OwnerB() const {
    char computer[256];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size)) return "";
    return std::string(computer) + "\\" + accounts_->user_b;
  }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::string folder_, log_, script_, spool_root_;
  std::map<std::string, ControlledJob> controlled_;  // by the job keys' form of the id
  std::string controls_log_, controls_text_;
};

// Client 0 submits jobs that are not restartable: such a job, killed while it runs, is refused its
// second start (and deleted) rather than run again.
TEST_F(JobCrash, NoAcknowledgedJobIsLostAndNoRunOutlivesAKillOrRunsTwiceAtOnce) {
  std::mt19937 random(std::random_device{}());
  std::map<std::string, bool> acknowledged;  // id (the job keys' form) -> restartable
  int killed_while_running = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t lines_before = ReadLog().size();
    std::vector<std::unique_ptr<platform_test::RunningProgram>> clients;
    for (int c = 0; c < kClients; ++c)
      clients.push_back(StartClient("r" + std::to_string(round) + "c" + std::to_string(c), c > 0));
    std::unique_ptr<platform_test::RunningProgram> controls =
        StartControlClient("r" + std::to_string(round) + "h");
    // Every other round the kill comes while a job runs; one in four as soon as the control
    // client has come a random way through its requests (so mostly while one is under way); the
    // others at any moment after the round's first job is stored or a job has started.
    if (round % 2 == 1) {
      ASSERT_TRUE(WaitUntil([&] { return AJobRuns(); })) << "no job started";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 600000));
    } else if (round % 4 == 2) {
      const size_t lines = 2 + random() % (kControlledPerRound * 8 - 4);
      ASSERT_TRUE(WaitUntil([&] { return ControlLines() >= lines || HasEnded(controls->pid()); }))
          << "the control client made no requests";
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        return ReadLog().size() > lines_before || !SubkeyNames(kJobsKey).empty();
      })) << "nothing happened";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 600000));
    }
    if (AJobRuns()) ++killed_while_running;
    KillService(round);
    for (int c = 0; c < kClients; ++c) {
      platform_test::ProgramResult result = clients[c]->Finish();
      ASSERT_FALSE(result.timed_out);
      std::istringstream lines(result.out);
      for (std::string word, id, name; lines >> word >> id >> name;)
        if (word == "ok") acknowledged[queue::NameKey(id.c_str())] = c > 0;
    }
    {
      platform_test::ProgramResult result = controls->Finish();
      ASSERT_FALSE(result.timed_out);
      NoteControls(result.out);
    }
    // Whatever of the jobs survived the kill has ended before the service starts again.
    ASSERT_TRUE(WaitUntil([&] { return ProcessesOfB().empty(); }))
        << "processes of the jobs did not end";
    StartAndWaitForPipe();
    ExpectWholeAndNothingHalf(acknowledged);
    ExpectNoRunOutlivedAKillOrOverlapped();
    ExpectControlsInForce();
    if (HasFailure()) break;
  }
  // The jobs still held (their hold was never lifted) are deleted; every other job ends.
  for (const std::string& id : SubkeyNames(kJobsKey)) {
    HKEY key = nullptr;
    DWORD holds = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kJobsKey) + "\\" + id).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
      continue;
    regval::ReadDword(key, "Holds", &holds);
    RegCloseKey(key);
    if (holds & kJobHoldUser) EXPECT_EQ(BatchDeleteJob(id.c_str(), nullptr), 0u) << id;
  }
  // The last run is a clean one: every job ends and is deleted.
  ASSERT_TRUE(WaitUntil([&] { return SubkeyNames(kJobsKey).empty(); }))
      << SubkeyNames(kJobsKey).size() << " jobs left";
  const std::set<std::string> ended = Ended(), refused = RefusedASecondStart();
  int restarted = 0, refused_count = 0;
  for (const auto& [id, restartable] : acknowledged) {
    if (restartable)
      EXPECT_TRUE(ended.count(id)) << "acknowledged " << id << " never ran to its end";
    else
      EXPECT_TRUE(ended.count(id) || refused.count(id)) << "acknowledged " << id << " lost";
    refused_count += refused.count(id) ? 1 : 0;
  }
  std::map<std::string, int> starts;
  for (const LogLine& line : ReadLog())
    if (line.what == "start") ++starts[queue::NameKey(line.id.c_str())];
  for (const auto& [id, count] : starts) {
    auto acked = acknowledged.find(id);
    if (acked != acknowledged.end() && !acked->second)
      EXPECT_EQ(count, 1) << "job " << id << " is not restartable and started again";
    restarted += count > 1 ? 1 : 0;
  }
  ExpectWholeAndNothingHalf(acknowledged);
  ExpectNoRunOutlivedAKillOrOverlapped();
  int released = 0, deleted = 0, interrupted = 0;
  for (const auto& [id, job] : controlled_) {
    if (job.acknowledged.released) {
      ++released;
      EXPECT_TRUE(ended.count(id)) << "released " << id << " never ran to its end";
    }
    deleted += job.acknowledged.deleted ? 1 : 0;
    interrupted += job.under_way ? 1 : 0;
  }
  EXPECT_GT(released, 0);
  EXPECT_GT(deleted, 0);
  RecordProperty("controlled", static_cast<int>(controlled_.size()));
  RecordProperty("controls_interrupted", interrupted);
  EXPECT_FALSE(acknowledged.empty());
  EXPECT_GT(killed_while_running, 0);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("killed_while_running", killed_while_running);
  RecordProperty("started_again", restarted);
  RecordProperty("refused_second_start", refused_count);
}

}  // namespace
