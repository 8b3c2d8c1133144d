// GetNamedPipeClientSid: a server learns its client's account as soon as the client connects,
// before any data, while impersonation still waits for the first read.
#include "platform/pipe_peer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "testing/security_test_util.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\PeerPipe";

// The null-DACL descriptor, so that every account may connect.
HANDLE MakeOpenInstance() {
  // The attributes hold pointers to this local descriptor, so the pipe has to be created before
  // the function returns.
  SECURITY_DESCRIPTOR descriptor;
  EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                          &attributes);
}

// Gives the client's SID cut to its real length, so two results compare byte for byte. A failed
// call gives an empty vector, which matches no real SID, and the caller's comparison then reports
// the failure.
std::vector<BYTE> ClientSid(HANDLE pipe) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  if (!platform::GetNamedPipeClientSid(pipe, sid, sizeof sid, &needed)) return {};
  EXPECT_EQ(needed, GetLengthSid(sid));
  return std::vector<BYTE>(sid, sid + needed);
}

class PipePeer : public ::testing::Test {
 protected:
  platform_test::TemporaryInstance instance_;
};

// The client is a forked child under another account, because a client in this process would have
// the server's own uid and prove nothing about telling accounts apart.
TEST_F(PipePeer, AnOrdinaryAccountIsKnownBeforeItSendsAnything) {
  if (!platform_test::TestAccounts::CanCreate())
    GTEST_SKIP() << "needs the superuser to make a test account";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  ::chmod(instance_.root().c_str(), 0755);  // the client must reach the pipe folder
  HANDLE server = MakeOpenInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The address is completed before the fork, since building a std::string allocates memory and
  // the child may make only system calls. The zeroed struct also keeps the path terminated, as
  // strncpy copies at most one byte less than the field.
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = instance_.root() + "/pipes/PEERPIPE";
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  uid_t uid = accounts.uid_a;
  gid_t gid = accounts.gid_a;
  // The client connects and waits, silent, for the server to close; only system calls run after
  // fork (the parent has other threads).
  pid_t child = ::fork();
  if (child == 0) {
    // Groups go first, then the gid, and the uid last: once the uid is given up the process may no
    // longer change the others.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(1);
    // The child speaks to the pipe's socket directly, so nothing of the client side of the library
    // can send bytes on its behalf.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    // A read of 0 bytes is the end of the stream, which comes when the server disconnects. A
    // received byte or an error makes the child exit with 1.
    char byte;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 1);
  }
  // The child may connect before or after this call, so both outcomes count as connected.
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

  EXPECT_EQ(ClientSid(server), security_test::Sid(22, {1, static_cast<DWORD>(uid)}));
  EXPECT_FALSE(ImpersonateNamedPipeClient(server));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_IMPERSONATE));

  // This must come before waitpid: the child sleeps in its read until the connection closes, and
  // waiting for it first would never end.
  DisconnectNamedPipe(server);
  CloseHandle(server);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Takes one instance through listening, connected and disconnected, as the query fails with a
// different code in the first and the last.
TEST_F(PipePeer, TheSuperuserIsSystemAndFaultsHaveTheirCodes) {
  HANDLE server = MakeOpenInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  EXPECT_FALSE(platform::GetNamedPipeClientSid(server, sid, sizeof sid, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));

  HANDLE client =
      CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  // The client is this same process, so its SID is the system's only when the tests run as the
  // superuser.
  if (::geteuid() == 0) {
    EXPECT_EQ(ClientSid(server), security_test::System());
  }
  // Four bytes cannot hold a SID, and the call still reports the size it needs.
  EXPECT_FALSE(platform::GetNamedPipeClientSid(server, sid, 4, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(needed, 4u);
  // Only the server end can ask; the client's handle is refused even while connected.
  EXPECT_FALSE(platform::GetNamedPipeClientSid(client, sid, sizeof sid, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  ASSERT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(platform::GetNamedPipeClientSid(server, sid, sizeof sid, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  CloseHandle(client);
  CloseHandle(server);
}

}  // namespace
