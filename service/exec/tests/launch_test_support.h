// Test support for the launch: a server with the queue "Work", the LSA connection, a credential
// key and the mapping keys, the debug mask that writes every event; helpers to map owners (to a
// real account with its password, or to the service's own account), to make a job of a script,
// to run it to its end, and to read its spool files and the events written.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exec/job_launch.h"
#include "exec/logon_record.h"
#include "job_test_support.h"
#include "mapping/mapping_admin.h"
#include "mapping/user_mapping.h"
#include "platform/account.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "resources/identifiers.h"

namespace launch_test {

// A generous bound for things that happen in the end whatever the machine's speed.
inline constexpr DWORD kRunBoundMs = 120000;

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::vector<BYTE> SidOfAccount(const std::string& name) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD sid_size = static_cast<DWORD>(sid.size()), domain_size = 256;
  char domain[256];
  SID_NAME_USE use;
  EXPECT_TRUE(
      LookupAccountNameA(nullptr, name.c_str(), sid.data(), &sid_size, domain, &domain_size, &use))
      << name;
  sid.resize(sid_size);
  return sid;
}

class LaunchFixture : public job_test::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    if (HasFatalFailure()) return;
    server_.debug_.store(kDebugAll);
    server_.set_state(ServerRunning);
    {
      std::ofstream key(instance_.root() + "/credential.key", std::ios::binary);
      for (int i = 0; i < 96; ++i) key.put(static_cast<char>(17 + i * 5));
    }
    std::filesystem::permissions(
        instance_.root() + "/credential.key",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const char* path : {mapping::kFromKey, mapping::kToKey}) {
      HKEY key = queue_test::CreateKey(path);
      RegCloseKey(key);
    }
    ASSERT_EQ(exec::ConnectLsa(exec::kLogonProcessName, exec::kTokenSourceName,
                               exec::kPackageStandard, &lsa_),
              ERROR_SUCCESS);
    exec::SetServiceLsaConnection(lsa_);
  }
  void TearDown() override {
    exec::SetServiceLsaConnection(nullptr);
    exec::DisconnectLsa(lsa_);
    JobFixture::TearDown();
  }

  // Maps owners of host `host` (any user) to the service's own account.
  void MapHostToService(const std::string& host) {
    static const BYTE kLocalSystem[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    WriteMapping(host, kLocalSystem, sizeof kLocalSystem);
  }
  // Maps owners of host `host` to the local account `name`, with `password` stored for it.
  void MapHostToAccount(const std::string& host, const std::string& name,
                        const std::string& password) {
    BOOL needs = FALSE;
    ASSERT_TRUE(mapping::AddUserMapping(nullptr, host.c_str(), "*", "", name.c_str(), &needs));
    mapping::CredentialBlock block{};
    ASSERT_TRUE(mapping::MakePasswordBlock(password, &block));
    ASSERT_TRUE(mapping::SetAccountPassword(nullptr, "", name.c_str(), block.data()));
  }
  void WriteMapping(const std::string& host, const BYTE* sid, DWORD size) {
    HKEY key = queue_test::CreateKey(std::string(mapping::kFromKey) + "\\" + host + "\\*");
    ASSERT_EQ(RegSetValueExA(key, mapping::kAccountValue, 0, REG_BINARY, sid, size), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // A queued job of "Work" owned by `owner` whose script (spool name from `name`) is `text`.
  std::shared_ptr<BatchJob> ScriptJob(const std::string& owner, const std::string& text,
                                      const char* name = "job.sh") {
    auto job = CreateJob(0, "Work", nullptr, FALSE);
    EXPECT_NE(job, nullptr);
    if (!job) return nullptr;
    EXPECT_TRUE(job->SetOwner(owner.c_str()));
    EXPECT_TRUE(job->SetScriptName(name));
    EXPECT_TRUE(job_test::WriteTextFile(job->script(), text));
    EXPECT_TRUE(job->AddScriptSize(job->script().c_str()));
    EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
    return job;
  }

  // Starts the job and waits for its thread; the thread's result (RunJob's).
  DWORD RunToEnd(BatchJob* job) {
    HANDLE thread = exec::StartJob(job);
    EXPECT_NE(thread, nullptr) << "StartJob: " << GetLastError();
    if (!thread) return 0xFFFFFFFF;
    EXPECT_EQ(WaitForSingleObject(thread, kRunBoundMs), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeThread(thread, &code);
    return code;
  }

  std::string Spooled(const BatchJob& job, const char* name) {
    return ReadText(PosixOf(job.spool_directory() + name));
  }
  static std::string PosixOf(const std::string& path) {
    std::string posix;
    EXPECT_TRUE(platform::ToPosixPath(path.c_str(), &posix)) << path;
    return posix;
  }

  // The records of event `id` written so far.
  std::vector<host_test::EventRecord> Events(DWORD id) {
    std::vector<host_test::EventRecord> found;
    for (auto& record : host_test::ReadEvents())
      if (record.id == id) found.push_back(record);
    return found;
  }
  // Whether some record of event `id` has `text` among its inserts.
  bool HasEvent(DWORD id, const std::string& text) {
    for (auto& record : Events(id))
      for (auto& insert : record.strings)
        if (insert == text) return true;
    return false;
  }

  exec::LsaConnection* lsa_ = nullptr;
};

// Waits (with a generous bound) until `done` holds; false when it never did.
template <class Done>
bool WaitUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace launch_test
