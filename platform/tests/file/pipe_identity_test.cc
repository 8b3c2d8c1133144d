// A pipe client that runs as another local account: the server sees that account through
// ImpersonateNamedPipeClient, and files opened while impersonating are checked as that account.
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/security_test_util.h"
#include "testing/test_account.h"
#include "testing/test_instance.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\IdentityPipe";
constexpr int kClientServed = 0, kClientRefused = 2, kClientFailed = 1;

// Starts a client process running as `uid`: it connects to the pipe's socket, writes "hello" and
// expects "welcome". Only system calls run after fork (the parent has other threads).
pid_t StartClientAs(uid_t uid, gid_t gid, const std::string& socket_path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    ::_exit(kClientFailed);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ::_exit(errno == EACCES ? kClientRefused : kClientFailed);
  if (::write(fd, "hello", 5) != 5) ::_exit(kClientFailed);
  char reply[7];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) ::_exit(kClientFailed);
    got += static_cast<size_t>(n);
  }
  ::_exit(std::memcmp(reply, "welcome", 7) == 0 ? kClientServed : kClientFailed);
}

int WaitForExit(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class PipeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!account_.available()) GTEST_SKIP() << "needs the superuser to make a test account";
    ::chmod(instance_.root().c_str(), 0755);  // the client must reach the pipe folder
  }

  // The null-DACL descriptor the service gives its pipe, so that every account may connect.
  HANDLE MakeOpenInstance() {
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096, 4096,
                            10000000, &attributes);
  }

  std::string SocketPath() const { return instance_.root() + "/pipes/IDENTITYPIPE"; }

  platform_test::TemporaryInstance instance_;
  platform_test::TestAccount account_;
};

TEST_F(PipeIdentityTest, TheServerImpersonatesTheClientsAccount) {
  // Files the client may and may not read, and a folder where it may create files.
  std::string secret = instance_.root() + "/secret", own = instance_.root() + "/own";
  std::ofstream(secret) << "root only";
  ::chmod(secret.c_str(), 0600);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), account_.uid(), account_.gid()), 0);
  std::ofstream(own + "/script") << "echo hi";
  ASSERT_EQ(::chown((own + "/script").c_str(), account_.uid(), account_.gid()), 0);
  ::chmod((own + "/script").c_str(), 0600);

  HANDLE server = MakeOpenInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  pid_t client = StartClientAs(account_.uid(), account_.gid(), SocketPath());
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

  EXPECT_FALSE(ImpersonateNamedPipeClient(server));  // nothing read yet
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_IMPERSONATE));
  char request[5];
  DWORD got = 0, total = 0;
  while (total < sizeof request &&
         ReadFile(server, request + total, sizeof request - total, &got, nullptr))
    total += got;
  ASSERT_EQ(std::string(request, total), "hello");

  ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << GetLastError();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(security_test::TokenSid(token, TokenUser),
            security_test::Sid(22, {1, static_cast<DWORD>(account_.uid())}));
  CloseHandle(token);

  // As the client: its own script opens, the superuser's file does not, new files are its own.
  HANDLE file = CreateFileA(secret.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  file = CreateFileA(secret.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);  // a query-only open needs no right to the contents
  char byte;
  EXPECT_FALSE(ReadFile(file, &byte, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetFileSize(file, nullptr), 9u);
  CloseHandle(file);
  file = CreateFileA((own + "/script").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  file = CreateFileA((own + "/made").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  struct stat made = {};
  EXPECT_EQ(::stat((own + "/made").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, account_.uid());

  ASSERT_TRUE(RevertToSelf());
  file = CreateFileA(secret.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);  // the service itself again
  CloseHandle(file);

  DWORD written = 0;
  EXPECT_TRUE(WriteFile(server, "welcome", 7, &written, nullptr));
  FlushFileBuffers(server);
  DisconnectNamedPipe(server);
  CloseHandle(server);
  EXPECT_EQ(WaitForExit(client), kClientServed);
}

TEST_F(PipeIdentityTest, WithoutAnOpenDescriptorOnlyTheServersAccountConnects) {
  HANDLE server = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForExit(StartClientAs(account_.uid(), account_.gid(), SocketPath())),
            kClientRefused);
  CloseHandle(server);
}

}  // namespace
