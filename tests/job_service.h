// End-to-end test support for jobs that run and end: a started service whose jobs run as test
// account B (its password stored, a home directory made), a folder B may write for scripts and
// what they leave, qsubmit and dropjob run as B, and waits for jobs, files and events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "job_owners.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/time.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "service_instance.h"
#include "testing/event_records.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace e2e {

inline constexpr char kMailKey[] = "SOFTWARE\\Corvath\\Batch Service\\Mail";

class JobService : public ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    if (HasFatalFailure()) return;
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    ASSERT_TRUE(platform::WriteSetting("admingroup", accounts_->group));
    MapEveryOwnerTo(accounts_->user_b);
    LetAccountRunJobs(accounts_->user_b, kPassword);
    SetServerDword("debug", 0xFFFFFFFF);
    char computer[256];
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    computer_ = computer;
    folder_ = "/tmp/qjobs." + std::to_string(::getpid());
    ASSERT_EQ(RunCommand("rm -rf " + folder_ + " && mkdir -m 777 " + folder_), 0);
    BeforeStart();
    if (HasFatalFailure() || IsSkipped()) return;
    Start();
  }

  void TearDown() override {
    if (!folder_.empty()) RunCommand("rm -rf " + folder_);
    if (accounts_) RemoveHome(accounts_->user_b);
    ServiceInstance::TearDown();
  }

  // Settings made before the service starts.
  virtual void BeforeStart() {}
  // Starts the service (a fixture may start it elsewhere).
  virtual void Start() { StartAndWaitForPipe(); }

  // A batch queue running its scripts with /bin/sh, open and started.
  void MakeQueue(const char* name, DWORD run_limit = 1) { MakeBatchQueue(name, run_limit); }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  std::string Home() const { return "/home/" + accounts_->user_b; }

  // A script readable by account B.
  std::string Script(const std::string& name, const std::string& text) {
    std::ofstream(Path(name)) << text;
    EXPECT_EQ(::chmod(Path(name).c_str(), 0644), 0);
    return Path(name);
  }

  platform_test::ProgramResult RunAsB(const std::string& program,
                                      const std::vector<std::string>& args) {
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_b;
    options.gid = accounts_->gid_b;
    options.directory = folder_;
    return platform_test::RunProgram(std::string(kBinDir) + "/" + program, args, options);
  }

  // qsubmit as account B with `args` (the script last); the new job's id, "" when refused.
  std::string Qsubmit(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"--json"};
    words.insert(words.end(), args.begin(), args.end());
    platform_test::ProgramResult result = RunAsB("qsubmit", words);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string key = "\"job_id\"";
    size_t at = result.out.find(key);
    if (result.status != 0 || at == std::string::npos) return "";
    size_t open = result.out.find('"', at + key.size());
    size_t close = result.out.find('"', open + 1);
    return result.out.substr(open + 1, close - open - 1);
  }

  // Stops the service, sets the job's stored start time a minute in the past, starts it again:
  // the job (a recurring one's next occurrence) is due at the start-up.
  void MakeDueAcrossARestart(const std::string& id) {
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    SERVICE_STATUS_PROCESS last = WaitForProcessEnd(kProcessEndBound);
    ASSERT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kJobsKey) + "\\" + id).c_str(), 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG due =
        ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - 60ull * 10000000;
    EXPECT_EQ(RegSetValueExA(key, "StartTime", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&due),
                             sizeof due),
              ERROR_SUCCESS);
    RegCloseKey(key);
    StartAndWaitForPipe();
  }

  static bool JobExists(const std::string& id) {
    HKEY key = nullptr;
    std::string path = std::string(kJobsKey) + "\\" + id;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  // The names of the mail queue's entries.
  static std::vector<std::string> MailEntries() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMailKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return names;
    char name[300];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof name;
      if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      names.emplace_back(name);
    }
    RegCloseKey(key);
    return names;
  }

  static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The lines of `path`.
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits with a generous bound (never a measure of speed).
  static bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 1200; ++i) {
      if (condition()) return true;
      ::usleep(50000);
    }
    return condition();
  }

  // The events of `id` whose first insertion string is `first` (any when empty).
  static std::vector<platform_test::EventRecord> Events(DWORD id, const std::string& first = "") {
    std::vector<platform_test::EventRecord> found;
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == id &&
          (first.empty() || (!record.strings.empty() && record.strings[0] == first)))
        found.push_back(record);
    return found;
  }

  BatchQueueInfo Queue(const char* name) {
    BatchQueueInfo info;
    EXPECT_EQ(BatchGetQueue(name, 2, nullptr, &info), 0u);
    return info;
  }

  static constexpr char kPassword[] = "Job-service 7";
  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::string computer_, folder_;
};

}  // namespace e2e
