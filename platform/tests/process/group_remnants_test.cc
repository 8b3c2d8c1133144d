// Process group marks and the end of what is left of a group: a group whose leader has ended
// keeps the children it started; the mark finds them again and ends them, and a mark that differs
// in its account, its boot or its leader's start, or another group, ends nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "testing/process_state.h"
#include "testing/test_instance.h"

namespace {

constexpr DWORD kLongWait = 120000;

using platform_test::ProcessEnded;

bool BecomesGone(pid_t pid) {
  for (int i = 0; i < 12000 && !ProcessEnded(pid); ++i) Sleep(10);
  return ProcessEnded(pid);
}

class ProcessGroupRemnants : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = instance_.root() + "/work";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (PROCESS_INFORMATION& pi : started_) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, kLongWait);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    for (pid_t pid : strays_) ::kill(pid, SIGKILL);
  }

  PROCESS_INFORMATION Start(std::string command, DWORD flags) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               nullptr, &startup, &pi));
    started_.push_back(pi);
    return pi;
  }

  // A group whose leader started a child and waits; the child's id.
  pid_t StartGroupWithChild(PROCESS_INFORMATION* leader) {
    const std::string pids = dir_ + "/child";
    std::ofstream(dir_ + "/tree.sh")
        << "sleep 600 &\necho $! > " + pids + ".tmp\nmv " + pids + ".tmp " + pids + "\nwait\n";
    *leader = Start("/bin/sh " + dir_ + "/tree.sh", CREATE_NEW_PROCESS_GROUP);
    pid_t child = 0;
    for (int i = 0; i < 12000 && !(std::ifstream(pids) >> child); ++i) Sleep(10);
    EXPECT_GT(child, 0);
    strays_.push_back(child);
    return child;
  }

  platform_test::TemporaryInstance instance_;
  std::string dir_;
  std::vector<PROCESS_INFORMATION> started_;
  std::vector<pid_t> strays_;
};

TEST_F(ProcessGroupRemnants, TheMarkEndsWhatIsLeftOfItsGroupAndNothingElse) {
  PROCESS_INFORMATION leader{};
  const pid_t child = StartGroupWithChild(&leader);
  ASSERT_GT(child, 0);
  platform::ProcessGroupMark mark{};
  ASSERT_TRUE(platform::GetProcessGroupMark(leader.hProcess, &mark));
  EXPECT_EQ(mark.group, leader.dwProcessId);
  EXPECT_EQ(mark.account, static_cast<DWORD>(::geteuid()));
  // Another group of the same account, started later.
  PROCESS_INFORMATION other = Start("/bin/sleep 600", CREATE_NEW_PROCESS_GROUP);
  // The leader ends alone, as a child that ends with its creator does.
  ASSERT_EQ(::kill(static_cast<pid_t>(leader.dwProcessId), SIGKILL), 0);
  ASSERT_EQ(WaitForSingleObject(leader.hProcess, kLongWait), WAIT_OBJECT_0);
  ASSERT_FALSE(ProcessEnded(child));

  struct Case {
    const char* what;
    void (*change)(platform::ProcessGroupMark*);
  } cases[] = {
      {"another account", [](platform::ProcessGroupMark* m) { m->account += 1; }},
      {"another boot", [](platform::ProcessGroupMark* m) { m->boot[0] ^= 1; }},
      {"a leader started later", [](platform::ProcessGroupMark* m) { m->leader_start += 1000000; }},
      {"no group", [](platform::ProcessGroupMark* m) { m->group = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ProcessGroupMark changed = mark;
    c.change(&changed);
    DWORD ended = 99;
    EXPECT_TRUE(platform::EndProcessGroupRemnants(&changed, 1, kLongWait, &ended));
    EXPECT_EQ(ended, 0u);
    EXPECT_FALSE(ProcessEnded(child));
  }

  DWORD ended = 0;
  EXPECT_TRUE(platform::EndProcessGroupRemnants(&mark, 1, kLongWait, &ended));
  EXPECT_EQ(ended, 1u);
  EXPECT_TRUE(BecomesGone(child));
  EXPECT_FALSE(ProcessEnded(static_cast<pid_t>(other.dwProcessId))) << "another group was ended";
  // Nothing is left: a second call ends nothing.
  EXPECT_TRUE(platform::EndProcessGroupRemnants(&mark, 1, kLongWait, &ended));
  EXPECT_EQ(ended, 0u);
}

TEST_F(ProcessGroupRemnants, OnlyAGroupLeaderThatRunsHasAMark) {
  platform::ProcessGroupMark mark{};
  PROCESS_INFORMATION alone = Start("/bin/sleep 600", 0);
  EXPECT_FALSE(platform::GetProcessGroupMark(alone.hProcess, &mark));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  PROCESS_INFORMATION ended = Start("/bin/true", CREATE_NEW_PROCESS_GROUP);
  ASSERT_EQ(WaitForSingleObject(ended.hProcess, kLongWait), WAIT_OBJECT_0);
  EXPECT_FALSE(platform::GetProcessGroupMark(ended.hProcess, &mark));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(platform::GetProcessGroupMark(event, &mark));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

}  // namespace
