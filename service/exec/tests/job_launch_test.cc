// The launch and the completion of jobs run as the service's own account (no logon): the shell and
// script modes, the standard files, termination before the process exists, refused starts, launch
// failures by their kind, ends that look like terminations but are not, and the window station's
// DACL kept at its size.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "exec/desktop_access.h"
#include "exec/job_environment.h"
#include "exec/staging.h"
#include "host/status_text.h"
#include "job/job_hooks.h"
#include "launch_test_support.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/winsta.h"
#include "qclient/protocol.h"
#include "testing/fault_injection.h"

namespace launch_test {
namespace {

constexpr char kServiceHost[] = "svc";
const std::string kServiceOwner = std::string(kServiceHost) + "\\anyone";

class ServiceLaunch : public LaunchFixture {
 protected:
  void SetUp() override {
    LaunchFixture::SetUp();
    if (HasFatalFailure()) return;
    MapHostToService(kServiceHost);
  }
  void MakeExecutable(const BatchJob& job) {
    std::filesystem::permissions(PosixOf(job.script()), std::filesystem::perms::owner_all);
  }
  // The command line of the job's "about to create the process" event.
  std::string CommandLineOf(const BatchJob& job) {
    for (auto& record : Events(kEventProcessCreating))
      if (record.strings.size() >= 2 && record.strings[1] == job.id()) return record.strings[0];
    return "(none)";
  }
};

TEST_F(ServiceLaunch, TheShellAndTheScriptModeFollowTheScriptAndTheQueue) {
  struct Case {
    const char* name;
    const char* script;
    const char* job_shell;    // the job's Shell, or null
    const char* queue_shell;  // a shell list entry made the queue's default, or null
    bool executable;
    std::string command;  // the expected command line, "<script>" standing for the script path
    const char* output;
  } cases[] = {
      // cmd runs a .bat with "/c" and gives it no standard input.
      {"run.bat", "read x || echo no-input\n", nullptr, nullptr, false, "cmd.exe /c <script>",
       "no-input\n"},
      // A program without a shell runs itself.
      {"tool.EXE", "#!/bin/sh\necho ran-itself\n", nullptr, nullptr, true, "<script>",
       "ran-itself\n"},
      // Another interpreter reads the script from its standard input.
      {"job.sh", "echo from-stdin\n", "/bin/sh", nullptr, false, "/bin/sh ", "from-stdin\n"},
      // The queue's default shell, looked up in its shell list.
      {"job.sh", "echo queue-shell\n", nullptr, "posix=/bin/sh", false, "/bin/sh ",
       "queue-shell\n"},
      // cmd with a script of another extension reads it from standard input too.
      {"job.txt", "echo cmd-stdin\n", nullptr, nullptr, false, "cmd.exe ", "cmd-stdin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_->ClearShellList();
    if (c.queue_shell) {
      ASSERT_TRUE(work_->AddShell(c.queue_shell));
      std::string entry = c.queue_shell;
      ASSERT_TRUE(work_->SetDefaultShell(entry.substr(0, entry.find('=')).c_str()));
    }
    auto job = ScriptJob(kServiceOwner, c.script, c.name);
    ASSERT_NE(job, nullptr);
    if (c.job_shell) ASSERT_TRUE(job->SetShell(c.job_shell));
    if (c.executable) MakeExecutable(*job);
    EXPECT_EQ(RunToEnd(job.get()), 0u);
    std::string expected = c.command;
    if (size_t at = expected.find("<script>"); at != std::string::npos)
      expected.replace(at, 8, job->script());
    EXPECT_EQ(CommandLineOf(*job), expected);
    EXPECT_EQ(Spooled(*job, "stdout"), c.output);
    EXPECT_EQ(job->state(), static_cast<DWORD>(JobExiting));
    EXPECT_EQ(job->exit_status(), 0u);
    EXPECT_EQ(job->started(), 1u);
    EXPECT_TRUE(HasEvent(kEventJobEnded, job->id()));
  }
}

TEST_F(ServiceLaunch, AScriptPathWithABlankStaysOneWord) {
  server_.spool_root_ = instance_.root() + "\\spool with blank";
  ASSERT_TRUE(CreateDirectoryA(server_.spool_root_.c_str(), nullptr));
  for (const char* name : {"run.bat", "tool.exe"}) {
    SCOPED_TRACE(name);
    auto job = ScriptJob(kServiceOwner, "#!/bin/sh\necho whole\n", name);
    ASSERT_NE(job, nullptr);
    ASSERT_NE(job->script().find(' '), std::string::npos);
    MakeExecutable(*job);
    EXPECT_EQ(RunToEnd(job.get()), 0u);
    EXPECT_EQ(Spooled(*job, "stdout"), "whole\n");
  }
}

TEST_F(ServiceLaunch, WithoutStandardErrorBothStreamsShareOneFile) {
  const char* script = "echo out\necho err >&2\n";
  auto shared = ScriptJob(kServiceOwner, script);
  ASSERT_NE(shared, nullptr);
  ASSERT_TRUE(shared->SetStandardOutput("out.txt"));
  RunToEnd(shared.get());
  EXPECT_EQ(Spooled(*shared, "stdout"), "out\nerr\n");
  EXPECT_FALSE(job_test::Exists(shared->spool_directory() + "stderr"));

  auto apart = ScriptJob(kServiceOwner, script);
  ASSERT_NE(apart, nullptr);
  ASSERT_TRUE(apart->SetStandardOutput("out.txt"));
  ASSERT_TRUE(apart->SetStandardError("err.txt"));
  RunToEnd(apart.get());
  EXPECT_EQ(Spooled(*apart, "stdout"), "out\n");
  EXPECT_EQ(Spooled(*apart, "stderr"), "err\n");
}

TEST_F(ServiceLaunch, TheServicesOwnAccountRunsWithoutLogonOrProfileVariables) {
  auto job = ScriptJob(kServiceOwner,
                       "id -u\necho \"U=$USERNAME D=$USERDOMAIN H=$HOMEDRIVE$HOMEPATH\"\n"
                       "echo \"$ENVIRONMENT $QSUB_REQID\"\n");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(RunToEnd(job.get()), 0u);
  EXPECT_EQ(Spooled(*job, "stdout"), "0\nU= D= H=\nBATCH " + job->id() + "\n");
  EXPECT_FALSE(HasEvent(kEventUserLogonFailed, "SYSTEM"));
  // The decision is the SID's: the name of an account says nothing.
  static const BYTE kLocalSystem[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_TRUE(mapping::IsServiceAccount(kLocalSystem));
  BYTE other[sizeof kLocalSystem];
  std::memcpy(other, kLocalSystem, sizeof other);
  other[8] = 19;
  EXPECT_FALSE(mapping::IsServiceAccount(other));
}

// The fetch hook of the test below: it tells the test that the run reached its fetch, then waits
// until the test lets it go on.
HANDLE g_at_fetch = nullptr;
HANDLE g_go_on = nullptr;
void HoldAtFetch(BatchJob*) {
  SetEvent(g_at_fetch);
  WaitForSingleObject(g_go_on, INFINITE);
}

TEST_F(ServiceLaunch, TerminationWhileInputsAreFetchedEndsTheRunWithoutAProcess) {
  struct Case {
    DWORD mask;
    DWORD state;
    DWORD exit_status;
  } cases[] = {{1, JobQueued, exec::kJobTerminatedExitCode}, {0, JobExiting, 0}};
  g_at_fetch = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_go_on = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  exec::test_only::SetBeforeFetchHook(HoldAtFetch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ResetEvent(g_at_fetch);
    ResetEvent(g_go_on);
    auto job = ScriptJob(kServiceOwner, "echo ran\n");
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->AddInFile("input.dat=elsewhere\\input.dat"));
    HANDLE thread = exec::StartJob(job.get());
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(g_at_fetch, kRunBoundMs), WAIT_OBJECT_0);
    std::atomic<BOOL> terminated{FALSE};
    std::thread terminator([&] { terminated = exec::TerminateJob(job.get(), c.mask); });
    EXPECT_TRUE(WaitUntil([&] { return exec::test_only::RunAborted(job.get()); }));
    SetEvent(g_go_on);
    terminator.join();
    EXPECT_TRUE(terminated.load());
    EXPECT_EQ(WaitForSingleObject(thread, kRunBoundMs), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, exec::kJobTerminatedExitCode);
    EXPECT_EQ(job->state(), c.state);
    EXPECT_EQ(job->exit_status(), c.exit_status);
    EXPECT_EQ(job->started(), 0u);  // no process was made
    EXPECT_TRUE(HasEvent(kEventJobTerminated, job->id()));
    EXPECT_EQ(CommandLineOf(*job), "(none)");
  }
  exec::test_only::SetBeforeFetchHook(nullptr);
  CloseHandle(g_at_fetch);
  CloseHandle(g_go_on);
}

TEST_F(ServiceLaunch, ATerminationRightAfterTheStartIsNeverLost) {
  // Wherever the run is when TerminateJob comes (not begun, logging on, launching, running), it
  // ends as terminated and leaves no process behind.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto job = ScriptJob(kServiceOwner, "echo $$\nexec sleep 600\n");
    ASSERT_NE(job, nullptr);
    HANDLE thread = exec::StartJob(job.get());
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(exec::TerminateJob(job.get(), 1));
    ASSERT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, exec::kJobTerminatedExitCode);
    EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
    EXPECT_EQ(job->exit_status(), exec::kJobTerminatedExitCode);
    std::string pid = Spooled(*job, "stdout");
    if (!pid.empty()) {
      pid.pop_back();
      EXPECT_TRUE(WaitUntil([&] {
        std::string stat = ReadText("/proc/" + pid + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      }));
    }
  }
}

TEST_F(ServiceLaunch, StartJobUnderTheQueuesListLockNeverWaitsForTheJobTableLock) {
  auto job = ScriptJob(kServiceOwner, "echo ran\n");
  ASSERT_NE(job, nullptr);
  // The scheduler holds the list lock while it starts a job; another thread holds the job-table
  // lock and waits for that list lock. StartJob needing the job-table lock would wait for ever.
  work_->LockLists();
  HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    EnterCriticalSection(&server_.job_table_lock);
    SetEvent(holding);
    work_->LockLists();
    work_->UnlockLists();
    LeaveCriticalSection(&server_.job_table_lock);
  });
  ASSERT_EQ(WaitForSingleObject(holding, kRunBoundMs), WAIT_OBJECT_0);
  HANDLE thread = exec::StartJob(job.get());
  work_->UnlockLists();
  other.join();
  CloseHandle(holding);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, kRunBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(Spooled(*job, "stdout"), "ran\n");
}

TEST_F(ServiceLaunch, AJobThatIsNotQueuedOrRanAndIsNotRestartableDoesNotStart) {
  auto job = ScriptJob(kServiceOwner, "true\n");
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->SetRestartable(0));
  RunToEnd(job.get());
  ASSERT_EQ(job->state(), static_cast<DWORD>(JobExiting));
  // Exiting: not queued.
  EXPECT_EQ(exec::StartJob(job.get()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(BATCH_ERR_JOB_ACTIVE));
  EXPECT_TRUE(HasEvent(kEventJobNotQueued, job->id()));
  // Queued again, but it ran and may not run again.
  ASSERT_TRUE(job->SetJobState(JobQueued));
  EXPECT_EQ(exec::StartJob(job.get()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(BATCH_ERR_JOB_ACTIVE));
  EXPECT_TRUE(HasEvent(kEventJobNotRestartable, job->id()));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  // TerminateJob refuses a job that is not running.
  EXPECT_FALSE(exec::TerminateJob(job.get(), 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(BATCH_ERR_JOB_NOT_RUNNING));
}

TEST_F(ServiceLaunch, ALaunchFailureRequeuesTheJobOnlyWhenItIsTransient) {
  struct Case {
    const char* what;
    const char* name;
    const char* script;
    bool long_shell;
    bool no_process_slots;
    DWORD error;
    DWORD state;
  } cases[] = {
      {"not a program", "tool.exe", "no program at all\n", false, false, ERROR_BAD_EXE_FORMAT,
       JobExiting},
      {"no process slots", "job.sh", "true\n", false, true, ERROR_NO_PROC_SLOTS, JobQueued},
      {"command line too long", "job.sh", "true\n", true, false, ERROR_FILENAME_EXCED_RANGE,
       JobExiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = ScriptJob(kServiceOwner, c.script, c.name);
    ASSERT_NE(job, nullptr);
    MakeExecutable(*job);
    if (c.long_shell) ASSERT_TRUE(job->SetShell(std::string(40000, 's').c_str()));
    DWORD code;
    if (c.no_process_slots) {
      platform_test::ScopedSystemCallFault fault(
          "clone", EAGAIN, 1, 0, platform_test::ScopedSystemCallFault::Threads::kAnyThread);
      platform_test::ScopedSystemCallFault fork_fault(
          "fork", EAGAIN, 1, 0, platform_test::ScopedSystemCallFault::Threads::kAnyThread);
      code = RunToEnd(job.get());
    } else {
      code = RunToEnd(job.get());
    }
    EXPECT_EQ(code, c.error);
    EXPECT_EQ(job->exit_status(), c.error);
    EXPECT_EQ(job->state(), c.state);
    EXPECT_EQ(job->started(), 0u);
    EXPECT_TRUE(HasEvent(kEventProcessNotCreated, job->id()));
    EXPECT_FALSE(HasEvent(kEventJobEnded, job->id()));
  }
}

TEST_F(ServiceLaunch, OnlyTerminateJobOrAStopEndsARunAsTerminated) {
  struct Case {
    const char* what;
    const char* script;
    DWORD server_state;
    DWORD result;
    bool terminated;
  } cases[] = {
      // The script's own signal and the terminated code are ordinary ends while the server runs.
      {"SIGTERM by itself", "echo before\nkill -TERM $$\necho after\n", ServerRunning,
       STATUS_CONTROL_C_EXIT, false},
      {"exit 11967", "echo before\nexit 11967\n", ServerRunning, 11967 & 0xFF, false},
      // A console event while the server stops is the stop's termination.
      {"SIGTERM while stopping", "echo before\nkill -TERM $$\n", ServerStopping,
       exec::kJobTerminatedExitCode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_state(c.server_state);
    auto job = ScriptJob(kServiceOwner, c.script);
    ASSERT_NE(job, nullptr);
    const std::string destination = instance_.root() + "/returned.txt";
    std::filesystem::remove(destination);
    ASSERT_TRUE(job->SetStandardOutput(destination.c_str()));
    EXPECT_EQ(RunToEnd(job.get()), c.result);
    server_.set_state(ServerRunning);
    EXPECT_EQ(Spooled(*job, "stdout"), "before\n");
    if (c.terminated) {
      EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));  // restartable: back to the queue
      EXPECT_EQ(job->exit_status(), exec::kJobTerminatedExitCode);
      EXPECT_TRUE(HasEvent(kEventJobTerminated, job->id()));
      EXPECT_FALSE(std::filesystem::exists(destination));  // nothing returned
    } else {
      EXPECT_EQ(job->state(), static_cast<DWORD>(JobExiting));  // not run again
      EXPECT_EQ(job->exit_status(), 0u);
      EXPECT_TRUE(HasEvent(kEventJobEnded, job->id()));
      EXPECT_FALSE(HasEvent(kEventJobTerminated, job->id()));
      EXPECT_EQ(ReadText(destination), "before\n");  // the output is returned
    }
  }
}

TEST_F(ServiceLaunch, TheQueueTotalsGrowByEveryRunWhoseProcessWasMade) {
  ULONGLONG system_before = 0, user_before = 0;
  ASSERT_TRUE(work_->GetSystemTime(&system_before));
  ASSERT_TRUE(work_->GetUserTime(&user_before));
  // Enough work that the user time is not zero.
  auto job =
      ScriptJob(kServiceOwner, "i=0\nwhile [ $i -lt 200000 ]; do i=$((i+1)); done\nexit 3\n");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(RunToEnd(job.get()), 3u);
  ULONGLONG system_after = 0, user_after = 0;
  ASSERT_TRUE(work_->GetSystemTime(&system_after));
  ASSERT_TRUE(work_->GetUserTime(&user_after));
  EXPECT_EQ(system_after - system_before, job->kernel_time());
  EXPECT_EQ(user_after - user_before, job->user_time());
  EXPECT_GT(job->user_time(), 0u);
  // A launch that failed before any process adds nothing.
  auto failed = ScriptJob(kServiceOwner, "garbage\n", "bad.exe");
  ASSERT_NE(failed, nullptr);
  MakeExecutable(*failed);
  RunToEnd(failed.get());
  ULONGLONG system_last = 0, user_last = 0;
  ASSERT_TRUE(work_->GetSystemTime(&system_last));
  ASSERT_TRUE(work_->GetUserTime(&user_last));
  EXPECT_EQ(system_last, system_after);
  EXPECT_EQ(user_last, user_after);
}

TEST_F(ServiceLaunch, TheAbortRequestsAndTheShutdownReachTerminateJobByTheJobsHook) {
  exec::RegisterJobLaunch();
  auto job = ScriptJob(kServiceOwner, "echo started\nsleep 600\n");
  ASSERT_NE(job, nullptr);
  HANDLE thread = exec::StartJob(job.get());
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Spooled(*job, "stdout") == "started\n"; }));
  // The shutdown's step: the running jobs' ids, then each terminated with the mask 1.
  std::vector<std::string> active = ActiveJobIds();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_TRUE(job::TerminateJob(active[0].c_str(), 1));
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  EXPECT_EQ(job->exit_status(), exec::kJobTerminatedExitCode);
  job::SetTerminateJobRoutine(nullptr);
}

// The notices the launch and the completion queue, as the mail queue receives them.
struct Notice {
  std::string job;
  int kind;
  std::string text;  // "(none)" for no text
};
std::mutex g_notices_lock;
std::vector<Notice> g_notices;
BOOL CaptureNotice(const BatchJob& job, int kind, const char* extra) {
  std::lock_guard<std::mutex> guard(g_notices_lock);
  g_notices.push_back({job.id(), kind, extra ? extra : "(none)"});
  return TRUE;
}
std::vector<Notice> NoticesOf(const BatchJob& job) {
  std::lock_guard<std::mutex> guard(g_notices_lock);
  std::vector<Notice> found;
  for (const Notice& notice : g_notices)
    if (notice.job == job.id()) found.push_back(notice);
  return found;
}

TEST_F(ServiceLaunch, EachEndOfARunSendsTheMailOfItsKind) {
  SetQueueMailRoutine(CaptureNotice);
  struct Case {
    const char* what;
    const char* name;
    const char* script;
    DWORD flags;
    const char* standard_output;
    bool terminate;
    int kind;          // the last notice's kind
    const char* text;  // a part of its text, or null for no text
  } cases[] = {
      {"ended, mail at the end", "job.sh", "exit 3\n", 0x20, nullptr, false, 2, "exit code 3"},
      {"a return failed, no mail at the end", "job.sh", "echo x\n", 0, "farhost:out.txt", false, 0,
       "farhost:out.txt"},
      {"ended quietly", "job.sh", "true\n", 0, nullptr, false, 1, "(none)"},
      {"terminated", "job.sh", "sleep 600\n", 0x40, nullptr, true, 3, nullptr},
      {"not a program", "tool.exe", "garbage\n", 0x40, nullptr, false, 3, "not a valid program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = ScriptJob(kServiceOwner, c.script, c.name);
    ASSERT_NE(job, nullptr);
    MakeExecutable(*job);
    ASSERT_TRUE(job->SetFlags(c.flags));
    if (c.standard_output) ASSERT_TRUE(job->SetStandardOutput(c.standard_output));
    if (c.terminate) {
      HANDLE thread = exec::StartJob(job.get());
      ASSERT_NE(thread, nullptr);
      ASSERT_TRUE(WaitUntil([&] { return job->started() == 1; }));
      EXPECT_TRUE(exec::TerminateJob(job.get(), 0));
    } else {
      RunToEnd(job.get());
    }
    std::vector<Notice> notices = NoticesOf(*job);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().kind, 1);  // the start's, sent when the flags ask for it
    const Notice& last = notices.back();
    EXPECT_EQ(last.kind, c.kind);
    if (c.text)
      EXPECT_NE(last.text.find(c.text), std::string::npos) << last.text;
    else
      EXPECT_EQ(last.text, "(none)");
  }
  SetQueueMailRoutine(nullptr);
}

TEST_F(ServiceLaunch, AnUnmappedOwnerFailsForGood) {
  auto job = ScriptJob("nowhere\\nobody", "true\n");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(RunToEnd(job.get()), static_cast<DWORD>(BATCH_ERR_BAD_USER));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobExiting));
  EXPECT_EQ(job->exit_status(), static_cast<DWORD>(BATCH_ERR_BAD_USER));
  EXPECT_TRUE(HasEvent(kEventOwnerNotMapped, "nowhere\\nobody"));
}

// A fresh logon SID S-1-5-5-X-Y.
std::string FreshLogonSid() {
  LUID luid{};
  EXPECT_TRUE(AllocateLocallyUniqueId(&luid));
  SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&nt, 3, 5, static_cast<DWORD>(luid.HighPart), luid.LowPart,
                                       0, 0, 0, 0, 0, &sid));
  std::string bytes(static_cast<const char*>(sid), GetLengthSid(sid));
  FreeSid(sid);
  return bytes;
}

TEST(DesktopAccess, TenThousandRunsLeaveTheDaclsAtTheirSize) {
  platform_test::TemporaryInstance instance;
  DWORD station_bytes = 0, station_entries = 0, desktop_bytes = 0, desktop_entries = 0;
  ASSERT_TRUE(exec::DesktopAclSize(true, &station_bytes, &station_entries));
  ASSERT_TRUE(exec::DesktopAclSize(false, &desktop_bytes, &desktop_entries));
  // Two launch threads at once, 5,000 runs each, every run a logon of its own.
  auto runs = [] {
    for (int i = 0; i < 5000; ++i) {
      std::string sid = FreshLogonSid();
      ASSERT_EQ(exec::GrantDesktopAccess(sid), ERROR_SUCCESS);
      exec::RevokeDesktopAccess(sid);
    }
  };
  std::thread first(runs), second(runs);
  first.join();
  second.join();
  DWORD bytes = 0, entries = 0;
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  EXPECT_EQ(bytes, station_bytes);
  EXPECT_EQ(entries, station_entries);
  ASSERT_TRUE(exec::DesktopAclSize(false, &bytes, &entries));
  EXPECT_EQ(bytes, desktop_bytes);
  EXPECT_EQ(entries, desktop_entries);

  // A kept logon that runs twice at once holds its entry until its last run ends.
  std::string kept = FreshLogonSid();
  ASSERT_EQ(exec::GrantDesktopAccess(kept), ERROR_SUCCESS);
  ASSERT_EQ(exec::GrantDesktopAccess(kept), ERROR_SUCCESS);
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  EXPECT_EQ(entries, station_entries + 1);
  exec::RevokeDesktopAccess(kept);
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  EXPECT_EQ(entries, station_entries + 1);
  exec::RevokeDesktopAccess(kept);
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  EXPECT_EQ(entries, station_entries);
}

TEST(DesktopAccess, StartUpPrunesEntriesOfLogonsThatHaveGone) {
  platform_test::TemporaryInstance instance;
  DWORD start_bytes = 0, start_entries = 0;
  ASSERT_TRUE(exec::DesktopAclSize(true, &start_bytes, &start_entries));
  std::string live = FreshLogonSid();
  ASSERT_EQ(exec::GrantDesktopAccess(live), ERROR_SUCCESS);
  // An entry left by a logon this process no longer holds (written as an earlier run would have).
  std::string gone = FreshLogonSid();
  HWINSTA station = GetProcessWindowStation();
  SECURITY_INFORMATION dacl_part = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetUserObjectSecurity(station, &dacl_part, nullptr, 0, &needed);
  std::vector<BYTE> sd(needed);
  ASSERT_TRUE(GetUserObjectSecurity(station, &dacl_part, sd.data(), needed, &needed));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  std::vector<BYTE> bigger(info.AclBytesInUse + 64);
  auto* acl = reinterpret_cast<PACL>(bigger.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(bigger.size()), ACL_REVISION));
  void* first = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &first));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, first,
                     info.AclBytesInUse - static_cast<DWORD>(sizeof(ACL))));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, gone.data()));
  BYTE absolute[SECURITY_DESCRIPTOR_MIN_LENGTH];
  ASSERT_TRUE(InitializeSecurityDescriptor(absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(absolute, TRUE, acl, FALSE));
  ASSERT_TRUE(SetUserObjectSecurity(station, &dacl_part, absolute));
  DWORD bytes = 0, entries = 0;
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  ASSERT_EQ(entries, start_entries + 2);

  exec::PruneDesktopAccess();
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  EXPECT_EQ(entries, start_entries + 1);  // the live grant stays, the stale entry went
  exec::RevokeDesktopAccess(live);
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  EXPECT_EQ(entries, start_entries);
  EXPECT_EQ(bytes, start_bytes);
}

TEST(JobEnvironmentHost, AComputerNameWithADotStaysWholeInQsubHost) {
  platform_test::TemporaryInstance instance;
  exec::JobEnvironmentSource source;
  source.id = "17.host.example.org";
  exec::EnvironmentBlock block;
  ASSERT_TRUE(exec::BuildJobEnvironment(source, "", "nobody", nullptr, &block));
  std::string value;
  ASSERT_TRUE(block.Get("QSUB_HOST", &value));
  EXPECT_EQ(value, "host.example.org");
  ASSERT_TRUE(block.Get("QSUB_REQID", &value));
  EXPECT_EQ(value, "17.host.example.org");
}

}  // namespace
}  // namespace launch_test
