// What decides that a pipe name is served belongs to the server alone: an ordinary account that
// opens or locks the name's files while no server runs cannot keep the next server from starting,
// and still sees a live server through WaitNamedPipeA.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\LockPipe";

// What a squatting child managed: bits of these.
constexpr int kOpenedLock = 1, kLockedLock = 2, kOpenedLive = 4, kLockedLive = 8;

bool ReadLock(int fd) {
  struct flock whole = {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// Forks a child that becomes `uid`, opens and read-locks whichever of the name's files it can,
// reports what it managed on `report` and holds on until `release` closes. The child first closes
// every other descriptor: those of the server's files would keep the server's locks alive. Only
// system calls run after fork (the parent has other threads).
pid_t StartSquatter(uid_t uid, gid_t gid, const std::string& base, int report, int release) {
  pid_t child = ::fork();
  if (child != 0) return child;
  for (int fd = 3; fd < 4096; ++fd)
    if (fd != report && fd != release) ::close(fd);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    ::_exit(1);
  char managed = 0;
  for (auto [suffix, opened, locked] :
       {std::tuple{".lock", kOpenedLock, kLockedLock}, {".live", kOpenedLive, kLockedLive}}) {
    int fd = ::open((base + suffix).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    managed |= opened;
    if (ReadLock(fd)) managed |= locked;  // kept open: the lock lasts until the child ends
  }
  if (::write(report, &managed, 1) != 1) ::_exit(1);
  char ignored;
  while (::read(release, &ignored, 1) > 0) {
  }
  ::_exit(0);
}

class PipeLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!accounts_.ok()) GTEST_SKIP() << "needs the superuser to make a test account";
    ::chmod(instance_.root().c_str(), 0755);  // the account must reach the pipe folder
  }

  // An instance every account may connect to, as the service makes it.
  static HANDLE Serve() {
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                            &attributes);
  }

  // WaitNamedPipeA as the test account sees it (a thread impersonating the account).
  bool AccountSeesAServer() {
    HANDLE token = platform::CreateTokenForUnixAccount(accounts_.uid_a);
    EXPECT_NE(token, nullptr);
    bool seen = false;
    std::thread([&] {
      ASSERT_TRUE(ImpersonateLoggedOnUser(token));
      seen = WaitNamedPipeA(kPipe, 0) != FALSE;
      EXPECT_TRUE(RevertToSelf());
    }).join();
    CloseHandle(token);
    return seen;
  }

  std::string Base() const { return instance_.root() + "/pipes/LOCKPIPE"; }

  platform_test::TemporaryInstance instance_;
  platform_test::TestAccounts accounts_;
};

TEST_F(PipeLockTest, AnOrdinaryAccountCannotKeepTheServerFromStarting) {
  enum Setup { kEarlierServer, kReadableLockFromBefore, kMarkerOpenedWhileServed };
  struct Case {
    const char* what;
    Setup setup;
  } cases[] = {{"the files an earlier server left", kEarlierServer},
               {"a lock file readable by all", kReadableLockFromBefore},
               {"the live marker opened while served", kMarkerOpenedWhileServed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE earlier = INVALID_HANDLE_VALUE;
    if (c.setup == kReadableLockFromBefore) {
      ASSERT_EQ(::mkdir((instance_.root() + "/pipes").c_str(), 0755), 0);
      int fd = ::open((Base() + ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::fchmod(fd, 0644), 0);
      ::close(fd);
    } else {
      earlier = Serve();
      ASSERT_NE(earlier, INVALID_HANDLE_VALUE) << GetLastError();
      if (c.setup == kEarlierServer) CloseHandle(earlier);
    }

    int report[2], release[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t squatter = StartSquatter(accounts_.uid_a, accounts_.gid_a, Base(), report[1], release[0]);
    ASSERT_GT(squatter, 0);
    ::close(report[1]);
    ::close(release[0]);
    char managed = 0;
    ASSERT_EQ(::read(report[0], &managed, 1), 1) << "the squatter did not start";
    ::close(report[0]);
    if (c.setup != kReadableLockFromBefore)
      EXPECT_EQ(managed & (kOpenedLock | kLockedLock), 0) << "the server's lock is its own";
    if (c.setup == kMarkerOpenedWhileServed) {
      EXPECT_EQ(managed & (kOpenedLive | kLockedLive), kOpenedLive)
          << "every account may read the marker, none lock it while it is served";
      CloseHandle(earlier);
    }

    // The squatter still holds whatever it locked; the server starts all the same.
    HANDLE server = Serve();
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    struct stat lock {};
    ASSERT_EQ(::stat((Base() + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, ::geteuid());
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_TRUE(AccountSeesAServer());
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    EXPECT_FALSE(AccountSeesAServer());

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::error_code ignored;
    std::filesystem::remove_all(instance_.root() + "/pipes", ignored);
  }
}

}  // namespace
