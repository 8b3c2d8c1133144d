// What a job's script leaves running when the service is killed under it: the script's own process
// ends with the service, the processes it started in the background run on. The next start-up
// ends them before the job runs again, and leaves alone the other processes of the same account.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "job_service.h"
#include "testing/process_state.h"
#include "testing/run_program.h"

namespace {

bool Runs(pid_t pid) { return !platform_test::ProcessEnded(pid); }

class RunRemnants : public e2e::JobService {
 protected:
  void Start() override {
    StartAndWaitForPipe();
    MakeQueue("Work", 1);
  }
  void TearDown() override {
    for (pid_t pid : strays_) ::kill(pid, SIGKILL);
    JobService::TearDown();
  }

  // The lines of a file the job writes, once there are `count` of them (or the wait gave up).
  std::vector<std::string> WaitForLines(const std::string& path, size_t count) {
    WaitUntil([&] { return Lines(path).size() >= count; });
    return Lines(path);
  }

  std::vector<pid_t> strays_;
};

TEST_F(RunRemnants, AStartUpAfterAKillEndsWhatTheRunLeftAndTheJobRunsAgain) {
  // Each run starts a background process, notes its id, and waits.
  const std::string children = Path("children");
  std::ofstream(children).flush();
  ASSERT_EQ(::chmod(children.c_str(), 0666), 0);
  const std::string script =
      Script("leaves.sh", "sleep 600 &\necho $! >> " + children + "\nwait\n");
  const std::string id = Qsubmit({"-q", "Work", "-r", "y", script});
  ASSERT_FALSE(id.empty());
  std::vector<std::string> first = WaitForLines(children, 1);
  ASSERT_EQ(first.size(), 1u) << "the job did not start";
  const pid_t left = static_cast<pid_t>(std::stol(first[0]));
  strays_.push_back(left);

  // A process of the same account that no job started.
  platform_test::ProgramOptions options;
  options.uid = accounts_->uid_b;
  options.gid = accounts_->gid_b;
  platform_test::RunningProgram bystander("/bin/sleep", {"600"}, options);

  const DWORD service = CurrentStatus().dwProcessId;
  ASSERT_NE(service, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  WaitForProcessEnd(kProcessEndBound);
  ASSERT_TRUE(Runs(left)) << "the background process ended with the service";

  StartAndWaitForPipe();
  EXPECT_TRUE(WaitUntil([&] { return !Runs(left); })) << "what the run left runs on";
  // The job runs again, alone: its new background process runs and the old one is gone.
  std::vector<std::string> both = WaitForLines(children, 2);
  ASSERT_EQ(both.size(), 2u) << "the job did not run again";
  const pid_t second = static_cast<pid_t>(std::stol(both[1]));
  strays_.push_back(second);
  EXPECT_TRUE(Runs(second));
  EXPECT_FALSE(Runs(left));
  EXPECT_TRUE(Runs(bystander.pid())) << "another process of the account was ended";
}

}  // namespace
