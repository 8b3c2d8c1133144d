// Named pipes when the system fails them: a name that cannot be opened leaves nothing behind and
// opens on the next try; a connection that cannot be accepted stays queued for the next
// ConnectNamedPipe; a broken connection reads and writes as the header says.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ScopedSystemCallFault;

constexpr char kPipe[] = "\\\\.\\pipe\\FaultPipe";

HANDLE MakeInstance() {
  return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                          4096, 4096, 0, nullptr);
}

HANDLE OpenClient() {
  return CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// gtest builds a new fixture, and with it a new instance_, for each test, so the tests can share
// one pipe name.
class PipeFaultTest : public ::testing::Test {
 protected:
  platform_test::TemporaryInstance instance_;
};

// Each row makes one system call fail while the pipe is created and expects the matching Win32
// error: EMFILE from socket, for instance, must come out as ERROR_TOO_MANY_OPEN_FILES. The fault
// ends with the inner block, so the second MakeInstance on the same name runs without it and must
// succeed.
TEST_F(PipeFaultTest, ANameThatCannotBeOpenedLeavesNothingAndOpensLater) {
  struct Case {
    const char* call;
    int error;
    DWORD expected;
  };
  const Case cases[] = {
      {"mkdir", EACCES, ERROR_ACCESS_DENIED},      {"socket", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"bind", ENOSPC, ERROR_DISK_FULL},           {"listen", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {"open", EMFILE, ERROR_TOO_MANY_OPEN_FILES},  // the served-name lock
      {"rename", EIO, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.error));
    {
      ScopedSystemCallFault failing(c.call, c.error);
      EXPECT_EQ(MakeInstance(), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.expected);
      // Exactly one injection shows that the named call was reached and that its failure was
      // reported, not retried.
      EXPECT_EQ(failing.injected(), 1u);
    }
    // With no server left behind, both ways a client can look for the name must fail.
    EXPECT_FALSE(WaitNamedPipeA(kPipe, 0));
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    HANDLE server = MakeInstance();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitNamedPipeA(kPipe, 0));
    // The next row needs an unserved name again: a server still open here would answer its
    // WaitNamedPipeA.
    EXPECT_TRUE(CloseHandle(server));
  }
}

TEST(PipeRootTest, NoInstanceRootIsPathNotFound) {
  platform_test::TemporaryInstance instance;
  platform::SetInstanceRoot(instance.root() + "/missing");
  EXPECT_EQ(MakeInstance(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Puts the root back before the instance is destroyed, so that the missing folder does not stay
  // set for whatever runs next.
  platform::SetInstanceRoot(instance.root());
}

// The client connects and writes before the server accepts it. The first ConnectNamedPipe fails in
// accept4, the second must find the same client still queued, and the five bytes sent at the start
// must then arrive whole.
TEST_F(PipeFaultTest, AClientThatCannotBeAcceptedIsTakenByTheNextConnect) {
  HANDLE server = MakeInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(client, "hello", 5, &written, nullptr));
  {
    ScopedSystemCallFault failing("accept4", EMFILE);
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  }
  // Not connected, and the client still waits in the queue with what it wrote.
  char buffer[8];
  DWORD read = 0;
  // ERROR_PIPE_LISTENING shows that the failed accept left the instance waiting for a client,
  // neither connected nor broken.
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  // FALSE with ERROR_PIPE_CONNECTED is the successful outcome here: the client was there before
  // the call.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "hello");
  EXPECT_TRUE(CloseHandle(client));
  EXPECT_TRUE(CloseHandle(server));
}

// The errors are injected into single calls while the real connection stays up, which is why the
// same two handles can still pass "ok" at the end. Both write failures, EPIPE and ECONNRESET, must
// give ERROR_NO_DATA, whereas a reset during a read gives ERROR_BROKEN_PIPE.
TEST_F(PipeFaultTest, ABrokenConnectionReadsAndWritesAsDocumented) {
  HANDLE server = MakeInstance();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  DWORD written = 0, read = 0;
  char buffer[8];
  {
    ScopedSystemCallFault failing("send", EPIPE);
    EXPECT_FALSE(WriteFile(server, "lost", 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  }
  {
    ScopedSystemCallFault failing("send", ECONNRESET);
    EXPECT_FALSE(WriteFile(client, "lost", 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  }
  {
    ScopedSystemCallFault failing("recvmsg", ECONNRESET);
    EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  // A signal during a read is not a failure.
  ASSERT_TRUE(WriteFile(server, "ok", 2, &written, nullptr));
  {
    ScopedSystemCallFault interrupted("recvmsg", EINTR);
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
    // Exactly "ok" also shows that nothing of the server's failed "lost" write reached the client.
    EXPECT_EQ(std::string(buffer, read), "ok");
    // Proves that the read really was interrupted once and tried again; without the count, a fault
    // that did not fire would pass unnoticed.
    EXPECT_EQ(interrupted.injected(), 1u);
  }
  EXPECT_TRUE(CloseHandle(client));
  EXPECT_TRUE(CloseHandle(server));
}

}  // namespace
