// Impersonation changes the calling thread only: a thread impersonating one account is refused a
// file that only another account may read, while the other threads go on as the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/token.h"
#include "testing/security_test_util.h"
#include "testing/test_accounts.h"

namespace {

using platform_test::TestAccounts;

// Opens a file for reading: 0 on success, else errno.
int TryOpen(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// The calling thread's file-system uid as the kernel holds it, or -1.
long FsUid() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1, saved = -1, fs = -1;
    fields >> real >> effective >> saved >> fs;
    return fs;
  }
  return -1;
}

// What a thread routine saw of its own identity. With `release` set the routine waits for it
// after recording, so that its worker stays busy.
struct Probe {
  HANDLE recorded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = nullptr;
  long fs_uid = -1;
  bool has_token = true;
  long tid = 0;
  ~Probe() { CloseHandle(recorded); }
};

DWORD WINAPI RecordIdentity(LPVOID parameter) {
  auto* probe = static_cast<Probe*>(parameter);
  probe->fs_uid = FsUid();
  HANDLE token = nullptr;
  probe->has_token = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  if (probe->has_token) CloseHandle(token);
  probe->tid = syscall(SYS_gettid);
  SetEvent(probe->recorded);
  if (probe->release) WaitForSingleObject(probe->release, INFINITE);
  return 0;
}

// Whether system thread `tid` of this process sleeps (a parked worker does).
bool IsSleeping(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// A one-shot signal between two threads.
class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait(guard, [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool set_ = false;
};

class ImpersonationTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!TestAccounts::CanCreate()) GTEST_SKIP() << "making test accounts needs root";
    accounts_ = std::make_unique<TestAccounts>();
    ASSERT_TRUE(accounts_->ok()) << "test accounts not created";
    char pattern[] = "/tmp/qarden-imp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // Readable only by account A.
    owner_only_ = dir_ + "/owner-only";
    MakeFile(owner_only_, accounts_->uid_a, accounts_->gid_a, 0400);
    // Readable only through the test group, of which A is a member.
    group_only_ = dir_ + "/group-only";
    MakeFile(group_only_, 0, accounts_->gid, 0040);
    // A's own directory.
    home_a_ = dir_ + "/a";
    ASSERT_EQ(mkdir(home_a_.c_str(), 0700), 0);
    ASSERT_EQ(chown(home_a_.c_str(), accounts_->uid_a, accounts_->gid_a), 0);

    token_a_ = platform::CreateTokenForUnixAccount(accounts_->uid_a);
    token_b_ = platform::CreateTokenForUnixAccount(accounts_->uid_b);
    ASSERT_NE(token_a_, nullptr);
    ASSERT_NE(token_b_, nullptr);
  }

  void TearDown() override {
    if (token_a_) CloseHandle(token_a_);
    if (token_b_) CloseHandle(token_b_);
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    accounts_.reset();
  }

  static void MakeFile(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret\n", 7), 7);
    close(fd);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  std::unique_ptr<TestAccounts> accounts_;
  std::string dir_, owner_only_, group_only_, home_a_;
  HANDLE token_a_ = nullptr, token_b_ = nullptr;
};

TEST_F(ImpersonationTest, AThreadImpersonatingAnotherAccountIsRefusedWhileOthersAreNot) {
  Signal b_refused, main_done;
  int b_first = -1, b_after_revert = -1, main_result = -1;
  std::thread impersonating_b([&] {
    ASSERT_TRUE(ImpersonateLoggedOnUser(token_b_));
    b_first = TryOpen(owner_only_);
    b_refused.Set();
    main_done.Wait();  // stay impersonating while the main thread opens the file
    EXPECT_TRUE(RevertToSelf());
    b_after_revert = TryOpen(owner_only_);
  });
  b_refused.Wait();
  main_result = TryOpen(owner_only_);
  main_done.Set();
  impersonating_b.join();

  EXPECT_EQ(b_first, EACCES);
  EXPECT_EQ(main_result, 0) << "the thread that does not impersonate is the process";
  EXPECT_EQ(b_after_revert, 0) << "RevertToSelf gives the thread the process's credentials back";

  int a_result = -1;
  std::thread([&] {
    ASSERT_TRUE(ImpersonateLoggedOnUser(token_a_));
    a_result = TryOpen(owner_only_);
    RevertToSelf();
  }).join();
  EXPECT_EQ(a_result, 0);
}

TEST_F(ImpersonationTest, SupplementaryGroupsAndNewFilesFollowTheAccount) {
  int a_group = -1, b_group = -1;
  struct stat made {};
  int made_result = -1;
  std::thread([&] {
    ASSERT_TRUE(ImpersonateLoggedOnUser(token_a_));
    a_group = TryOpen(group_only_);
    std::string path = home_a_ + "/made";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    made_result = fd < 0 ? errno : 0;
    if (fd >= 0) {
      close(fd);
      stat(path.c_str(), &made);
    }
    EXPECT_TRUE(SetThreadToken(nullptr, nullptr));
  }).join();
  std::thread([&] {
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(token_b_, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenImpersonation, &copy));
    ASSERT_TRUE(SetThreadToken(nullptr, copy));
    CloseHandle(copy);
    b_group = TryOpen(group_only_);
    RevertToSelf();
  }).join();
  EXPECT_EQ(a_group, 0);
  EXPECT_EQ(b_group, EACCES);
  ASSERT_EQ(made_result, 0);
  EXPECT_EQ(made.st_uid, accounts_->uid_a);
  EXPECT_EQ(made.st_gid, accounts_->gid_a);
}

TEST_F(ImpersonationTest, ThreadTokenIsTheImpersonatedAccount) {
  std::thread([&] {
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    ASSERT_TRUE(ImpersonateLoggedOnUser(token_a_));
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(security_test::TokenSid(token, TokenUser),
              security_test::Sid(22, {1, static_cast<DWORD>(accounts_->uid_a)}));
    TOKEN_TYPE type{};
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &length));
    EXPECT_EQ(type, TokenImpersonation);
    CloseHandle(token);
    // Switching straight to the other account works too.
    ASSERT_TRUE(ImpersonateLoggedOnUser(token_b_));
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(security_test::TokenSid(token, TokenUser),
              security_test::Sid(22, {1, static_cast<DWORD>(accounts_->uid_b)}));
    CloseHandle(token);
    EXPECT_EQ(TryOpen(owner_only_), EACCES);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  }).join();
}

// A new system thread inherits its creator's file-system credentials; a routine must still run
// as the service, and so must the later routines of the same worker.
TEST_F(ImpersonationTest, RoutinesRunAsTheServiceWhateverThreadCreatedTheirWorker) {
  const long own = static_cast<long>(geteuid());
  Probe first;
  std::thread([&] {
    ASSERT_TRUE(ImpersonateLoggedOnUser(token_a_));
    ASSERT_EQ(FsUid(), static_cast<long>(accounts_->uid_a));
    HANDLE thread = CreateThread(nullptr, 0, RecordIdentity, &first, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(RevertToSelf());
  }).join();
  EXPECT_EQ(first.fs_uid, own) << "a routine started by an impersonating thread";
  EXPECT_FALSE(first.has_token);

  // Hand the main thread's routines out, each keeping its worker busy, until one lands on the
  // worker that the impersonating thread created (it is handed the next start once it parks).
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<HANDLE> threads;
  const Probe* reused = nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!reused && std::chrono::steady_clock::now() < until) {
    while (!IsSleeping(first.tid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probes.push_back(std::make_unique<Probe>());
    probes.back()->release = release;
    HANDLE thread = CreateThread(nullptr, 0, RecordIdentity, probes.back().get(), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    threads.push_back(thread);
    ASSERT_EQ(WaitForSingleObject(probes.back()->recorded, 60000), WAIT_OBJECT_0);
    if (probes.back()->tid == first.tid) reused = probes.back().get();
  }
  SetEvent(release);
  for (HANDLE thread : threads) {
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  CloseHandle(release);
  for (const auto& probe : probes) {
    EXPECT_EQ(probe->fs_uid, own);
    EXPECT_FALSE(probe->has_token);
  }
  ASSERT_NE(reused, nullptr) << "the first worker was never handed another routine";
}

// A thread that the platform did not start, but that an impersonating thread did, carries its
// creator's credentials without a token: RevertToSelf still gives it the process's own.
TEST_F(ImpersonationTest, RevertToSelfRestoresCredentialsInheritedFromTheCreator) {
  long before = -1, after = -1;
  bool reverted = false;
  std::thread([&] {
    ASSERT_TRUE(ImpersonateLoggedOnUser(token_a_));
    std::thread([&] {
      before = FsUid();
      reverted = RevertToSelf();
      after = FsUid();
    }).join();
    EXPECT_TRUE(RevertToSelf());
  }).join();
  EXPECT_EQ(before, static_cast<long>(accounts_->uid_a));
  EXPECT_TRUE(reverted);
  EXPECT_EQ(after, static_cast<long>(geteuid()));
}

}  // namespace
