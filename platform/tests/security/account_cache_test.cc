// The account look-up cache: answers within the lifetime come from the cache, a change of a
// watched file or the end of the lifetime makes the next look-up read again, and an answer read
// while a file changed is not kept; through the account calls, an account made or removed is seen
// at once.
#include "security/account_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/win32.h"
#include "testing/test_accounts.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

class AccountCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("account_cache_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "passwd").string();
    Write("one\n");
    cache_ = std::make_unique<platform::AccountCache>(
        std::vector<std::string>{file_, (dir_ / "missing").string()}, seconds(2),
        [this] { return now_; });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the file as the account tools do (a new file renamed over the old one).
  void Write(const std::string& text) {
    const std::string next = file_ + ".new";
    std::ofstream(next) << text;
    std::filesystem::rename(next, file_);
  }

  // The answer for `key`, counting the reads; `during` runs inside the read.
  uint32_t Ask(const std::string& key, uint32_t answer, const std::function<void()>& during = {}) {
    return cache_
        ->Lookup(key,
                 [&](platform::CachedAccount* a) {
                   ++reads_;
                   if (during) during();
                   a->found = true;
                   a->id = answer;
                 })
        .id;
  }

  std::filesystem::path dir_;
  std::string file_;
  steady_clock::time_point now_ = steady_clock::time_point() + seconds(100);
  std::unique_ptr<platform::AccountCache> cache_;
  int reads_ = 0;
};

TEST_F(AccountCacheTest, AnswersFromTheCacheOnlyWithinTheLifetime) {
  EXPECT_EQ(Ask("u#7", 1), 1u);
  now_ += std::chrono::milliseconds(1999);
  EXPECT_EQ(Ask("u#7", 2), 1u) << "within the lifetime";
  EXPECT_EQ(reads_, 1);
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(Ask("u#7", 3), 3u) << "at the end of the lifetime";
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(Ask("u#8", 4), 4u) << "another key is its own entry";
  EXPECT_EQ(reads_, 3);
}

TEST_F(AccountCacheTest, AChangedFileIsNeverAnsweredFromTheOldEntries) {
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"replaced, same size", [this] { Write("two\n"); }},
      {"replaced, longer", [this] { Write("three\n"); }},
      {"appended in place", [this] { std::ofstream(file_, std::ios::app) << "x"; }},
      {"removed", [this] { std::filesystem::remove(file_); }},
      {"made again", [this] { Write("one\n"); }},
  };
  uint32_t answer = 10;
  EXPECT_EQ(Ask("u:a", answer), answer);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const int reads = reads_;
    change.make();
    ++answer;
    EXPECT_EQ(Ask("u:a", answer), answer) << "the change is seen at once, within the lifetime";
    EXPECT_EQ(reads_, reads + 1);
    EXPECT_EQ(Ask("u:a", answer + 100), answer) << "and the new answer is kept";
  }
}

TEST_F(AccountCacheTest, AnAnswerReadWhileTheFileChangedIsNotKept) {
  EXPECT_EQ(Ask("g#5", 1, [this] { Write("changed while read\n"); }), 1u);
  EXPECT_EQ(Ask("g#5", 2), 2u) << "the answer of the read that saw the change was kept";
  EXPECT_EQ(Ask("g#5", 3), 2u);
  EXPECT_EQ(reads_, 2);
}

TEST_F(AccountCacheTest, ClearForgetsEveryEntry) {
  Ask("a", 1);
  Ask("b", 2);
  cache_->Clear();
  EXPECT_EQ(Ask("a", 3), 3u);
  EXPECT_EQ(Ask("b", 4), 4u);
  EXPECT_EQ(reads_, 4);
}

// Whether the account call finds `name` on this computer.
bool Named(const std::string& name) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  char domain[256];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  return LookupAccountNameA(nullptr, name.c_str(), sid, &sid_size, domain, &domain_size, &use);
}

TEST(SystemAccountCache, AnAccountMadeOrRemovedIsSeenAtOnce) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  const std::string user = "qtsta" + std::to_string(getpid());
  const std::string group = "qtstg" + std::to_string(getpid());
  ASSERT_FALSE(Named(user));
  ASSERT_FALSE(Named(group));
  {
    platform_test::TestAccounts accounts;
    ASSERT_TRUE(accounts.ok());
    ASSERT_EQ(accounts.user_a, user);
    EXPECT_TRUE(Named(user)) << "a user made after a look-up that found nothing";
    EXPECT_TRUE(Named(group)) << "a group made after a look-up that found nothing";
  }
  EXPECT_FALSE(Named(user)) << "a user removed after a look-up that found it";
  EXPECT_FALSE(Named(group)) << "a group removed after a look-up that found it";
}

}  // namespace
