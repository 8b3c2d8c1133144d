// The road of a job through a real service: an ordinary account submits scripts into a started
// batch queue; the service starts them by priority within the queue's run limit, runs each as its
// owner, and deletes it when it has ended. The scripts name their programs by path: a job's
// environment need not hold a PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exec/job_launch.h"
#include "host/batch_server.h"
#include "job/batch_job.h"
#include "job_owners.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/system.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "service_instance.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

using e2e::kJobsKey;
constexpr char kPasswordB[] = "Road-runner 9";

class JobRoad : public e2e::ServiceInstance {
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
    // Every event is written, so that a failing test shows the service's account of it.
    SetServerDword("debug", 0xFFFFFFFF);
    StartAndWaitForPipe();
    char computer[256];
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    computer_ = computer;
    // Scripts and what they leave behind, in a directory account B may write.
    folder_ = "/tmp/qroad." + std::to_string(::getpid());
    ASSERT_EQ(e2e::RunCommand("rm -rf " + folder_ + " && mkdir -m 777 " + folder_), 0);
  }

  void TearDown() override {
    if (HasFailure()) e2e::RunCommand(std::string(e2e::kBinDir) + "/eventlog --oldest-first >&2");
    if (!folder_.empty()) e2e::RunCommand("rm -rf " + folder_);
    if (accounts_) e2e::RemoveHome(accounts_->user_b);
    ServiceInstance::TearDown();
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // A script readable by account B.
  std::string Script(const std::string& name, const std::string& text) {
    std::ofstream(Path(name)) << text;
    EXPECT_EQ(::chmod(Path(name).c_str(), 0644), 0);
    return Path(name);
  }

  // Submits `script` into `queue` as account B, owned by B; the job's id ("" when refused).
  std::string Submit(const std::string& queue, const std::string& script, LONG priority = 10) {
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    platform_test::RunningProgram program(
        std::string(e2e::kBinDir) + "/e2e_submit_client",
        {"queue=" + queue, "script=" + script, "owner=" + computer_ + "\\" + accounts_->user_b,
         "priority=" + std::to_string(priority)},
        options);
    platform_test::ProgramResult result = program.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
    std::string status, id;
    std::istringstream(result.out) >> status >> id;
    EXPECT_EQ(status, "00000000");
    return status == "00000000" ? id : "";
  }

  static bool JobExists(const std::string& id) {
    HKEY key = nullptr;
    std::string path = std::string(kJobsKey) + "\\" + id;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  }

  // Waits with a generous bound (never a measure of speed).
  static bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 1200; ++i) {
      if (condition()) return true;
      ::usleep(50000);
    }
    return condition();
  }

  // How many of the files `prefix`0 .. `prefix`(count-1) exist.
  int CountFiles(const std::vector<std::string>& paths) {
    int count = 0;
    for (const auto& path : paths) count += Exists(path) ? 1 : 0;
    return count;
  }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::string computer_, folder_;
};

TEST_F(JobRoad, AJobRunsAsItsOwnerAndIsDeletedWhenItHasEnded) {
  e2e::MakeBatchQueue("Work", 1, true);
  std::string script = Script("owner.sh", "/usr/bin/id -un > " + Path("owner.txt") + "\n");
  std::string id = Submit("Work", script);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(id); })) << "the job did not end";
  EXPECT_EQ(Read(Path("owner.txt")), accounts_->user_b);
}

// Five jobs that wait for a go file, in a queue that runs two at once: two start, and the others
// only as those end.
TEST_F(JobRoad, AQueueRunsNoMoreJobsAtOnceThanItsRunLimit) {
  e2e::MakeBatchQueue("Work", 2, true);
  std::vector<std::string> started;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    std::string mark = Path("started." + std::to_string(i));
    started.push_back(mark);
    ids.push_back(Submit("Work", Script("wait" + std::to_string(i) + ".sh",
                                        "/usr/bin/touch " + mark + "\nwhile [ ! -e " + Path("go") +
                                            " ]; do /usr/bin/sleep 0.05; done\n")));
  }
  ASSERT_TRUE(WaitUntil([&] { return CountFiles(started) == 2; }));
  ::usleep(500000);  // time in which no third job may start
  EXPECT_EQ(CountFiles(started), 2);
  EXPECT_TRUE(Exists(started[0]) && Exists(started[1])) << "the first two in arrival order";
  std::ofstream(Path("go")) << "go\n";
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& id : ids)
      if (JobExists(id)) return false;
    return true;
  }));
  EXPECT_EQ(CountFiles(started), 5);
}

TEST_F(JobRoad, AJobOfAStoppedQueueRunsOnceTheQueueIsStarted) {
  e2e::MakeBatchQueue("Work", 1, false);
  std::string id = Submit("Work", Script("later.sh", "echo ran > " + Path("ran.txt") + "\n"));
  ASSERT_FALSE(id.empty());
  ::usleep(500000);  // time in which a stopped queue must not start it
  EXPECT_FALSE(Exists(Path("ran.txt")));
  EXPECT_TRUE(JobExists(id));
  ASSERT_EQ(BatchStartQueue("Work", nullptr), 0u);
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(id); }));
  EXPECT_EQ(Read(Path("ran.txt")), "ran");
}

}  // namespace
