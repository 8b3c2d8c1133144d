// Clients as users are: an ordinary account reaches the batch pipe of an instance made by
// scripts/new-instance, while the instance's private files stay out of its reach.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service_instance.h"
#include "testing/test_accounts.h"

namespace {

using e2e::RunningService;

// Exit codes of the child beyond the client's own 0 and 1.
constexpr int kNoAccount = 10, kListable = 11, kReadable = 12;  // kReadable + i: file i

TEST_F(RunningService, AnOrdinaryAccountsEchoIsServedAndThePrivateFilesStayClosed) {
  if (!platform_test::TestAccounts::CanCreate())
    GTEST_SKIP() << "needs the superuser to make test accounts";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  const std::string root = instance_.root();
  const std::vector<std::string> private_files = {root + "/registry.db", root + "/eventlog.db",
                                                  root + "/platform.conf", root + "/services"};
  const std::string client = std::string(e2e::kBinDir) + "/e2e_echo_client";
  // Everything the child uses is made before the fork: it runs only system calls, then the client.
  std::vector<const char*> paths;
  for (const std::string& path : private_files) paths.push_back(path.c_str());
  char* const argv[] = {const_cast<char*>(client.c_str()), nullptr};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(accounts.gid_b, accounts.gid_b, accounts.gid_b) ||
        setresuid(accounts.uid_b, accounts.uid_b, accounts.uid_b))
      _exit(kNoAccount);
    if (open(root.c_str(), O_RDONLY | O_DIRECTORY) >= 0) _exit(kListable);
    for (size_t i = 0; i < paths.size(); ++i)
      if (open(paths[i], O_RDONLY) >= 0) _exit(kReadable + static_cast<int>(i));
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code >= kReadable && code < kReadable + static_cast<int>(private_files.size()))
    ADD_FAILURE() << "readable by an ordinary account: " << private_files[code - kReadable];
  else
    EXPECT_EQ(code, 0) << "1: the echo failed; 11: the root can be listed";
}

}  // namespace
