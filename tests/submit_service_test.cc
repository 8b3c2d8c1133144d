// Job submission against a real service: an ordinary account submits its own script and the job
// is stored with a copy of the script in its spool directory; a submission naming another owner,
// and each malformed or unreadable submission, is refused with its status and leaves no job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/account.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "queue/registry_values.h"
#include "service_instance.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

constexpr char kJobsKey[] = "SOFTWARE\\Corvath\\Batch Service\\Jobs";
constexpr char kAnyOwnerKey[] = "Software\\Corvath\\Batch Service\\Mapping\\From\\*\\*";

struct Submitted {
  std::string status;  // eight hex digits
  std::string id;      // "-" when refused
};

// The service with the test accounts (account B submits), every owner mapped to account B, a
// batch queue "Work" (default priority 5, run priority limit 32) and scripts of every kind in a
// directory account B may read.
class SubmitService : public e2e::ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    if (HasFatalFailure()) return;
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    ASSERT_TRUE(platform::WriteSetting("admingroup", accounts_->group));
    MapEveryOwnerTo(accounts_->user_b);
    StartAndWaitForPipe();
    BatchQueueSettings work;
    work.name = "Work";
    work.defaultPriority = 5;
    work.runPriorityLimit = 32;
    ASSERT_EQ(BatchCreateQueue(work, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue("Work", nullptr), 0u);

    char computer[256];
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    computer_ = computer;
    scripts_ = "/tmp/qsubmit." + std::to_string(::getpid());
    ASSERT_EQ(e2e::RunCommand("rm -rf " + scripts_ + " && mkdir -m 755 " + scripts_), 0);
    Write("job.cmd", "echo submitted\n", 0644);
    Write("secret.cmd", "echo hidden\n", 0600);
    Write("empty.cmd", "", 0644);
    ASSERT_EQ(::mkfifo(Script("pipe.cmd").c_str(), 0666), 0);
  }

  void TearDown() override {
    if (!scripts_.empty()) e2e::RunCommand("rm -rf " + scripts_);
    ServiceInstance::TearDown();
  }

  void MapEveryOwnerTo(const std::string& account) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    char domain[256];
    DWORD sid_size = sizeof sid, domain_size = sizeof domain;
    SID_NAME_USE use;
    ASSERT_TRUE(
        LookupAccountNameA(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnyOwnerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "Account", 0, REG_BINARY, sid, GetLengthSid(sid)), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::string Script(const std::string& name) const { return scripts_ + "/" + name; }

  void Write(const std::string& name, const std::string& text, mode_t mode) {
    std::ofstream(Script(name)) << text;
    ASSERT_EQ(::chmod(Script(name).c_str(), mode), 0);
  }

  std::string OwnerB() const { return computer_ + "\\" + accounts_->user_b; }

  // Submits as account B with the arguments given (script job.cmd into Work unless they say).
  Submitted Submit(const std::vector<std::string>& args) { return Outcome(*StartSubmit(args)); }

  // Starts a submission as account B without waiting for it.
  std::unique_ptr<platform_test::RunningProgram> StartSubmit(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"queue=Work", "script=" + Script("job.cmd")};
    all.insert(all.end(), args.begin(), args.end());
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    return std::make_unique<platform_test::RunningProgram>(
        std::string(e2e::kBinDir) + "/e2e_submit_client", all, options);
  }

  static Submitted Outcome(platform_test::RunningProgram& program) {
    platform_test::ProgramResult result = program.Finish();
    EXPECT_EQ(result.status, 0) << result.err;
    Submitted submitted;
    std::istringstream(result.out) >> submitted.status >> submitted.id;
    return submitted;
  }

  // The job's key: whether it exists, and its values when it does.
  bool JobKey(const std::string& id, std::string* script, DWORD* priority, std::string* owner) {
    HKEY key = nullptr;
    std::string path = std::string(kJobsKey) + "\\" + id;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    bool present = false;
    if (script) regval::ReadString(key, "Script", script, &present);
    if (priority) regval::ReadDword(key, "Priority", priority);
    if (owner) regval::ReadString(key, "Owner", owner, &present);
    RegCloseKey(key);
    return true;
  }

  // The number of job keys.
  DWORD JobCount() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kJobsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD count = 0;
    char name[256];
    for (;;) {
      DWORD size = sizeof name;
      if (RegEnumKeyExA(key, count, name, &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      ++count;
    }
    RegCloseKey(key);
    return count;
  }

  // The number of directories in `folder` (each job has one in the spool root).
  static DWORD DirectoryCount(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    DWORD count = 0;
    do {
      std::string name = found.cFileName;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..")
        ++count;
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return count;
  }

  // The spool root: the folder above the folder of a job's script.
  static std::string SpoolRoot(const std::string& script) {
    std::string folder = script.substr(0, script.rfind('\\'));
    return folder.substr(0, folder.rfind('\\'));
  }

  static std::string ReadWholeFile(const std::string& path) {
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

  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::string computer_, scripts_;
};

TEST_F(SubmitService, AnAccountsOwnSubmissionIsStoredWithACopyOfItsScript) {
  Submitted job = Submit({"owner=" + OwnerB(), "priority=2000"});
  ASSERT_EQ(job.status, "00000000");
  std::string script, owner;
  DWORD priority = 0;
  ASSERT_TRUE(JobKey(job.id, &script, &priority, &owner));
  EXPECT_EQ(owner, OwnerB());
  EXPECT_EQ(priority, 5u) << "2000 takes the queue's default priority";
  EXPECT_EQ(ReadWholeFile(script), "echo submitted\n") << script;
}

TEST_F(SubmitService, ASubmissionNamingAnotherOwnerIsRefusedAndLeavesNoJob) {
  for (const std::string& owner : {computer_ + "\\" + accounts_->user_a, computer_ + "\\root",
                                   "ELSEWHERE\\" + accounts_->user_b}) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(Submit({"owner=" + owner}).status, "10000025");
  }
  EXPECT_EQ(JobCount(), 0u);
}

TEST_F(SubmitService, EachEdgeOfTheRequestHasItsStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* status;
  };
  const std::string owner = "owner=" + OwnerB();
  // 0x300000: yearly on a date; the parameter's D is day 16-23, Y month 24-31.
  const std::string feb29 = "recurrence=" + std::to_string(29u << 16 | 2u << 24);
  const std::string feb30 = "recurrence=" + std::to_string(30u << 16 | 2u << 24);
  const Case cases[] = {
      {"priority 2000", {owner, "priority=2000"}, "00000000"},
      {"priority 1023", {owner, "priority=1023"}, "00000000"},
      {"priority 1024", {owner, "priority=1024"}, "10000017"},
      {"priority -1025", {owner, "priority=-1025"}, "10000017"},
      {"run priority 128 above a limit of 32", {owner, "run=128"}, "10000015"},
      {"run priority 64 under any limit", {owner, "run=64"}, "00000000"},
      {"run priority 33", {owner, "run=33"}, "10000019"},
      {"hold 2", {owner, "hold=2"}, "1000001A"},
      {"flags 0x100", {owner, "flags=0x100"}, "10000018"},
      {"yearly on 29 February", {owner, "flags=0x300000", feb29}, "00000000"},
      {"yearly on 30 February", {owner, "flags=0x300000", feb30}, "10000018"},
      {"13 numbers drop the recurrence value",
       {owner, "flags=0x300000", feb29, "numbers=13"},
       "10000018"},
      {"unreadable script", {owner, "script=" + Script("secret.cmd")}, "10000016"},
      {"missing script", {owner, "script=" + Script("none.cmd")}, "10000016"},
      {"a FIFO as the script", {owner, "script=" + Script("pipe.cmd")}, "10000016"},
      {"no script", {owner, "script="}, "10000016"},
      {"empty script", {owner, "script=" + Script("empty.cmd")}, "000003EE"},
      {"no such queue", {owner, "queue=Nowhere"}, "10000005"},
      {"no default queue", {owner, "queue="}, "10000005"},
      {"an id with a backslash", {owner, "id=12.host\\x"}, "10000009"},
      {"an id with a blank", {owner, "id=12.ho st"}, "10000009"},
      {"an id without a dot", {owner, "id=12"}, "10000009"},
      {"an id of letters", {owner, "id=abc.host"}, "10000009"},
      {"an id too long", {owner, "id=1." + std::string(60, 'h')}, "10000009"},
      {"an origin from a client", {owner, "origin=1", "id=7.far"}, "10000025"},
  };
  DWORD accepted = 0;
  std::string script;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Submitted job = Submit(c.args);
    EXPECT_EQ(job.status, c.status);
    if (job.status == "00000000") {
      ++accepted;
      EXPECT_TRUE(JobKey(job.id, &script, nullptr, nullptr)) << job.id;
    }
  }
  EXPECT_EQ(JobCount(), accepted) << "a refused submission leaves no job key";
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(DirectoryCount(SpoolRoot(script)), accepted)
      << "a refused submission leaves no spool directory in " << SpoolRoot(script);
}

TEST_F(SubmitService, AnExistingIdIsRefusedAndAnEmptyQueueNameTakesTheDefault) {
  const std::string owner = "owner=" + OwnerB();
  Submitted first = Submit({owner, "id=41.elsewhere"});
  ASSERT_EQ(first.status, "00000000");
  EXPECT_EQ(first.id, "41.elsewhere");
  EXPECT_EQ(Submit({owner, "id=41.elsewhere"}).status, "1000000B");
  EXPECT_EQ(Submit({owner, "id=41.ELSEWHERE"}).status, "1000000B");

  BatchServerInfo info;
  ASSERT_EQ(BatchGetServer(nullptr, &info), 0u);
  BatchServerSettings settings = SettingsOf(info);
  settings.defaultQueue = "Work";
  ASSERT_EQ(BatchSetServer(settings, nullptr), 0u);
  Submitted job = Submit({owner, "queue="});
  EXPECT_EQ(job.status, "00000000");
  EXPECT_EQ(JobCount(), 2u);
}

TEST_F(SubmitService, SubmissionsOfOneIdAtOnceMakeOneJob) {
  const std::string owner = "owner=" + OwnerB();
  for (int round = 0; round < 4; ++round) {
    const std::string id = "id=" + std::to_string(100 + round) + ".race";
    SCOPED_TRACE(id);
    std::vector<std::unique_ptr<platform_test::RunningProgram>> programs;
    for (int i = 0; i < 4; ++i) programs.push_back(StartSubmit({owner, id}));
    int accepted = 0;
    for (auto& program : programs) {
      Submitted job = Outcome(*program);
      if (job.status == "00000000")
        ++accepted;
      else
        EXPECT_EQ(job.status, "1000000B");
    }
    EXPECT_EQ(accepted, 1);
  }
  EXPECT_EQ(JobCount(), 4u);
}

}  // namespace
