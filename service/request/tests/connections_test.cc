// The connection table: an account holds at most its share of connections and the service at most
// its limit of all accounts' together, a connection whose deadline passes is disconnected under its
// blocked reader, and shutdown cuts every connection, even one whose thread is blocked writing a
// reply the client never reads.
#include "request/connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"
#include "request/codec.h"
#include "request/limits.h"
#include "testing/test_instance.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\ConnectionsTest";
constexpr auto kGenerous = std::chrono::seconds(60);

// One connected pair in this process: the server's instance and the client's end.
struct Connection {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
};

class Connections : public testing::Test {
 protected:
  void TearDown() override {
    for (Connection& c : made_) {
      ReleaseConnection(c.server);
      if (c.client != INVALID_HANDLE_VALUE) CloseHandle(c.client);
      CloseHandle(c.server);
    }
    OpenConnections();
    SetRequestLimits(RequestLimits{});
  }

  Connection& Connect() {
    Connection c;
    c.server = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096, 4096,
                                0, nullptr);
    EXPECT_NE(c.server, INVALID_HANDLE_VALUE);
    c.client =
        CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(c.client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ConnectNamedPipe(c.server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    made_.push_back(c);
    return made_.back();
  }

  // Whether the client's read sees the end of the pipe (rather than data) within a generous
  // bound; a read still blocked then is woken by closing the client's end.
  static bool ClientSeesTheEnd(Connection& c) {
    auto read = std::async(std::launch::async, [&c] {
      char byte;
      DWORD got = 0;
      return !ReadFile(c.client, &byte, 1, &got, nullptr) && got == 0;
    });
    if (read.wait_for(kGenerous) == std::future_status::ready) return read.get();
    CloseHandle(c.client);
    c.client = INVALID_HANDLE_VALUE;
    read.wait();
    return false;
  }

  platform_test::TemporaryInstance instance_;
  std::vector<Connection> made_;
};

TEST_F(Connections, AnAccountHoldsAtMostItsShare) {
  RequestLimits limits;
  limits.account_connections = 2;
  SetRequestLimits(limits);
  made_.reserve(4);
  Connection& first = Connect();
  EXPECT_EQ(AdmitConnection(first.server), 0u);
  EXPECT_EQ(AdmitConnection(Connect().server), 0u);
  Connection& third = Connect();
  EXPECT_EQ(AdmitConnection(third.server), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // Once one goes, the account may hold another.
  ReleaseConnection(first.server);
  EXPECT_EQ(AdmitConnection(third.server), 0u);
}

TEST_F(Connections, TheServiceHoldsAtMostItsLimitWhateverTheAccountsMay) {
  RequestLimits limits;
  limits.account_connections = 100;
  limits.max_connections = 3;
  SetRequestLimits(limits);
  made_.reserve(5);
  Connection& first = Connect();
  EXPECT_EQ(AdmitConnection(first.server), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(AdmitConnection(Connect().server), 0u) << i;
  Connection& fourth = Connect();
  EXPECT_EQ(AdmitConnection(fourth.server), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // A refused connection takes no place: the next one to go makes room for exactly one.
  Connection& fifth = Connect();
  EXPECT_EQ(AdmitConnection(fifth.server), static_cast<DWORD>(ERROR_PIPE_BUSY));
  ReleaseConnection(first.server);
  EXPECT_EQ(AdmitConnection(fourth.server), 0u);
  EXPECT_EQ(AdmitConnection(fifth.server), static_cast<DWORD>(ERROR_PIPE_BUSY));
}

TEST_F(Connections, AConnectionPastItsDeadlineIsDisconnectedUnderItsReader) {
  RequestLimits limits;
  limits.request_timeout_ms = 100;
  SetRequestLimits(limits);
  made_.reserve(2);
  Connection& idle = Connect();
  ASSERT_EQ(AdmitConnection(idle.server), 0u);
  auto server_read = std::async(std::launch::async, [&idle] {
    char byte;
    DWORD got = 0;
    return ReadFile(idle.server, &byte, 1, &got, nullptr);
  });
  EXPECT_TRUE(ClientSeesTheEnd(idle));
  ASSERT_EQ(server_read.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(server_read.get());

  // A connection without a deadline stays.
  Connection& kept = Connect();
  ASSERT_EQ(AdmitConnection(kept.server), 0u);
  SetConnectionDeadline(kept.server, INFINITE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(kept.client, "x", 1, &written, nullptr));
  char byte = 0;
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(kept.server, &byte, 1, &got, nullptr));
  EXPECT_EQ(byte, 'x');
}

TEST_F(Connections, ShutdownCutsAReplyTheClientNeverReads) {
  made_.reserve(2);
  Connection& stuck = Connect();
  ASSERT_EQ(AdmitConnection(stuck.server), 0u);
  SetConnectionDeadline(stuck.server, INFINITE);
  std::vector<BYTE> big(4u << 20, 0x5A);
  MessageBody reply;
  InitBody(&reply);
  ASSERT_EQ(AddBlob(big.data(), static_cast<DWORD>(big.size()), &reply), 1u);
  auto write = std::async(std::launch::async,
                          [&] { return WriteReply(stuck.server, REQUEST_ECHO, reply, 0); });
  CloseAllConnections();
  ASSERT_EQ(write.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(write.get());
  FreeBody(&reply);

  // Nothing more is admitted until the next start.
  Connection& late = Connect();
  EXPECT_EQ(AdmitConnection(late.server), static_cast<DWORD>(BATCH_ERR_SERVER_STOPPING));
  OpenConnections();
  EXPECT_EQ(AdmitConnection(late.server), 0u);
}

// A file on its way, cut by its deadline or by a stop while its sender waits for more data: the
// receiving client's read fails where a close would have ended the file as if it were whole.
TEST_F(Connections, AStreamCutByItsDeadlineOrAStopIsAnAbortForTheClient) {
  struct Case {
    const char* what;
    bool stop;
  } cases[] = {{"the deadline passes", false}, {"the service stops", true}};
  made_.reserve(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestLimits limits;
    limits.request_timeout_ms = c.stop ? 600'000 : 100;
    SetRequestLimits(limits);
    Connection& stream = Connect();
    ASSERT_EQ(AdmitConnection(stream.server), 0u);
    BeginTransferStream(stream.server);
    SetConnectionDeadline(stream.server, limits.request_timeout_ms);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(stream.server, "the first piece", 15, &written, nullptr));
    if (c.stop) CloseAllConnections();
    auto read = std::async(std::launch::async, [&stream] {
      char buffer[64];
      for (;;) {
        DWORD got = 0;
        if (!ReadFile(stream.client, buffer, sizeof buffer, &got, nullptr)) return GetLastError();
      }
    });
    ASSERT_EQ(read.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(read.get(), static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
    OpenConnections();
  }

  // A connection that is not streaming ends as before: the client reads the end.
  Connection& plain = Connect();
  ASSERT_EQ(AdmitConnection(plain.server), 0u);
  CloseAllConnections();
  EXPECT_TRUE(ClientSeesTheEnd(plain));
}

}  // namespace
