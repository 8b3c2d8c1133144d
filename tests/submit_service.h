// End-to-end test support for submissions: the service with the test accounts, every owner mapped
// to account B, a batch queue "Work" (default priority 5, run priority limit 32, open and stopped)
// and scripts of every kind in a directory account B may read, with look-ups of the jobs' keys.
#pragma once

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

namespace e2e_submit {

using e2e::kJobsKey;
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
    BeforeStart();
    if (HasFatalFailure()) return;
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

  // What a test sets in the instance before the service starts.
  virtual void BeforeStart() {}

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

}  // namespace e2e_submit
