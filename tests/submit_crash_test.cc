// Submissions survive the service's death: during a storm of submissions from several client
// processes of an ordinary account the service is killed (SIGKILL) at a random moment and started
// again, twenty times; after each start every acknowledged job is there whole (key, attributes,
// spool directory, script), nothing is there in part (no job key without its spool directory and
// script, no spool directory or spool key without its job), and the registry passes its checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "queue/name_key.h"
#include "submit_service.h"

namespace {

using e2e_submit::SubmitService;

constexpr char kSpoolKey[] = "SOFTWARE\\Corvath\\Batch Service\\Spool";
constexpr int kRounds = 20;
constexpr int kClients = 4;
// Bounds of waits for progress (generous: the test must not depend on the machine's speed).
constexpr auto kProgressBound = std::chrono::seconds(120);

struct StoredJob {
  std::string owner, queue, name, script, spool;
  DWORD size = 0;
};

class SubmitCrash : public SubmitService {
 protected:
  static std::vector<std::string> SubkeyNames(const char* path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    platform::ReadRegistrySubkeyNames(key, &names);
    RegCloseKey(key);
    return names;
  }

  static bool ReadJob(const std::string& id, StoredJob* job) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(e2e_submit::kJobsKey) + "\\" + id).c_str(),
                      0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    bool present = false, ok = true;
    ok = regval::ReadString(key, "Owner", &job->owner, &present) && ok;
    ok = regval::ReadString(key, "Queue", &job->queue, &present) && ok;
    ok = regval::ReadString(key, "JobName", &job->name, &present) && ok;
    ok = regval::ReadString(key, "Script", &job->script, &present) && ok;
    ok = regval::ReadString(key, "SpoolDir", &job->spool, &present) && ok;
    ok = regval::ReadDword(key, "Size", &job->size) && ok;
    RegCloseKey(key);
    return ok;
  }

  static std::string DirName(const std::string& id) {
    HKEY key = nullptr;
    std::string name;
    bool present = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kSpoolKey) + "\\" + id).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
      return "";
    regval::ReadString(key, "DirName", &name, &present);
    RegCloseKey(key);
    return name;
  }

  // The directories of the spool root.
  static std::set<std::string> SpoolDirectories(const std::string& root) {
    std::set<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((root + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = found.cFileName;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != "." && name != "..")
        names.insert(queue::NameKey(name.c_str()));
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
  }

  static bool IsDirectory(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  // Every stored job is whole and every spool directory and spool key belongs to one; every
  // acknowledged job is among them. Fills *root with the spool root once it is known.
  void ExpectWholeAndNothingHalf(const std::map<std::string, std::string>& acknowledged,
                                 std::string* root) {
    const std::string script_text = ReadWholeFile(Script("job.cmd"));
    std::vector<std::string> ids = SubkeyNames(e2e_submit::kJobsKey);
    std::set<std::string> job_keys, owned_dirs;
    for (const std::string& id : ids) {
      SCOPED_TRACE("job " + id);
      job_keys.insert(queue::NameKey(id.c_str()));
      StoredJob job;
      ASSERT_TRUE(ReadJob(id, &job));
      EXPECT_EQ(job.owner, OwnerB());
      EXPECT_EQ(job.queue, "Work");
      EXPECT_EQ(ReadWholeFile(job.script), script_text) << job.script;
      EXPECT_EQ(job.size, script_text.size());
      EXPECT_TRUE(IsDirectory(job.spool)) << job.spool;
      std::string dir = DirName(id);
      EXPECT_FALSE(dir.empty()) << "a job key without its spool key";
      owned_dirs.insert(queue::NameKey(dir.c_str()));
      if (root->empty()) *root = SpoolRoot(job.script);
      auto acked = acknowledged.find(id);
      if (acked != acknowledged.end()) EXPECT_EQ(job.name, acked->second);
    }
    for (const auto& [id, name] : acknowledged)
      EXPECT_TRUE(job_keys.count(queue::NameKey(id.c_str()))) << "acknowledged " << id << " lost";
    for (const std::string& id : SubkeyNames(kSpoolKey))
      EXPECT_TRUE(job_keys.count(queue::NameKey(id.c_str())))
          << "a spool key without its job " << id;
    if (!root->empty())
      for (const std::string& dir : SpoolDirectories(*root))
        EXPECT_TRUE(owned_dirs.count(dir)) << "a spool directory without its job " << dir;
    std::string problems;
    EXPECT_EQ(platform::CheckRegistryIntegrity(&problems), ERROR_SUCCESS) << problems;
  }

  size_t JobKeys() { return SubkeyNames(e2e_submit::kJobsKey).size(); }

  void KillService() {
    DWORD pid = CurrentStatus().dwProcessId;
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    for (int i = 0; i < 1200 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WaitForProcessEnd(kProcessEndBound);
  }
};

TEST_F(SubmitCrash, AcknowledgedSubmissionsSurviveAKillAndNothingIsLeftHalfDone) {
  std::mt19937 random(std::random_device{}());
  std::map<std::string, std::string> acknowledged;  // id -> job name
  std::string root;
  int refused = 0;
  // Statuses other than 0, for the record: a client whose exchange the kill cut off reports a short
  // reply (0x10000010); nothing else is expected.
  std::string refusals;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t before = JobKeys();
    std::vector<std::unique_ptr<platform_test::RunningProgram>> clients;
    for (int c = 0; c < kClients; ++c) {
      platform_test::ProgramOptions options;
      options.uid = accounts_->uid_b;
      options.gid = accounts_->gid_b;
      options.time_limit = std::chrono::minutes(5);
      clients.push_back(std::make_unique<platform_test::RunningProgram>(
          std::string(e2e::kBinDir) + "/e2e_submit_storm",
          std::vector<std::string>{"Work", Script("job.cmd"),
                                   "r" + std::to_string(round) + "c" + std::to_string(c)},
          options));
    }
    // The storm has begun once a job more is stored; the kill comes at a random moment after.
    auto deadline = std::chrono::steady_clock::now() + kProgressBound;
    while (JobKeys() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(JobKeys(), before) << "no submission was stored";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300000));
    KillService();
    for (auto& client : clients) {
      platform_test::ProgramResult result = client->Finish();
      ASSERT_FALSE(result.timed_out);
      std::istringstream lines(result.out);
      for (std::string word, id, name; lines >> word >> id >> name;) {
        if (word == "ok")
          acknowledged[id] = name;
        else if (++refused <= 5)
          refusals += id + " ";
      }
    }
    StartAndWaitForPipe();
    ExpectWholeAndNothingHalf(acknowledged, &root);
    if (HasFailure()) break;
  }
  EXPECT_FALSE(acknowledged.empty());
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("refused", refused);
  RecordProperty("refusals", refusals);
}

}  // namespace
