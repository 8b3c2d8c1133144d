// The request server of a running service against clients that do not play along: a client that
// never takes its reply cannot hold a stop, one account's idle connections cannot shut others out,
// a request not sent in time is closed, and a body above the protocol maximum is refused unread.
// The clients are processes of ordinary accounts, as the service's users are.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "account_client.h"
#include "pipe_client.h"
#include "platform/pipe.h"
#include "resources/identifiers.h"
#include "service_instance.h"
#include "testing/event_records.h"
#include "testing/test_accounts.h"

namespace {

using e2e::AccountClient;
using e2e::Bytes;
using e2e::ChildSide;
using e2e::Exchange;
using e2e::PutDword;
using e2e::Request;
using e2e::StatusOf;

// A body of exactly `size` bytes (at least 20): empty numbers and strings sections and one blob.
Bytes BlobBody(DWORD size) {
  Bytes body;
  for (DWORD count : {0u, 0u, 0u, 1u}) PutDword(body, count);
  PutDword(body, size - 20);
  for (DWORD i = 0; i < size - 20; ++i) body.push_back(static_cast<BYTE>(i * 7));
  return body;
}

// The answer to an echo of `body`: status 0, the reply header, the body itself.
Bytes EchoAnswer(const Bytes& body) {
  Bytes answer;
  PutDword(answer, 0);
  Bytes reply = Request(REQUEST_ECHO, body);
  answer.insert(answer.end(), reply.begin(), reply.end());
  return answer;
}

class LimitedService : public e2e::ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    if (!accounts_.ok()) GTEST_SKIP() << "needs the superuser to make test accounts";
    ::chmod(instance_.root().c_str(), 0755);  // the clients must reach the pipe folder
  }

  void Start() {
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
    ASSERT_EQ(WaitForState(SERVICE_RUNNING, 10000).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    for (int i = 0; i < 100 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::string Socket() const { return e2e::BatchPipeSocket(instance_.root()); }

  platform_test::TestAccounts accounts_;  // user_a holds connections, user_b is another client
};

TEST_F(LimitedService, AStopEndsWhileAClientLeavesItsReplyUnread) {
  Start();
  // Far more than the pipe's buffers hold, so the service's write of the reply blocks.
  Bytes request = Request(REQUEST_ECHO, BlobBody(4u << 20));
  AccountClient client(accounts_.uid_a, accounts_.gid_a, Socket(), [&request](ChildSide& side) {
    int fd = side.Connect();
    if (fd < 0 || !ChildSide::Send(fd, request.data(), request.size())) return 1;
    side.Report('S');
    side.WaitForRelease();  // holding the connection, reading nothing
    return 0;
  });
  ASSERT_TRUE(client.started());
  ASSERT_EQ(client.NextReport(60000), 'S');
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(WaitForState(SERVICE_STOPPED, 60000).dwCurrentState,
            static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(client.Finish(), 0);
}

TEST_F(LimitedService, OneAccountsIdleConnectionsDoNotShutOutOtherAccounts) {
  constexpr int kHeld = 4, kRefused = 6;
  SetServerDword("accountconnections", kHeld);
  SetServerDword("requesttimeout", 600000);  // no time-out during the test
  Start();
  Bytes echo = Request(REQUEST_ECHO, BlobBody(64));
  Bytes answer = EchoAnswer(BlobBody(64));

  AccountClient holder(accounts_.uid_a, accounts_.gid_a, Socket(), [&](ChildSide& side) {
    int fds[kHeld + kRefused];
    for (int& fd : fds)
      if ((fd = side.Connect()) < 0) return 1;
    long deadline = ChildSide::Now() + 90000;
    for (int i = kHeld; i < kHeld + kRefused; ++i) {
      DWORD status = 0;
      long got = ChildSide::ReadUntilEnd(fds[i], &status, 4, deadline - ChildSide::Now());
      side.Report(got == 4 && status == ERROR_PIPE_BUSY ? 'R' : 'X');
    }
    side.Report('H');
    side.WaitForRelease();
    // The connections it held were admitted all along: one of them is still served.
    Bytes got(answer.size() + 1);
    if (!ChildSide::Send(fds[0], echo.data(), echo.size())) return 2;
    long size = ChildSide::ReadUntilEnd(fds[0], got.data(), got.size(), 60000);
    return size == static_cast<long>(answer.size()) &&
                   std::memcmp(got.data(), answer.data(), answer.size()) == 0
               ? 0
               : 3;
  });
  ASSERT_TRUE(holder.started());
  for (int i = 0; i < kRefused; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(holder.NextReport(120000), 'R');
  }
  ASSERT_EQ(holder.NextReport(60000), 'H');

  // Meanwhile another account, and the superuser, are served as ever.
  AccountClient served(accounts_.uid_b, accounts_.gid_b, Socket(), [&](ChildSide& side) {
    Bytes got(answer.size() + 1);
    int fd = side.Connect();
    if (fd < 0 || !ChildSide::Send(fd, echo.data(), echo.size())) return 1;
    long size = ChildSide::ReadUntilEnd(fd, got.data(), got.size(), 60000);
    return size == static_cast<long>(answer.size()) &&
                   std::memcmp(got.data(), answer.data(), answer.size()) == 0
               ? 0
               : 2;
  });
  EXPECT_EQ(served.Finish(), 0);
  EXPECT_EQ(Exchange(echo), answer);
  EXPECT_EQ(holder.Finish(), 0);

  // The refusals were reported with the account's name, but not once each.
  int reports = 0;
  for (const auto& record : platform_test::ReadEvents()) {
    if (record.id != kEventConnectionsRefused) continue;
    ++reports;
    ASSERT_GE(record.strings.size(), 2u);
    EXPECT_NE(record.strings[0].find(accounts_.user_a), std::string::npos) << record.strings[0];
    EXPECT_EQ(record.strings[1], std::to_string(kHeld));
  }
  EXPECT_GE(reports, 1);
  EXPECT_LT(reports, kRefused);
}

TEST_F(LimitedService, ARequestNotSentInTimeIsClosed) {
  SetServerDword("requesttimeout", 1000);
  Start();
  Bytes full = Request(REQUEST_ECHO, BlobBody(64));
  Bytes half_header(full.begin(), full.begin() + 10);
  Bytes half_body(full.begin(), full.begin() + 16 + 30);
  AccountClient slow(accounts_.uid_a, accounts_.gid_a, Socket(), [&](ChildSide& side) {
    const Bytes* sends[] = {nullptr, &half_header, &half_body};
    int fds[3];
    for (int i = 0; i < 3; ++i) {
      if ((fds[i] = side.Connect()) < 0) return 1;
      if (sends[i] && !ChildSide::Send(fds[i], sends[i]->data(), sends[i]->size())) return 2;
    }
    long deadline = ChildSide::Now() + 90000;
    for (int fd : fds) {
      long got = ChildSide::ReadUntilEnd(fd, nullptr, 0, deadline - ChildSide::Now());
      side.Report(got == 0 ? 'C' : got < 0 ? 'T' : 'S');  // closed, still open, a status
    }
    return 0;
  });
  ASSERT_TRUE(slow.started());
  for (const char* what : {"nothing sent", "half a header", "half a body"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(slow.NextReport(120000), 'C');
  }
  EXPECT_EQ(slow.Finish(), 0);
  // A client that sends its request at once is served.
  EXPECT_EQ(Exchange(full), EchoAnswer(BlobBody(64)));
}

TEST_F(LimitedService, ABodyAboveTheProtocolMaximumIsRefusedUnread) {
  constexpr DWORD kMaximum = 65536;
  SetServerDword("maxrequestbody", kMaximum);
  Start();
  Bytes at_maximum = BlobBody(kMaximum);
  EXPECT_EQ(Exchange(Request(REQUEST_ECHO, at_maximum)), EchoAnswer(at_maximum));
  Bytes above = Exchange(Request(REQUEST_ECHO, BlobBody(kMaximum + 1)));
  EXPECT_EQ(above.size(), 4u);
  EXPECT_EQ(StatusOf(above), BATCH_ERR_BAD_BODY);

  // Announcements alone are answered at once, without the service waiting for their bytes.
  Bytes announced_max = e2e::Header(REQUEST_ECHO, kMaximum + 1);
  Bytes announced_all = e2e::Header(REQUEST_ECHO, 0xFFFFFFFF);
  AccountClient client(accounts_.uid_a, accounts_.gid_a, Socket(), [&](ChildSide& side) {
    for (const Bytes* header : {&announced_max, &announced_all}) {
      int fd = side.Connect();
      if (fd < 0 || !ChildSide::Send(fd, header->data(), header->size())) return 1;
      DWORD status = 0;
      long got = ChildSide::ReadUntilEnd(fd, &status, 4, 60000);
      side.Report(got == 4 && status == BATCH_ERR_BAD_BODY ? 'B' : 'X');
    }
    return 0;
  });
  for (const char* what : {"maximum + 1", "0xFFFFFFFF"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(client.NextReport(120000), 'B');
  }
  EXPECT_EQ(client.Finish(), 0);
}

}  // namespace
