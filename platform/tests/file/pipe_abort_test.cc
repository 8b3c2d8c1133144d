// Ending a pipe connection abortively: whichever end aborts, the other end's reads end in a
// failure and never in the end of the stream that a close gives; the calls refuse handles without
// a connection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/pipe_peer.h"
#include "platform/sync.h"
#include "testing/test_instance.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\AbortPipe";

HANDLE MakeInstance() {
  return CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                          4096, 4096, 0, nullptr);
}

HANDLE OpenClient() {
  return CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Reads until a read fails; the bytes read before and the failure's error.
std::pair<std::string, DWORD> ReadToTheEnd(HANDLE pipe) {
  std::string bytes;
  char buffer[3];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) return {bytes, GetLastError()};
    bytes.append(buffer, got);
  }
}

class PipeAbort : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MakeInstance();
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    client_ = OpenClient();
    ASSERT_NE(client_, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(server_, nullptr));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  }
  void TearDown() override {
    if (client_ != INVALID_HANDLE_VALUE) CloseHandle(client_);
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
  }

  platform_test::TemporaryInstance instance_;
  HANDLE server_ = INVALID_HANDLE_VALUE;
  HANDLE client_ = INVALID_HANDLE_VALUE;
};

TEST_F(PipeAbort, TheOtherEndsReadsFailWhereAnEndWouldBeTakenForTheWhole) {
  struct Case {
    const char* what;
    bool server_sends;
    bool abort;
    DWORD error;
  } cases[] = {{"the server aborts", true, true, ERROR_UNEXP_NET_ERR},
               {"the client aborts", false, true, ERROR_UNEXP_NET_ERR},
               {"the server disconnects", true, false, ERROR_BROKEN_PIPE},
               {"the client closes", false, false, ERROR_BROKEN_PIPE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    HANDLE sender = c.server_sends ? server_ : client_;
    HANDLE reader = c.server_sends ? client_ : server_;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(sender, "part of it", 10, &written, nullptr));
    if (c.abort) {
      ASSERT_TRUE(platform::AbortPipeConnection(sender));
    } else if (c.server_sends) {
      ASSERT_TRUE(DisconnectNamedPipe(sender));
    }
    if (!c.server_sends) {
      CloseHandle(client_);
      client_ = INVALID_HANDLE_VALUE;
    }
    auto [bytes, error] = ReadToTheEnd(reader);
    EXPECT_EQ(error, c.error);
    if (c.abort) {
      // What came before the abort may be lost with it, never more than was sent.
      EXPECT_EQ(std::string("part of it").compare(0, bytes.size(), bytes), 0) << bytes;
    } else {
      EXPECT_EQ(bytes, "part of it");
    }
  }
}

TEST_F(PipeAbort, OnlyAConnectedPipeCanBeAborted) {
  ASSERT_TRUE(DisconnectNamedPipe(server_));
  EXPECT_FALSE(platform::AbortPipeConnection(server_));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  HANDLE listening = MakeInstance();
  ASSERT_NE(listening, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::AbortPipeConnection(listening));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  CloseHandle(listening);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(platform::AbortPipeConnection(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

// A server that aborts while a thread of its own reads: the client, seeing the mark, closes at
// once, and that close is the server's cut, never the client's end of the stream (which would
// take a part for the whole).
TEST_F(PipeAbort, TheClientsCloseAfterTheMarkIsNoEndOfItsStream) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    auto client = std::async(std::launch::async, [this] {
      DWORD error = ReadToTheEnd(client_).second;
      CloseHandle(client_);
      client_ = INVALID_HANDLE_VALUE;
      return error;
    });
    auto reader = std::async(std::launch::async, [this] { return ReadToTheEnd(server_).second; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::AbortPipeConnectionNow(server_);
    ASSERT_EQ(client.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(client.get(), static_cast<DWORD>(ERROR_UNEXP_NET_ERR));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reader.get(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  }
}

// The abort that never waits: with room in the client's buffer it is the same abort; with none
// (the client reads nothing while a thread of the server is blocked writing to it) it returns at
// once, disconnects, wakes that writer and fails with ERROR_PIPE_BUSY.
TEST_F(PipeAbort, TheAbortThatNeverWaitsDisconnectsAFullClientAtOnce) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(server_, "part", 4, &written, nullptr));
  ASSERT_TRUE(platform::AbortPipeConnectionNow(server_));
  EXPECT_EQ(ReadToTheEnd(client_).second, static_cast<DWORD>(ERROR_UNEXP_NET_ERR));

  TearDown();
  SetUp();
  auto writer = std::async(std::launch::async, [this] {
    std::vector<char> block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      DWORD done = 0;
      if (!WriteFile(server_, block.data(), static_cast<DWORD>(block.size()), &done, nullptr))
        return true;
    }
    return false;  // 256 MiB went into a client that reads nothing: no buffer is that big
  });
  // Most likely the writer is blocked on a full buffer by now; either way the call returns at
  // once (a call that waited for the client would never return: it reads nothing).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!platform::AbortPipeConnectionNow(server_)) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  }
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(writer.get()) << "the blocked writer was not woken";
}

}  // namespace
