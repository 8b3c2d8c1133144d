// Pipes of another computer, \\HOST\pipe\NAME, through the instance's host table: another instance
// on this machine is reached through its pipe folder, and its hello makes the client an account of
// that computer only when the hello comes from the account the table names as its service; such a
// client impersonates as a network account, never a local one. A table others could have written,
// or a line the table cannot read, reaches nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/account.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/pipe_peer.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/test_instance.h"

namespace {

constexpr char kLocalPipe[] = "\\\\.\\pipe\\PeerPipe";
constexpr char kRemotePipe[] = "\\\\BRAVO\\pipe\\PeerPipe";

void WriteFileText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The test's own instance is ALPHA; BRAVO is a second root whose pipes a server of this process
// serves.
class RemotePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qarden-bravo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    bravo_ = pattern;
    ::chmod(bravo_.c_str(), 0755);
    ASSERT_TRUE(platform::WriteSetting("computername", "ALPHA"));
    InBravo([] { ASSERT_TRUE(platform::WriteSetting("computername", "BRAVO")); });
  }
  void TearDown() override {
    if (server_ != INVALID_HANDLE_VALUE) InBravo([this] { CloseHandle(server_); });
    std::error_code ignored;
    std::filesystem::remove_all(bravo_, ignored);
  }

  template <class F>
  void InBravo(F f) {
    platform::SetInstanceRoot(bravo_);
    f();
    platform::SetInstanceRoot(alpha_.root());
  }

  void Serve() {
    InBravo([this] {
      SECURITY_DESCRIPTOR descriptor;
      ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
      SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
      server_ = CreateNamedPipeA(kLocalPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096,
                                 4096, 0, &attributes);
      ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    });
  }

  void Tables(DWORD bravo_service_uid, mode_t alpha_mode = 0644) {
    WriteFileText(alpha_.root() + "/hosts", "BRAVO instance " + bravo_ + "\n", alpha_mode);
    WriteFileText(
        bravo_ + "/hosts",
        "ALPHA instance " + alpha_.root() + " service=" + std::to_string(bravo_service_uid) + "\n",
        0644);
  }

  // Connects from ALPHA, sends `text`, and reads it on BRAVO's side; the identity BRAVO sees.
  platform::PipeClientIdentity Exchange(HANDLE* client) {
    *client = CreateFileA(kRemotePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    EXPECT_NE(*client, INVALID_HANDLE_VALUE) << GetLastError();
    if (!ConnectNamedPipe(server_, nullptr)) EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(*client, "request", 7, &done, nullptr));
    char got[8] = {};
    EXPECT_TRUE(ReadFile(server_, got, 7, &done, nullptr));
    EXPECT_STREQ(got, "request") << "the hello is not part of the client's bytes";
    platform::PipeClientIdentity identity{};
    EXPECT_TRUE(platform::GetNamedPipeClientIdentity(server_, &identity));
    return identity;
  }

  platform_test::TemporaryInstance alpha_;
  std::string bravo_;
  HANDLE server_ = INVALID_HANDLE_VALUE;
};

TEST_F(RemotePipe, TheServiceOfAnInstanceOfTheTableIsAPeerOfThatComputer) {
  Tables(::geteuid());
  Serve();
  EXPECT_TRUE(WaitNamedPipeA(kRemotePipe, 0));
  HANDLE client = INVALID_HANDLE_VALUE;
  platform::PipeClientIdentity identity = Exchange(&client);
  EXPECT_TRUE(identity.remote);
  EXPECT_TRUE(identity.peerServer);
  EXPECT_STREQ(identity.host, "ALPHA");
  // Its token is a network account of ALPHA, not this computer's account of the same uid.
  ASSERT_TRUE(ImpersonateNamedPipeClient(server_));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  BYTE user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  char name[256], domain[256];
  DWORD name_size = sizeof name, domain_size = sizeof domain;
  SID_NAME_USE use;
  // BRAVO's table names the computer of such an account.
  InBravo([&] {
    EXPECT_TRUE(LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(user)->User.Sid, name,
                                  &name_size, domain, &domain_size, &use));
  });
  EXPECT_STREQ(domain, "ALPHA");
  if (::geteuid() == 0) {
    // Files it opens are those every account may open.
    const std::string secret = alpha_.root() + "/secret";
    RevertToSelf();
    WriteFileText(secret, "x", 0600);
    ASSERT_TRUE(ImpersonateNamedPipeClient(server_));
    HANDLE file = CreateFileA(secret.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD error = GetLastError();
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  RevertToSelf();
  CloseHandle(client);
}

TEST_F(RemotePipe, AHelloFromAnyOtherAccountIsNotBelieved) {
  Tables(::geteuid() + 1);
  Serve();
  HANDLE client = INVALID_HANDLE_VALUE;
  platform::PipeClientIdentity identity = Exchange(&client);
  EXPECT_FALSE(identity.remote);
  EXPECT_FALSE(identity.peerServer);
  EXPECT_EQ(identity.uid, static_cast<DWORD>(::geteuid()));
  CloseHandle(client);
}

TEST_F(RemotePipe, HostsTheTableDoesNotNameReachNothing) {
  struct Case {
    const char* what;
    std::string table;
    mode_t mode;
    DWORD error;
  } cases[] = {
      {"no table", "", 0, ERROR_BAD_NETPATH},
      {"another host", "CHARLIE instance " + bravo_ + "\n", 0644, ERROR_BAD_NETPATH},
      {"a table others may write", "BRAVO instance " + bravo_ + "\n", 0666, ERROR_BAD_NETPATH},
      {"a relative root", "BRAVO instance bravo\n", 0644, ERROR_BAD_NETPATH},
      {"an unknown kind", "BRAVO udp 127.0.0.1\n", 0644, ERROR_BAD_NETPATH},
      {"a bad port", "BRAVO tcp 127.0.0.1:99999\n", 0644, ERROR_BAD_NETPATH},
      {"an unknown option", "BRAVO instance " + bravo_ + " colour=blue\n", 0644, ERROR_BAD_NETPATH},
      {"a named host nobody serves", "# hosts\nBRAVO instance " + bravo_ + "  # the other\n", 0644,
       ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = alpha_.root() + "/hosts";
    ::unlink(path.c_str());
    if (c.mode) WriteFileText(path, c.table, c.mode);
    HANDLE client = CreateFileA(kRemotePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  }
}

}  // namespace
