// A pipe client that runs as another local account: the server sees that account through
// ImpersonateNamedPipeClient, and files opened while impersonating are checked as that account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/client_process.h"
#include "testing/security_test_util.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

using platform_test::kClientRefused;
using platform_test::kClientServed;
using platform_test::StartClientAs;
using platform_test::WaitForClient;

constexpr char kPipe[] = "\\\\.\\pipe\\IdentityPipe";
// The client's greeting and the answer it waits for.
constexpr char kHello[] = "hello", kWelcome[] = "welcome";

class PipeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform_test::TestAccounts::CanCreate())
      GTEST_SKIP() << "needs the superuser to make a test account";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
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

  uid_t uid() const { return accounts_->uid_a; }
  gid_t gid() const { return accounts_->gid_a; }

  platform_test::TemporaryInstance instance_;
  std::unique_ptr<platform_test::TestAccounts> accounts_;
};

TEST_F(PipeIdentityTest, TheServerImpersonatesTheClientsAccount) {
  // Files the client may and may not read, and a folder where it may create files.
  std::string secret = instance_.root() + "/secret", own = instance_.root() + "/own";
  std::ofstream(secret) << "root only";
  ::chmod(secret.c_str(), 0600);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), uid(), gid()), 0);
  std::ofstream(own + "/script") << "echo hi";
  ASSERT_EQ(::chown((own + "/script").c_str(), uid(), gid()), 0);
  ::chmod((own + "/script").c_str(), 0600);

  HANDLE server = MakeOpenInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  pid_t client = StartClientAs(uid(), gid(), SocketPath(), kHello, kWelcome);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

  EXPECT_FALSE(ImpersonateNamedPipeClient(server));  // nothing read yet
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_IMPERSONATE));
  char request[sizeof kHello - 1];
  DWORD got = 0, total = 0;
  while (total < sizeof request &&
         ReadFile(server, request + total, sizeof request - total, &got, nullptr))
    total += got;
  ASSERT_EQ(std::string(request, total), kHello);

  ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << GetLastError();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(security_test::TokenSid(token, TokenUser),
            security_test::Sid(22, {1, static_cast<DWORD>(uid())}));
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
  EXPECT_EQ(made.st_uid, uid());

  ASSERT_TRUE(RevertToSelf());
  file = CreateFileA(secret.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);  // the service itself again
  CloseHandle(file);

  DWORD written = 0;
  EXPECT_TRUE(WriteFile(server, kWelcome, sizeof kWelcome - 1, &written, nullptr));
  FlushFileBuffers(server);
  DisconnectNamedPipe(server);
  CloseHandle(server);
  EXPECT_EQ(WaitForClient(client), kClientServed);
}

TEST_F(PipeIdentityTest, WithoutAnOpenDescriptorOnlyTheServersAccountConnects) {
  HANDLE server = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForClient(StartClientAs(uid(), gid(), SocketPath(), kHello, kWelcome)),
            kClientRefused);
  CloseHandle(server);
}

}  // namespace
