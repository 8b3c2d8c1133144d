// Write batches and the group commit: a batch's keys and values reach the database together at
// its commit or not at all, its own thread sees them before, others do not, and concurrent
// writers' transactions all commit whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_util.h"
#include "testing/test_instance.h"

namespace {

using registry_test::Create;
using registry_test::Get;
using registry_test::Key;
using registry_test::SetBytes;
using registry_test::SetDword;

// Whether `path` below HKEY_LOCAL_MACHINE opens, asked on another thread (which sees only what
// was committed).
bool VisibleElsewhere(const std::string& path) {
  bool found = false;
  std::thread([&] {
    HKEY key = nullptr;
    found = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
  }).join();
  return found;
}

std::string ValueElsewhere(const std::string& path, const char* name) {
  std::string bytes = "<none>";
  std::thread([&] {
    Key key;
    DWORD type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS)
      if (Get(key.get(), name, &type, &bytes) != ERROR_SUCCESS) bytes = "<none>";
  }).join();
  return bytes;
}

class RegistryBatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch", &top_), 0); }
  platform_test::TemporaryInstance instance_;
  Key top_;
};

TEST_F(RegistryBatch, TheThreadSeesItsWritesAndOthersSeeThemOnlyFromTheCommit) {
  platform::RegistryBatch batch;
  Key job;
  DWORD disposition = 0;
  ASSERT_EQ(Create(top_.get(), "Jobs\\1.HOST", &job, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(SetBytes(job.get(), "Owner", REG_SZ, std::string("HOST\\ann", 9)), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(job.get(), "Size", 7), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(top_.get(), "seqno", 2), ERROR_SUCCESS);

  // The writing thread: the made key opens again by its path, its values read back.
  Key again;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch\\Jobs\\1.host", 0, KEY_READ, again.out()),
      ERROR_SUCCESS);
  DWORD type = 0;
  std::string bytes;
  ASSERT_EQ(Get(again.get(), "Size", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(bytes, std::string("\7\0\0\0", 4));
  EXPECT_EQ(Get(again.get(), "Missing", &type, &bytes), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Create(top_.get(), "Jobs\\1.HOST", &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  // Another thread: nothing yet, and the batch's key handle does not reach it either.
  EXPECT_FALSE(VisibleElsewhere("SOFTWARE\\Batch\\Jobs"));
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch", "seqno"), "<none>");
  LONG elsewhere = ERROR_SUCCESS;
  std::thread([&] { elsewhere = SetDword(job.get(), "Size", 9); }).join();
  EXPECT_EQ(elsewhere, ERROR_KEY_DELETED);

  ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_TRUE(VisibleElsewhere("SOFTWARE\\Batch\\Jobs\\1.HOST"));
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch\\Jobs\\1.HOST", "Owner"), std::string("HOST\\ann", 9));
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch", "seqno"), std::string("\2\0\0\0", 4));
  // The handle made in the batch now writes the committed key, from any thread.
  std::thread([&] { elsewhere = SetDword(job.get(), "Size", 9); }).join();
  EXPECT_EQ(elsewhere, ERROR_SUCCESS);
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch\\Jobs\\1.HOST", "Size"), std::string("\11\0\0\0", 4));
}

TEST_F(RegistryBatch, AnAbandonedBatchLeavesNothingAndItsKeysAreGone) {
  ASSERT_EQ(SetDword(top_.get(), "kept", 1), ERROR_SUCCESS);
  Key job;
  {
    platform::RegistryBatch batch;
    ASSERT_EQ(Create(top_.get(), "Jobs\\2.HOST", &job), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(job.get(), "Size", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(top_.get(), "kept", 2), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(top_.get(), "kept"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(top_.get(), "kept"), ERROR_FILE_NOT_FOUND);
  }  // abandoned
  EXPECT_FALSE(platform::IsRegistryBatchOpen());
  EXPECT_FALSE(VisibleElsewhere("SOFTWARE\\Batch\\Jobs"));
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch", "kept"), std::string("\1\0\0\0", 4));
  EXPECT_EQ(SetDword(job.get(), "Size", 3), ERROR_KEY_DELETED);
  EXPECT_FALSE(VisibleElsewhere("SOFTWARE\\Batch\\Jobs"));
}

TEST_F(RegistryBatch, AFailingWriteFailsTheWholeCommit) {
  Key doomed;
  ASSERT_EQ(Create(top_.get(), "Doomed", &doomed), ERROR_SUCCESS);
  platform::RegistryBatch batch;
  Key job;
  ASSERT_EQ(Create(top_.get(), "Jobs\\3.HOST", &job), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(job.get(), "Size", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(doomed.get(), "late", 1), ERROR_SUCCESS);
  // Another thread deletes the key the batch writes into before the commit.
  LONG deleted = ERROR_INVALID_FUNCTION;
  std::thread([&] { deleted = RegDeleteKeyA(top_.get(), "Doomed"); }).join();
  ASSERT_EQ(deleted, ERROR_SUCCESS);
  EXPECT_EQ(batch.Commit(), ERROR_KEY_DELETED);
  EXPECT_FALSE(VisibleElsewhere("SOFTWARE\\Batch\\Jobs"));
  EXPECT_EQ(SetDword(job.get(), "Size", 2), ERROR_KEY_DELETED);
}

TEST_F(RegistryBatch, NestedBatchesCommitWithTheOutermostAndAnInnerAbandonFailsIt) {
  {
    platform::RegistryBatch outer;
    {
      platform::RegistryBatch inner;
      ASSERT_EQ(SetDword(top_.get(), "inner", 1), ERROR_SUCCESS);
      ASSERT_EQ(inner.Commit(), ERROR_SUCCESS);
    }
    EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch", "inner"), "<none>");
    ASSERT_EQ(outer.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch", "inner"), std::string("\1\0\0\0", 4));
  {
    platform::RegistryBatch outer;
    ASSERT_EQ(SetDword(top_.get(), "outer", 1), ERROR_SUCCESS);
    { platform::RegistryBatch inner; }  // abandoned
    EXPECT_EQ(outer.Commit(), ERROR_CANCELLED);
  }
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch", "outer"), "<none>");
  EXPECT_EQ(platform::CommitRegistryBatch(), ERROR_INVALID_FUNCTION);
}

TEST_F(RegistryBatch, ABatchThatDeletesKeysDeletesThemAtTheCommit) {
  Key gone;
  ASSERT_EQ(Create(top_.get(), "Gone\\Child", &gone), ERROR_SUCCESS);
  gone.Reset();
  platform::RegistryBatch batch;
  ASSERT_EQ(RegDeleteKeyA(top_.get(), "Gone\\Child"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(top_.get(), "Gone"), ERROR_SUCCESS);
  EXPECT_TRUE(VisibleElsewhere("SOFTWARE\\Batch\\Gone\\Child"));
  ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_FALSE(VisibleElsewhere("SOFTWARE\\Batch\\Gone"));
}

// The stored names of the values of `path`, asked on another thread.
std::vector<std::string> ValueNamesElsewhere(const std::string& path) {
  std::vector<std::string> names;
  std::thread([&] {
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS)
      return;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD size = sizeof name;
      if (RegEnumValueA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      names.push_back(name);
    }
  }).join();
  return names;
}

// A value written several times in one batch ends as its last write says, under the name it was
// made with (or the name it was made with again after a deletion).
TEST_F(RegistryBatch, AValueWrittenAgainInTheBatchEndsAsItsLastWrite) {
  Key values;
  ASSERT_EQ(Create(top_.get(), "Values", &values), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(values.get(), "Delta", 1), ERROR_SUCCESS);  // stored before the batch
  {
    platform::RegistryBatch batch;
    ASSERT_EQ(SetDword(values.get(), "Alpha", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(values.get(), "ALPHA", REG_SZ, std::string("two", 4)), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(values.get(), "Beta", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(values.get(), "beta"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(values.get(), "Gamma", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(values.get(), "gamma"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(values.get(), "GAMMA", 3), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(values.get(), "DELTA", 4), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(values.get(), "delta", 5), ERROR_SUCCESS);
    DWORD type = 0;
    std::string bytes;
    ASSERT_EQ(Get(values.get(), "alpha", &type, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(Get(values.get(), "Beta", &type, &bytes), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  }
  const std::string path = "SOFTWARE\\Batch\\Values";
  EXPECT_EQ(ValueNamesElsewhere(path), (std::vector<std::string>{"Alpha", "Delta", "GAMMA"}));
  EXPECT_EQ(ValueElsewhere(path, "alpha"), std::string("two", 4));
  EXPECT_EQ(ValueElsewhere(path, "beta"), "<none>");
  EXPECT_EQ(ValueElsewhere(path, "gamma"), std::string("\3\0\0\0", 4));
  EXPECT_EQ(ValueElsewhere(path, "delta"), std::string("\5\0\0\0", 4));
}

// A write to a key the batch deleted after an earlier write of the same value still fails the
// commit, as it would alone.
TEST_F(RegistryBatch, AWriteAfterItsKeyWasDeletedInTheBatchFailsTheCommit) {
  Key doomed;
  ASSERT_EQ(Create(top_.get(), "Doomed", &doomed), ERROR_SUCCESS);
  platform::RegistryBatch batch;
  ASSERT_EQ(SetDword(doomed.get(), "Size", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(top_.get(), "Doomed"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(doomed.get(), "Size", 2), ERROR_SUCCESS);
  EXPECT_NE(batch.Commit(), ERROR_SUCCESS);
  EXPECT_TRUE(VisibleElsewhere("SOFTWARE\\Batch\\Doomed"));
  EXPECT_EQ(ValueElsewhere("SOFTWARE\\Batch\\Doomed", "Size"), "<none>");
}

// Many threads commit batches and single writes at once: every batch arrives whole, every single
// write arrives, and the database stays sound.
TEST_F(RegistryBatch, ConcurrentWritersAllCommitWhole) {
  constexpr int kThreads = 8;
  constexpr int kBatches = 40;
  constexpr int kValues = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::string name = "Jobs\\" + std::to_string(t) + "." + std::to_string(b);
        if (b % 4 == 3) {
          // A plain write among the batches.
          if (SetDword(top_.get(), ("single" + std::to_string(t) + "_" + std::to_string(b)).c_str(),
                       static_cast<DWORD>(b)) != ERROR_SUCCESS)
            ++failures;
          continue;
        }
        platform::RegistryBatch batch;
        Key job;
        if (Create(top_.get(), name, &job) != ERROR_SUCCESS) ++failures;
        for (int v = 0; v < kValues; ++v)
          if (SetDword(job.get(), ("v" + std::to_string(v)).c_str(), static_cast<DWORD>(v)) !=
              ERROR_SUCCESS)
            ++failures;
        if (batch.Commit() != ERROR_SUCCESS) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int b = 0; b < kBatches; ++b) {
      SCOPED_TRACE(std::to_string(t) + "." + std::to_string(b));
      if (b % 4 == 3) {
        DWORD type = 0;
        std::string bytes;
        EXPECT_EQ(Get(top_.get(), ("single" + std::to_string(t) + "_" + std::to_string(b)).c_str(),
                      &type, &bytes),
                  ERROR_SUCCESS);
        continue;
      }
      std::vector<platform::StoredRegistryValue> values;
      Key job;
      ASSERT_EQ(RegOpenKeyExA(top_.get(),
                              ("Jobs\\" + std::to_string(t) + "." + std::to_string(b)).c_str(), 0,
                              KEY_READ, job.out()),
                ERROR_SUCCESS);
      ASSERT_EQ(platform::ReadAllRegistryValues(job.get(), &values), ERROR_SUCCESS);
      EXPECT_EQ(values.size(), static_cast<size_t>(kValues));
    }
  }
  std::string problems;
  EXPECT_EQ(platform::CheckRegistryIntegrity(&problems), ERROR_SUCCESS) << problems;
}

}  // namespace

namespace {

// The WAL's pages reach the database file without a writer waiting for it: the store's own
// checkpoints copy them back once the WAL is long.
TEST_F(RegistryBatch, CommittedPagesReachTheDatabaseFile) {
  const std::string file = instance_.root() + "/registry.db";
  auto size = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  };
  const long long before = size();
  ASSERT_GT(before, 0);
  const std::string kilobyte(1024, 'x');
  for (int b = 0; b < 60; ++b) {
    platform::RegistryBatch batch;
    Key key;
    ASSERT_EQ(Create(top_.get(), "Bulk\\" + std::to_string(b), &key), ERROR_SUCCESS);
    for (int v = 0; v < 50; ++v)
      ASSERT_EQ(SetBytes(key.get(), ("v" + std::to_string(v)).c_str(), REG_BINARY, kilobyte),
                ERROR_SUCCESS);
    ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  }
  // About 3 MB were committed; a checkpoint copies them back into the file.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (size() < before + (1 << 20) && std::chrono::steady_clock::now() < deadline) {
    SetDword(top_.get(), "nudge", 1);  // a commit that finds the WAL long asks again
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(size(), before + (1 << 20));
}

}  // namespace
