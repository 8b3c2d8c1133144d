// Jobs of real local accounts, logged on through the LSA with their passwords (superuser only):
// each runs as its owner in its home directory with its environment, two at once; an aborted job
// leaves no process of its group; files are opened and removed as the owner; a token that cannot
// be assigned runs nothing; a wrong password is reported with the user and leaves no trace of
// itself; a kept logon follows the mapping.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "exec/desktop_access.h"
#include "exec/staging.h"
#include "launch_test_support.h"
#include "platform/process.h"
#include "qclient/protocol.h"
#include "testing/fault_injection.h"
#include "testing/test_accounts.h"

namespace launch_test {
namespace {

namespace fs = std::filesystem;
using platform_test::TestAccounts;

constexpr char kPasswordA[] = "Tiger-lily 7";
constexpr char kPasswordB[] = "Ocean.Blue-4";

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The ids of the live (not zombie) processes of process group `group`.
std::vector<std::string> GroupMembers(const std::string& group) {
  std::vector<std::string> members;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadText(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, pgrp;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") members.push_back(name);
  }
  return members;
}

class AccountLaunch : public LaunchFixture {
 protected:
  void SetUp() override {
    if (!TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser to make accounts";
    LaunchFixture::SetUp();
    if (HasFatalFailure()) return;
    accounts_ = std::make_unique<TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    ASSERT_TRUE(Shell("echo '" + accounts_->user_a + ":" + kPasswordA + "' | chpasswd"));
    ASSERT_TRUE(Shell("echo '" + accounts_->user_b + ":" + kPasswordB + "' | chpasswd"));
    for (const std::string& user : {accounts_->user_a, accounts_->user_b})
      ASSERT_TRUE(Shell("install -d -o " + user + " -g " + user + " -m 0700 /home/" + user));
    MapHostToAccount("ha", accounts_->user_a, kPasswordA);
    MapHostToAccount("hb", accounts_->user_b, kPasswordB);
  }
  void TearDown() override {
    if (accounts_) {
      for (const std::string& user : {accounts_->user_a, accounts_->user_b})
        if (!user.empty()) Shell("rm -rf /home/" + user);
      for (const std::string& dir : scratch_) Shell("rm -rf " + dir);
      accounts_.reset();
    }
    LaunchFixture::TearDown();
  }
  // A root-owned directory others may enter (mode 0755), removed after the test.
  std::string ScratchDirectory(const char* name) {
    std::string dir = "/tmp/qarden-launch-" + std::string(name) + "-" + accounts_->user_a;
    Shell("rm -rf " + dir);
    EXPECT_TRUE(Shell("install -d -m 0755 " + dir));
    scratch_.push_back(dir);
    return dir;
  }

  std::unique_ptr<TestAccounts> accounts_;
  std::vector<std::string> scratch_;
};

TEST_F(AccountLaunch, JobsOfTwoAccountsRunAtOnceEachAsItsOwner) {
  DWORD station_bytes = 0, station_entries = 0;
  ASSERT_TRUE(exec::DesktopAclSize(true, &station_bytes, &station_entries));
  const char* script =
      "id -u\npwd\necho \"USERNAME=$USERNAME\"\necho \"HOME=$HOMEDRIVE$HOMEPATH\"\n"
      "echo \"REQ=$QSUB_REQID HOST=$QSUB_HOST E=$ENVIRONMENT MINE=$MINE\"\necho oops >&2\n";
  struct Owner {
    const char* host;
    std::string user;
    uid_t uid;
    std::shared_ptr<BatchJob> job;
    HANDLE thread = nullptr;
  } owners[] = {{"ha", accounts_->user_a, accounts_->uid_a, nullptr},
                {"hb", accounts_->user_b, accounts_->uid_b, nullptr}};
  for (Owner& o : owners) {
    o.job = ScriptJob(std::string(o.host) + "\\someone", script);
    ASSERT_NE(o.job, nullptr);
    const char* mine[] = {"MINE=own"};
    ASSERT_TRUE(o.job->SetEnvironment(1, mine));
    ASSERT_TRUE(o.job->SetStandardError("err.txt"));
  }
  // Both are started before either is waited for.
  for (Owner& o : owners) {
    o.thread = exec::StartJob(o.job.get());
    ASSERT_NE(o.thread, nullptr) << GetLastError();
  }
  for (Owner& o : owners) {
    SCOPED_TRACE(o.user);
    ASSERT_EQ(WaitForSingleObject(o.thread, kRunBoundMs), WAIT_OBJECT_0);
    const std::string& id = o.job->id();
    EXPECT_EQ(Spooled(*o.job, "stdout"), std::to_string(o.uid) + "\n/home/" + o.user +
                                             "\nUSERNAME=" + o.user + "\nHOME=C:\\home\\" + o.user +
                                             "\nREQ=" + id + " HOST=" + computer_ +
                                             " E=BATCH MINE=own\n");
    EXPECT_EQ(Spooled(*o.job, "stderr"), "oops\n");
    // The spool files are the owner's, so that the returns, made as the owner, can read them.
    for (const char* name : {"stdout", "stderr"})
      EXPECT_TRUE(Shell("test \"$(stat -c %u " + PosixOf(o.job->spool_directory() + name) +
                        ")\" = " + std::to_string(o.uid)))
          << name;
    EXPECT_EQ(o.job->state(), static_cast<DWORD>(JobExiting));
    EXPECT_EQ(o.job->exit_status(), 0u);
    bool started_as_owner = false;
    for (auto& record : Events(kEventProcessStarted))
      started_as_owner =
          started_as_owner || (record.strings.size() >= 2 && record.strings[0] == id &&
                               record.strings[1] == computer_ + "\\" + o.user);
    EXPECT_TRUE(started_as_owner);
  }
  // Every run took its entry out of the window station's DACL again.
  DWORD bytes = 0, entries = 0;
  ASSERT_TRUE(exec::DesktopAclSize(true, &bytes, &entries));
  EXPECT_EQ(bytes, station_bytes);
  EXPECT_EQ(entries, station_entries);
}

TEST_F(AccountLaunch, AnAbortedJobLeavesNoProcessOfItsGroup) {
  auto job = ScriptJob("ha\\someone", "echo $$\nsleep 600 &\nsleep 600 &\necho started\nwait\n");
  ASSERT_NE(job, nullptr);
  HANDLE thread = exec::StartJob(job.get());
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(
      WaitUntil([&] { return Spooled(*job, "stdout").find("started\n") != std::string::npos; }));
  std::string group = Spooled(*job, "stdout");
  group = group.substr(0, group.find('\n'));
  ASSERT_GE(GroupMembers(group).size(), 3u);  // the shell and its two sleeps
  EXPECT_TRUE(exec::TerminateJob(job.get(), 1));
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // TerminateJob waited for it
  EXPECT_TRUE(WaitUntil([&] { return GroupMembers(group).empty(); }));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  EXPECT_EQ(job->exit_status(), exec::kJobTerminatedExitCode);
  EXPECT_TRUE(HasEvent(kEventJobTerminated, job->id()));
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, exec::kJobTerminatedExitCode);
}

TEST_F(AccountLaunch, InPlaceOutputIsOpenedAsTheOwner) {
  const std::string dir = ScratchDirectory("inplace");
  const std::string root_file = dir + "/root-owned";
  { std::ofstream(root_file) << "keep\n"; }
  fs::permissions(root_file, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  struct Case {
    std::string path;
    std::string after;
  } cases[] = {
      {root_file, "keep\n"},  // the owner may not write it: it stays as it was
      {"/home/" + accounts_->user_a + "/own-output", "written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto job = ScriptJob("ha\\someone", "echo written\n");
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->SetStandardOutput(c.path.c_str()));
    ASSERT_TRUE(job->SetFlags(0x4));
    EXPECT_EQ(RunToEnd(job.get()), 0u);
    EXPECT_EQ(ReadText(c.path), c.after);
    EXPECT_FALSE(job_test::Exists(job->spool_directory() + "stdout"));
  }
}

TEST_F(AccountLaunch, AProcessWithoutItsOwnersTokenRunsNothing) {
  const std::string marker = "/home/" + accounts_->user_a + "/ran";
  struct Case {
    const char* what;
    bool service_fault;  // the token assignment fails (else the child cannot take the account)
  } cases[] = {{"token not assigned", true}, {"account not taken", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = ScriptJob("ha\\someone", "touch " + marker + "\n");
    ASSERT_NE(job, nullptr);
    DWORD code;
    if (c.service_fault) {
      exec::SetTokenAssignmentFaultForTesting(STATUS_NO_MEMORY);
      code = RunToEnd(job.get());
      exec::SetTokenAssignmentFaultForTesting(0);
      EXPECT_EQ(code, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));  // not enough memory: transient
      EXPECT_EQ(job->exit_status(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      EXPECT_EQ(job->started(), 0u);
      EXPECT_TRUE(HasEvent(kEventProcessNotCreated, job->id()));
    } else {
      platform_test::ScopedSystemCallFault fault(
          "setresuid", EPERM, 1, 0, platform_test::ScopedSystemCallFault::Threads::kAnyThread);
      code = RunToEnd(job.get());
      EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(AccountLaunch, AnOwnerWithoutItsHomeDirectoryFailsForGood) {
  ASSERT_TRUE(Shell("rm -rf /home/" + accounts_->user_b));
  auto job = ScriptJob("hb\\someone", "echo never\n");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(RunToEnd(job.get()), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobExiting));
  EXPECT_EQ(job->exit_status(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(job->started(), 0u);
  EXPECT_TRUE(HasEvent(kEventProcessNotCreated, job->id()));
  // The launch went as far as the process: its command line and home directory were reported.
  bool reported = false;
  for (auto& record : Events(kEventProcessCreating))
    reported = reported || (record.strings.size() >= 3 && record.strings[1] == job->id() &&
                            record.strings[2] == "C:\\home\\" + accounts_->user_b);
  EXPECT_TRUE(reported);
}

TEST_F(AccountLaunch, AWrongPasswordIsReportedWithTheUserAndLeavesNoTraceOfItself) {
  constexpr char kWrong[] = "Wrong-Secret-42";
  MapHostToAccount("hw", accounts_->user_a, kWrong);
  auto job = ScriptJob("hw\\someone", "echo never\n");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(RunToEnd(job.get()), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobExiting));
  EXPECT_EQ(job->exit_status(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  ASSERT_FALSE(Events(kEventUserLogonFailed).empty());
  EXPECT_EQ(Events(kEventUserLogonFailed).back().strings.at(0), accounts_->user_a);
  EXPECT_TRUE(HasEvent(kEventLogonFailed, accounts_->user_a));
  for (auto& record : host_test::ReadEvents())
    for (auto& insert : record.strings) EXPECT_EQ(insert.find(kWrong), std::string::npos) << insert;
  // Nor in any file of the instance: the event log, the registry, the settings.
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(instance_.root(), ignored)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadText(entry.path()).find(kWrong), std::string::npos) << entry.path();
  }
}

TEST_F(AccountLaunch, AKeptLogonServesOnlyWhileTheMappingNamesItsAccount) {
  MapHostToAccount("hk", accounts_->user_a, kPasswordA);
  auto job = ScriptJob("hk\\someone", "id -u\n");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(RunToEnd(job.get()), 0u);
  EXPECT_EQ(Spooled(*job, "stdout"), std::to_string(accounts_->uid_a) + "\n");
  // The same mapping: the kept logon runs it again.
  ASSERT_TRUE(job->SetJobState(JobQueued));
  EXPECT_EQ(RunToEnd(job.get()), 0u);
  EXPECT_EQ(Spooled(*job, "stdout"), std::to_string(accounts_->uid_a) + "\n");
  // The mapping now names another account: that account runs it.
  std::vector<BYTE> other = SidOfAccount(accounts_->user_b);  // its password is stored ("hb")
  WriteMapping("hk", other.data(), static_cast<DWORD>(other.size()));
  ASSERT_TRUE(job->SetJobState(JobQueued));
  EXPECT_EQ(RunToEnd(job.get()), 0u);
  EXPECT_EQ(Spooled(*job, "stdout"), std::to_string(accounts_->uid_b) + "\n");
}

// The file is fetched, the job swaps its directory for a link to a directory of the service's, and
// the removal, made as the owner, cannot reach the link's target.
TEST_F(AccountLaunch, AFetchedPathSwappedForALinkLeavesItsTargetAlone) {
  const std::string source_dir = ScratchDirectory("source");
  { std::ofstream(source_dir + "/victim.src") << "input\n"; }
  fs::permissions(source_dir + "/victim.src", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  const std::string protected_dir = ScratchDirectory("protected");
  const std::string victim = protected_dir + "/victim";
  { std::ofstream(victim) << "precious\n"; }
  const std::string home = "/home/" + accounts_->user_a;
  ASSERT_TRUE(Shell("install -d -o " + accounts_->user_a + " -m 0700 " + home + "/sub"));
  auto job = ScriptJob("ha\\someone", "rm -rf sub\nln -s " + protected_dir + " sub\n");
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->AddInFile(("sub\\victim=" + source_dir + "/victim.src").c_str()));
  EXPECT_EQ(RunToEnd(job.get()), 0u) << "the file was fetched and the script ran";
  EXPECT_EQ(ReadText(victim), "precious\n");
}

}  // namespace
}  // namespace launch_test
