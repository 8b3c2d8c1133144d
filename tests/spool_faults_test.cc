// Disk full and I/O errors under a running service, on its spool and on its event log. The service
// is e2e_fault_service (qarden with a control socket for faults of the platform's system calls),
// and each fault is limited to the files of one place: the spool root, the folder that takes the
// jobs' output, or the event database. Checked for each: a submission that meets the fault is
// refused with the system's error and leaves no job key, spool key or spool directory behind; a
// job that meets it while it runs or ends runs to its end, reports the failed return of its output
// with its event and keeps a copy in the owner's home directory when it can; a failing event log
// loses its records and nothing else. After every fault the service goes on serving: a job
// submitted then runs to its end with its output returned, and both databases pass their checks.
// And a job that is not restartable, killed with the service just after its process started (while
// the service's next report is held up), is refused its second start rather than run again; and a
// change of a job's name and priority whose registry writes fail is stored whole or not at all.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "job_service.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "qclient/admin_calls.h"
#include "queue/registry_values.h"
#include "resources/identifiers.h"
#include "testing/event_records.h"
#include "testing/run_program.h"

namespace {

constexpr char kSpoolKey[] = "SOFTWARE\\Corvath\\Batch Service\\Spool";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\JOBHALL";
constexpr char kSpoolFiles[] = "/spool/batch/";
constexpr char kEventDatabase[] = "eventlog.db";

// What the service holds of its jobs: job keys, spool keys and spool directories, by name.
struct Holdings {
  std::set<std::string> jobs, spool_keys, spool_dirs;
  bool operator==(const Holdings&) const = default;
};

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text.empty() ? " (none)" : text;
}

class SpoolFaults : public e2e::JobService {
 protected:
  // The service's program is the one with the control socket.
  void BeforeStart() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    const std::string program = std::string(e2e::kBinDir) + "/e2e_fault_service";
    LONG result = RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(program.c_str()),
                                 static_cast<DWORD>(program.size() + 1));
    RegCloseKey(key);
    ASSERT_EQ(result, ERROR_SUCCESS);
  }

  void Start() override {
    StartAndWaitForPipe();
    MakeQueue("Work", 2);
    if (HasFatalFailure()) return;
    script_ = Script("job.sh", "echo \"output of $QSUB_REQID\"\n");
  }

  // One request to the service's fault control; its answer ("" when it could not be asked).
  std::string Control(const std::string& request) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = instance_.root() + "/faults.sock";
    if (path.size() >= sizeof address.sun_path) return "";
    std::strcpy(address.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string line = request + "\n";
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
      }
    }
    ::close(fd);
    return answer;
  }

  // Arms `call` to fail with `error` on every call from now on for files whose path holds `path`.
  void Arm(const char* call, int error, const std::string& path) {
    ASSERT_EQ(Control(std::string("arm ") + call + " " + std::to_string(error) + " 1 0 " + path),
              "ok");
  }
  // Disarms `call`; the number of calls it made fail.
  unsigned Disarm(const char* call) {
    return static_cast<unsigned>(std::stoul("0" + Control(std::string("disarm ") + call)));
  }

  // A submission as account B with its output to `out`: the status (eight hex digits) and id.
  std::pair<std::string, std::string> Submit(const std::string& out,
                                             const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"queue=Work", "script=" + script_, "out=" + out};
    args.insert(args.end(), more.begin(), more.end());
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    platform_test::ProgramResult result =
        platform_test::RunProgram(std::string(e2e::kBinDir) + "/e2e_submit_client", args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    std::string status, id;
    std::istringstream(result.out) >> status >> id;
    return {status, id};
  }

  static std::string Hex(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
  }

  static std::set<std::string> Subkeys(const char* path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      platform::ReadRegistrySubkeyNames(key, &names);
      RegCloseKey(key);
    }
    return {names.begin(), names.end()};
  }

  Holdings Held() const {
    Holdings held{Subkeys(e2e::kJobsKey), Subkeys(kSpoolKey), {}};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(SpoolRoot(), error))
      held.spool_dirs.insert(entry.path().filename().string());
    return held;
  }

  std::string SpoolRoot() const { return instance_.root() + "/windows/system32/spool/batch"; }

  // Waits until job `id` has ended and its key is gone; false when it does not within the bound.
  bool Ended(const std::string& id) {
    return WaitUntil([&] { return !Events(kEventJobEnded, id).empty() && !JobExists(id); });
  }

  // The service still serves: a job submitted now runs to its end and its output comes back;
  // both databases pass their checks.
  void ExpectServing(const std::string& tag) {
    SCOPED_TRACE("a job after the fault");
    const std::string out = Path("after-" + tag);
    auto [status, id] = Submit(out);
    ASSERT_EQ(status, "00000000");
    EXPECT_TRUE(Ended(id)) << "job " << id << " did not end";
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(out) == "output of " + id + "\n"; }))
        << "its output: " << ReadAll(out);
    std::string problems;
    EXPECT_EQ(platform::CheckRegistryIntegrity(&problems), ERROR_SUCCESS) << problems;
    EXPECT_EQ(platform::CheckEventLogIntegrity(&problems), ERROR_SUCCESS) << problems;
  }

  std::string script_;
};

// A fault on the spool while a submission is made: the submission is refused with the system's
// error and leaves nothing of the job behind.
TEST_F(SpoolFaults, ASubmissionMeetingAFullOrFailingSpoolIsRefusedWholly) {
  struct Case {
    const char* what;
    const char* call;
    int error;
    DWORD status;
  } const kCases[] = {
      {"the job's spool directory not made: disk full", "mkdir", ENOSPC, ERROR_DISK_FULL},
      {"the job's spool directory not made: I/O error", "mkdir", EIO, ERROR_GEN_FAILURE},
      {"the script's copy not created: disk full", "open", ENOSPC, ERROR_DISK_FULL},
      {"the script's copy not written: disk full", "write", ENOSPC, ERROR_DISK_FULL},
      {"the script's copy not written: I/O error", "write", EIO, ERROR_GEN_FAILURE},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Holdings before = Held();
    // A directory or a file made ahead of need is renamed into place: the same fault meets that
    // rename, as a full disk may, so that the submission has to make its own.
    const bool made = std::string(c.call) != "write";
    Arm(c.call, c.error, kSpoolFiles);
    if (made) Arm("renameat2", c.error, kSpoolFiles);
    auto [status, id] = Submit(Path("refused-" + std::to_string(n)));
    if (made) Disarm("renameat2");
    EXPECT_GT(Disarm(c.call), 0u) << "the fault was never met";
    EXPECT_EQ(status, Hex(c.status)) << "job " << id;
    EXPECT_EQ(id, "-");
    const Holdings after = Held();
    EXPECT_EQ(after.jobs, before.jobs) << Joined(after.jobs);
    EXPECT_EQ(after.spool_keys, before.spool_keys) << Joined(after.spool_keys);
    EXPECT_EQ(after.spool_dirs, before.spool_dirs) << Joined(after.spool_dirs);
    ExpectServing(std::to_string(n++));
    if (HasFatalFailure()) return;
  }
}

// Every call of a submission on the spool and every step of it on the registry fails once, in
// turn (the first such call in one submission, the second in the next, until a submission meets
// no fault): each submission is either refused, leaving nothing behind, or acknowledged with its
// job whole, and every acknowledged job then runs to its end.
TEST_F(SpoolFaults, EachFailingCallOfASubmissionRefusesItWhollyOrLosesNothing) {
  struct Case {
    const char* call;
    int error;
    const char* place;
  } const kCases[] = {
      {"mkdir", ENOSPC, kSpoolFiles},
      {"renameat2", ENOSPC, kSpoolFiles},  // a ready directory or file renamed into place
      {"open", ENOSPC, kSpoolFiles},
      {"write", ENOSPC, kSpoolFiles},
      {"fstat", EIO, kSpoolFiles},
      {"mmap", ENOMEM, kSpoolFiles},
      {"fchown", EIO, kSpoolFiles},
      {"sqlite3_step", SQLITE_FULL, "registry.db"},
  };
  constexpr unsigned kMostRuns = 200;
  ASSERT_EQ(BatchStopQueue("Work", nullptr), 0u);
  std::vector<std::pair<std::string, std::string>> acknowledged;  // id, output file
  int refused = 0, runs = 0;
  for (const Case& c : kCases) {
    unsigned nth = 1;
    for (; nth <= kMostRuns; ++nth) {
      SCOPED_TRACE(std::string(c.call) + " call " + std::to_string(nth));
      const Holdings before = Held();
      ASSERT_EQ(Control(std::string("arm ") + c.call + " " + std::to_string(c.error) + " " +
                        std::to_string(nth) + " 1 " + c.place),
                "ok");
      const std::string out = Path("sweep-" + std::to_string(runs++));
      auto [status, id] = Submit(out);
      const bool met = Disarm(c.call) > 0;
      if (status == "00000000") {
        std::string dir;
        const std::string job = std::string(e2e::kJobsKey) + "\\" + id;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, job.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
            << "acknowledged " << id << " is not stored";
        std::string owner, queue, script;
        bool present = false;
        regval::ReadString(key, "Owner", &owner, &present);
        regval::ReadString(key, "Queue", &queue, &present);
        regval::ReadString(key, "Script", &script, &present);
        RegCloseKey(key);
        EXPECT_EQ(owner, computer_ + "\\" + accounts_->user_b);
        EXPECT_EQ(queue, "Work");
        std::string posix;
        EXPECT_TRUE(platform::ToPosixPath(script.c_str(), &posix)) << script;
        EXPECT_EQ(ReadAll(posix), ReadAll(script_)) << "the script of " << id;
        acknowledged.emplace_back(id, out);
      } else {
        ++refused;
        EXPECT_EQ(id, "-");
        const Holdings after = Held();
        EXPECT_EQ(after.jobs, before.jobs) << Joined(after.jobs);
        EXPECT_EQ(after.spool_keys, before.spool_keys) << Joined(after.spool_keys);
        EXPECT_EQ(after.spool_dirs, before.spool_dirs) << Joined(after.spool_dirs);
      }
      if (HasFatalFailure() || !met) break;
    }
    EXPECT_LT(nth, kMostRuns) << c.call << " kept failing";
    std::printf("%s: %u calls failed in turn\n", c.call, nth - 1);
    if (HasFatalFailure()) return;
  }
  RecordProperty("submissions", runs);
  RecordProperty("refused", refused);
  EXPECT_GT(refused, 0);
  ASSERT_EQ(BatchStartQueue("Work", nullptr), 0u);
  for (const auto& [id, out] : acknowledged) {
    SCOPED_TRACE("job " + id);
    EXPECT_TRUE(Ended(id)) << "did not end";
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(out) == "output of " + id + "\n"; }))
        << "its output: " << ReadAll(out);
  }
  std::string problems;
  EXPECT_EQ(platform::CheckRegistryIntegrity(&problems), ERROR_SUCCESS) << problems;
}

// A fault on the spool or on the output's destination while an acknowledged job runs and ends:
// the job runs to its end, a failed return is reported with its event, a copy stays in the
// owner's home directory when one can be made, and the job and its spool go.
TEST_F(SpoolFaults, AJobMeetingAFullOrFailingSpoolRunsToItsEndAndReportsItsOutput) {
  struct Case {
    const char* what;
    const char* call;
    int error;
    bool in_spool;   // the fault is on the spool (else on the output's destination)
    unsigned count;  // calls that fail (0: all)
    bool copy_kept;  // a copy of the output stays in the home directory
    bool returned;   // the output comes back all the same
  } const kCases[] = {
      {"the spooled output not created: disk full", "open", ENOSPC, true, 0, false, false},
      {"the spooled output not read back once: I/O error", "read", EIO, true, 1, true, false},
      {"the output's destination full", "write", ENOSPC, false, 0, true, false},
      // The file stays the service's, which its owner may read.
      {"the spooled output not given to its owner", "fchown", EIO, true, 0, false, true},
  };
  ASSERT_EQ(BatchStopQueue("Work", nullptr), 0u);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string out = Path("out-" + std::to_string(n));
    auto [status, id] = Submit(out);
    ASSERT_EQ(status, "00000000");
    const std::string place = c.in_spool ? kSpoolFiles : folder_ + "/out-";
    ASSERT_EQ(Control(std::string("arm ") + c.call + " " + std::to_string(c.error) + " 1 " +
                      std::to_string(c.count) + " " + place),
              "ok");
    ASSERT_EQ(BatchStartQueue("Work", nullptr), 0u);
    EXPECT_TRUE(Ended(id)) << "job " << id << " did not end";
    EXPECT_GT(Disarm(c.call), 0u) << "the fault was never met";
    bool reported = false;
    for (const auto& record : Events(kEventOutputFileNotReturned))
      for (const std::string& text : record.strings)
        if (text.find("out-" + std::to_string(n)) != std::string::npos) reported = true;
    EXPECT_EQ(reported, !c.returned) << "the event of the lost output";
    if (c.returned) EXPECT_EQ(ReadAll(out), "output of " + id + "\n");
    bool kept = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Home(), error))
      if (ReadAll(entry.path().string()) == "output of " + id + "\n") kept = true;
    EXPECT_EQ(kept, c.copy_kept) << "a copy in the home directory";
    EXPECT_TRUE(WaitUntil([&] { return Held().spool_dirs.empty(); })) << "its spool stays";
    ExpectServing(std::to_string(n++));
    if (HasFatalFailure()) return;
    ASSERT_EQ(BatchStopQueue("Work", nullptr), 0u);
  }
}

// A job whose spool directory cannot be emptied at its end: the job goes, its directory stays
// until the next start-up removes it, with its event.
TEST_F(SpoolFaults, ASpoolDirectoryLeftByAFailedDeletionGoesAtTheNextStart) {
  ASSERT_EQ(BatchStopQueue("Work", nullptr), 0u);
  const std::string out = Path("kept-spool");
  auto [status, id] = Submit(out);
  ASSERT_EQ(status, "00000000");
  Arm("unlink", EIO, kSpoolFiles);
  ASSERT_EQ(BatchStartQueue("Work", nullptr), 0u);
  EXPECT_TRUE(Ended(id)) << "job " << id << " did not end";
  EXPECT_GT(Disarm("unlink"), 0u) << "the fault was never met";
  EXPECT_EQ(ReadAll(out), "output of " + id + "\n");
  const std::set<std::string> left = Held().spool_dirs;
  ASSERT_EQ(left.size(), 1u) << Joined(left);
  EXPECT_TRUE(Held().spool_keys.empty()) << Joined(Held().spool_keys);

  SERVICE_STATUS stopped{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &stopped));
  ASSERT_EQ(WaitForProcessEnd(kProcessEndBound).dwCurrentState,
            static_cast<DWORD>(SERVICE_STOPPED));
  StartAndWaitForPipe();
  EXPECT_TRUE(WaitUntil([&] { return Held().spool_dirs.empty(); })) << Joined(Held().spool_dirs);
  bool reported = false;
  for (const auto& record : Events(kEventSpoolDirectoryDeleted))
    if (!record.strings.empty() && record.strings[0].find(*left.begin()) != std::string::npos)
      reported = true;
  EXPECT_TRUE(reported) << "no event of the removal";
  ExpectServing("restart");
}

// The service killed in the moment after a job's process is let go, before it does anything else
// (its next step, a report, is held up by a slow event log): the job is not restartable, so after
// the restart it is refused its second start, never run again.
TEST_F(SpoolFaults, AJobKilledWithTheServiceJustAfterItsStartIsNotStartedAgain) {
  // Only the jobs' events and failures, so that few reports are held up before the start.
  BatchServerInfo info;
  ASSERT_EQ(BatchGetServer(nullptr, &info), 0u);
  BatchServerSettings settings = SettingsOf(info);
  settings.debug = 0xC;
  ASSERT_EQ(BatchSetServer(settings, nullptr), 0u);
  ASSERT_EQ(BatchStopQueue("Work", nullptr), 0u);
  const std::string starts = Path("starts");
  std::ofstream(starts).flush();
  ASSERT_EQ(::chmod(starts.c_str(), 0666), 0);
  const std::string once =
      Script("once.sh", "echo \"$QSUB_REQID\" >> " + starts + "\nexec /usr/bin/sleep 120\n");
  auto [status, id] = Submit(Path("once-out"), {"script=" + once});
  ASSERT_EQ(status, "00000000");
  ASSERT_EQ(Control("stall sqlite3_step 5000 1 0 " + std::string(kEventDatabase)), "ok");
  ASSERT_EQ(BatchStartQueue("Work", nullptr), 0u);
  ASSERT_TRUE(WaitUntil([&] { return !ReadAll(starts).empty(); })) << "the job did not start";
  const DWORD pid = CurrentStatus().dwProcessId;
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  WaitForProcessEnd(kProcessEndBound);

  StartAndWaitForPipe();
  EXPECT_TRUE(WaitUntil([&] {
    return !Events(kEventJobNotRestartable, id).empty() || ReadAll(starts) != id + "\n";
  }));
  EXPECT_EQ(ReadAll(starts), id + "\n") << "the job ran again";
  EXPECT_FALSE(Events(kEventJobNotRestartable, id).empty()) << "no refusal of its second start";
  EXPECT_TRUE(WaitUntil([&] { return !JobExists(id); })) << "the refused job stays";
}

// A change of a held job's name and priority (qalter as its owner) while each registry step of the
// service fails once in turn: the registry holds both new values or neither, and a change the
// client was told succeeded is stored whole.
TEST_F(SpoolFaults, AChangeOfAJobMeetingAFailingRegistryIsStoredWholeOrNotAtAll) {
  auto [status, id] = Submit(Path("changed-out"), {"hold=1"});
  ASSERT_EQ(status, "00000000");
  const std::string path = std::string(e2e::kJobsKey) + "\\" + id;
  auto stored = [&](std::string* name, DWORD* priority) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    bool present = false;
    regval::ReadString(key, "JobName", name, &present);
    regval::ReadDword(key, "Priority", priority);
    RegCloseKey(key);
  };
  int halves = 0, refused = 0;
  unsigned nth = 1;
  for (; nth <= 100; ++nth) {
    SCOPED_TRACE("registry step " + std::to_string(nth));
    std::string name_before;
    DWORD priority_before = 0;
    stored(&name_before, &priority_before);
    const std::string name = "changed-" + std::to_string(nth);
    const std::string priority = std::to_string(nth % 20 + 1);
    ASSERT_EQ(Control("arm sqlite3_step " + std::to_string(SQLITE_IOERR_WRITE) + " " +
                      std::to_string(nth) + " 1 registry.db"),
              "ok");
    platform_test::ProgramResult result =
        RunAsB("qalter", {id, "--name", name, "--priority", priority});
    const bool met = Disarm("sqlite3_step") > 0;
    std::string name_after;
    DWORD priority_after = 0;
    stored(&name_after, &priority_after);
    const bool name_changed = name_after == name,
               priority_changed = std::to_string(priority_after) == priority;
    if (name_changed != priority_changed) ++halves;
    EXPECT_EQ(name_changed, priority_changed)
        << "stored: " << name_after << " " << priority_after << "; before: " << name_before << " "
        << priority_before;
    if (result.status == 0)
      EXPECT_TRUE(name_changed && priority_changed) << "a change acknowledged and not stored";
    else
      ++refused;
    if (!met) break;
  }
  EXPECT_LT(nth, 100u) << "the change kept meeting faults";
  EXPECT_GT(refused, 0) << "no change met the fault";
  RecordProperty("half_changes", halves);
}

// A failing event log (its statements failing, or the writes to its files under SQLite): the
// service's reports fail and are lost, nothing else is. The job road
// goes on as before, and once the log works again the events come again.
TEST_F(SpoolFaults, AFullOrFailingEventLogLosesItsRecordsAndNothingElse) {
  struct Case {
    const char* what;
    const char* call;
    int code;  // an errno, or an SQLite result code for sqlite3_step
  } const kCases[] = {
      {"the event log full", "sqlite3_step", SQLITE_FULL},
      {"the event log failing", "sqlite3_step", SQLITE_IOERR_WRITE},
      {"the event database's disk full", "pwrite", ENOSPC},
      {"the event database's disk failing", "pwrite", EIO},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Arm(c.call, c.code, kEventDatabase);
    const std::string out = Path("quiet-" + std::to_string(n));
    auto [status, id] = Submit(out);
    ASSERT_EQ(status, "00000000");
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(out) == "output of " + id + "\n"; }))
        << "its output: " << ReadAll(out);
    EXPECT_TRUE(WaitUntil([&] { return !JobExists(id); })) << "job " << id << " stays";
    EXPECT_GT(Disarm(c.call), 0u) << "no report was made";
    // (A report under way as the fault came may still be written; none of this job's is.)
    for (const auto& record : platform_test::ReadEvents())
      for (const std::string& text : record.strings)
        EXPECT_NE(text, id) << "a record of the job written meanwhile";
    ExpectServing(std::to_string(n++));
    EXPECT_FALSE(Events(kEventJobSubmitted).empty());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
