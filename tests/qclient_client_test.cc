/*
 * Runs qclient's connection and job calls against a one-connection pipe server on a second thread,
 * and checks the bytes, status codes and connection state that result. The server thread either
 * answers through the service's codec, recording what it read in a Received, or writes hand-built
 * bytes to imitate a broken answer. Bodies are copied into plain Contents values so that both
 * sides can be compared after the codec's memory is gone. The server's destructor joins its
 * thread, so tests that look at a Received first close the block that holds the server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "instance_cleanup.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "qclient/batch_calls.h"
#include "qclient/client.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"
#include "request/codec.h"
#include "testing/test_instance.h"

namespace {

using Bytes = std::vector<BYTE>;

void Put(Bytes& out, DWORD value) {
  // The low byte goes first, whatever the byte order of the host: 0x00000114 becomes 14 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Builds the 16 bytes that precede a reply body: magic, version with reserved bytes, code and
// length, four bytes each. The length is only what the header claims; the cases below pass one
// that disagrees with the bytes that follow.
Bytes ReplyHeader(DWORD magic, DWORD code, DWORD length) {
  Bytes out;
  Put(out, magic);
  out.insert(out.end(), {0, 0, 0, 0});  // version 0, reserved
  Put(out, code);
  Put(out, length);
  return out;
}

// A body's contents as plain values, to compare and to keep after the body is freed.
struct Contents {
  std::vector<DWORD> numbers;
  std::vector<std::string> strings;
  std::vector<std::string> strings2;
  std::vector<Bytes> blobs;
  // Compares member by member, so the order of entries within each section counts too.
  bool operator==(const Contents&) const = default;
};

Contents ContentsOf(const MessageBody& body) {
  Contents out;
  for (DWORD i = 0; i < body.numberCount; ++i) out.numbers.push_back(body.numbers[i]);
  // A std::string cannot be made from a null pointer, so a null entry is kept as an empty one.
  // Null and "" therefore compare equal in these tests.
  for (DWORD i = 0; i < body.stringCount; ++i)
    out.strings.push_back(body.strings[i] ? body.strings[i] : "");
  for (DWORD i = 0; i < body.string2Count; ++i)
    out.strings2.push_back(body.strings2[i] ? body.strings2[i] : "");
  // Blobs are copied by their length, so zero bytes inside them survive, and a blob of length 0
  // still takes its place in the list as an empty vector.
  for (DWORD i = 0; i < body.blobCount; ++i)
    out.blobs.emplace_back(body.blobs[i].data, body.blobs[i].data + body.blobs[i].length);
  return out;
}

using Body = ScopedBody;

std::string ThisComputer() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  EXPECT_TRUE(GetComputerNameA(name, &size));
  return name;
}

// The batch pipe of a temporary instance, served for one connection on a thread of its own by
// `serve`, which gets the connected instance.
class TestServer {
 public:
  explicit TestServer(std::function<void(HANDLE)> serve) {
    // The pipe is created here and not on the thread, so it exists before the constructor returns
    // and a client cannot come too early. Mode 0 means a blocking byte stream, and the limit of
    // one instance means that a test must end one server before it starts the next.
    pipe_ =
        CreateNamedPipeA(qclient::kBatchPipeName, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr);
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
    thread_ = std::thread([this, serve = std::move(serve)] {
      // A client may connect between the creation of the pipe and this call. ConnectNamedPipe then
      // returns false with ERROR_PIPE_CONNECTED, which is a connection like any other.
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      connected_ = true;
      serve(pipe_);
      // Disconnecting throws away bytes the client has not read yet, so the flush first waits
      // until it has taken them. Without it the end of an answer could be lost.
      FlushFileBuffers(pipe_);
      DisconnectNamedPipe(pipe_);
    });
  }
  ~TestServer() {
    // A client that never came: closing the instance ends the wait for it.
    if (!connected_) CloseHandle(pipe_);
    // Waits for `serve` to finish, after which the values it wrote through its pointers can be
    // read without a lock.
    thread_.join();
    if (connected_) CloseHandle(pipe_);
  }

 private:
  HANDLE pipe_;
  // Set on the server thread and read by the destructor on the test's thread, hence atomic.
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

// What the server read, kept for the test to look at after the exchange.
struct Received {
  bool read = false;
  // Starts at a value that no test expects, as does the version, so a request that was never read
  // cannot pass for one that was.
  DWORD code = 0xFFFFFFFF;
  WORD version = 0xFFFF;
  Contents body;
};

// Reads the request with the service's codec; on success answers with `status` and, for status 0,
// a reply echoing the body. Then writes `extra` raw bytes.
std::function<void(HANDLE)> ServiceAnswer(Received* received, DWORD status, Bytes extra = {}) {
  // The status and the extra bytes are copied into the function, but `received` is copied only as
  // a pointer. The Received must therefore outlive the server.
  return [=](HANDLE pipe) {
    Body body;
    // Nothing is written here after a failed read, so any status the client gets for a refused
    // request has to come from ReadRequest itself.
    if (!ReadRequest(pipe, &body, &received->code, &received->version)) return;
    received->read = true;
    received->body = ContentsOf(body);
    WriteStatus(pipe, status);
    // A file transfer has no reply message: the raw bytes follow the status directly. A non-zero
    // status is likewise sent without a reply.
    if (status == 0 && received->code != REQUEST_FILE_TRANSFER)
      WriteReply(pipe, received->code, body, received->version);
    DWORD written;
    if (!extra.empty()) WriteAll(pipe, extra.data(), static_cast<DWORD>(extra.size()), &written);
  };
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { e2e::RemoveInstanceRoot(instance_.root()); }

  platform_test::TemporaryInstance instance_;
};

TEST_F(ClientTest, RequestAndReplyCrossThePipe) {
  Body request;
  AddNumber(7, &request), AddNumber(0xFFFFFFFF, &request);
  AddString("queue", &request), AddString(nullptr, &request);
  AddString2("PATH=/bin", &request);
  // The zero in the middle shows that blobs travel by length and not up to a terminator.
  const BYTE blob[] = {1, 0, 2};
  AddBlob(blob, sizeof blob, &request), AddBlob(nullptr, 0, &request);
  Received received;
  Body reply;
  {
    TestServer server(ServiceAnswer(&received, 0));
    EXPECT_EQ(qclient::CallBatchServer(nullptr, REQUEST_ECHO, 1, request, &reply), 0u);
  }
  EXPECT_EQ(received.code, static_cast<DWORD>(REQUEST_ECHO));
  EXPECT_EQ(received.version, 1);
  // The null string comes out as "" and the null blob as an empty one; neither is dropped, so the
  // counts stay as sent.
  Contents sent{{7, 0xFFFFFFFF}, {"queue", ""}, {"PATH=/bin"}, {{1, 0, 2}, {}}};
  EXPECT_EQ(received.body, sent);
  EXPECT_EQ(ContentsOf(reply), sent);
}

TEST_F(ClientTest, StatusOtherThanZeroHasNoReply) {
  Received received;
  Body reply;
  Body request;
  {
    TestServer server(ServiceAnswer(&received, BATCH_ERR_NOT_SUPPORTED));
    qclient::BatchConnection connection;
    ASSERT_EQ(connection.Connect(""), 0u);
    EXPECT_EQ(connection.Transact(REQUEST_RESERVED_24, 0, request, &reply),
              BATCH_ERR_NOT_SUPPORTED);
    // A status other than 0 ends the connection, so a caller has to connect again before its next
    // request.
    EXPECT_FALSE(connection.is_open());
  }
  EXPECT_EQ(ContentsOf(reply), Contents{});
}

// The service refuses a bad header before it reads the body and closes; a client still writing
// a body larger than the pipe holds must report the service's status, not its own failed write.
TEST_F(ClientTest, RefusedHeaderReportsTheStatusDespiteTheUnwrittenBody) {
  // One MiB against pipe buffers of 4096 bytes: the client cannot finish its write unless the
  // server reads the body.
  Bytes large(1 << 20, 0x5A);
  Body request;
  AddNumber(0, &request), AddString("", &request), AddString2("", &request);
  AddBlob(large.data(), static_cast<DWORD>(large.size()), &request);
  Received received;
  TestServer server(ServiceAnswer(&received, 0));
  EXPECT_EQ(qclient::CallBatchServer(nullptr, REQUEST_ECHO, 2, request, nullptr),
            BATCH_ERR_BAD_REQUEST);
}

// Answers a server gives after reading the request, and what the client makes of them.
struct CutAnswer {
  const char* name;
  // Every byte the server sends, beginning with the four of the status; an empty answer means that
  // it disconnects without a word.
  Bytes answer;
  DWORD result;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(ClientTest, CutOrFaultyAnswersGiveTheirCodes) {
  const Bytes ok = {0, 0, 0, 0};
  const Bytes echo_header = ReplyHeader(qclient::kMessageMagic, REQUEST_ECHO, 4);
  Bytes undecodable;  // two strings announced, one present
  // The body is 4 + 4 + 2 = 10 bytes: no numbers, two strings announced, then only "a" with its
  // terminator. Its header gives the true length, so the body arrives whole and the failure lies
  // in the decoding.
  Put(undecodable, 0), Put(undecodable, 2), undecodable.insert(undecodable.end(), {'a', 0});
  // The place of the break decides the code. Inside the status or the body it is
  // ERROR_BROKEN_PIPE, as with 10 bytes sent of 20 announced; inside the 16-byte header, or before
  // it, it is BATCH_ERR_SHORT_HEADER. The last case shows that a body may stop after its numbers
  // section.
  const CutAnswer cases[] = {
      {"nothing", {}, ERROR_BROKEN_PIPE},
      {"half a status", {0, 0}, ERROR_BROKEN_PIPE},
      {"status without reply", ok, BATCH_ERR_SHORT_HEADER},
      {"half a reply header", Concat({ok, Bytes(echo_header.begin(), echo_header.begin() + 10)}),
       BATCH_ERR_SHORT_HEADER},
      {"magic written big-endian",
       Concat({ok, ReplyHeader(0x76726F43, REQUEST_ECHO, 4), {0, 0, 0, 0}}), BATCH_ERR_BAD_MAGIC},
      {"another code",
       Concat({ok, ReplyHeader(qclient::kMessageMagic, REQUEST_GET_JOB, 4), {0, 0, 0, 0}}),
       BATCH_ERR_BAD_CODE},
      {"half the body",
       Concat({ok, ReplyHeader(qclient::kMessageMagic, REQUEST_ECHO, 20), Bytes(10, 0)}),
       ERROR_BROKEN_PIPE},
      {"undecodable body",
       Concat({ok,
               ReplyHeader(qclient::kMessageMagic, REQUEST_ECHO,
                           static_cast<DWORD>(undecodable.size())),
               undecodable}),
       BATCH_ERR_BAD_BODY},
      {"numbers section only", Concat({ok, echo_header, {0, 0, 0, 0}}), 0},
  };
  for (const CutAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    Body request;
    Body reply;
    DWORD result;
    {
      TestServer server([&](HANDLE pipe) {
        Body body;
        DWORD code;
        WORD version;
        // The request is read in full first, so the client's write succeeds and the result depends
        // on the answer alone.
        if (!ReadRequest(pipe, &body, &code, &version)) return;
        DWORD written;
        WriteAll(pipe, c.answer.data(), static_cast<DWORD>(c.answer.size()), &written);
      });
      result = qclient::CallBatchServer(nullptr, REQUEST_ECHO, 0, request, &reply);
    }
    EXPECT_EQ(result, c.result);
    // Holds for the successful case too, since its body announces zero numbers and nothing else.
    EXPECT_EQ(ContentsOf(reply), Contents{});
  }
}

TEST_F(ClientTest, ServerNamesChooseThePipe) {
  // Null and "" both mean this computer, written as a dot. Leading backslashes on a name are
  // accepted and not doubled.
  EXPECT_EQ(qclient::BatchPipeName(nullptr), "\\\\.\\pipe\\BatchPipe");
  EXPECT_EQ(qclient::BatchPipeName(""), "\\\\.\\pipe\\BatchPipe");
  EXPECT_EQ(qclient::BatchPipeName("HOSTB"), "\\\\HOSTB\\pipe\\BatchPipe");
  EXPECT_EQ(qclient::BatchPipeName("\\\\HOSTB"), "\\\\HOSTB\\pipe\\BatchPipe");

  Body request;
  // Without a server every way of asking says so with the open's error.
  EXPECT_EQ(qclient::CallBatchServer(nullptr, REQUEST_ECHO, 0, request, nullptr),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(BatchDeleteJob("1.HOSTA", ""), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(BatchAbortJob("1.HOSTA", 0, 9, nullptr), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Another computer is not reachable yet.
  EXPECT_EQ(qclient::CallBatchServer("OTHERHOST", REQUEST_ECHO, 0, request, nullptr),
            static_cast<DWORD>(ERROR_BAD_NETPATH));

  // This computer's own name reaches the local pipe.
  Received received;
  {
    // If the client did not recognise its own name behind the backslashes, this call would end in
    // ERROR_BAD_NETPATH as OTHERHOST does above.
    TestServer server(ServiceAnswer(&received, 0));
    EXPECT_EQ(qclient::CallBatchServer(("\\\\" + ThisComputer()).c_str(), REQUEST_ECHO, 0, request,
                                       nullptr),
              0u);
  }
  EXPECT_TRUE(received.read);
}

TEST_F(ClientTest, JobCallsSendTheirRequests) {
  char account[UNLEN + 1];
  DWORD size = sizeof account;
  ASSERT_TRUE(GetUserNameA(account, &size));
  // The client adds this COMPUTER\account string by itself as the last string of each job request;
  // no caller passes it.
  const std::string requester = ThisComputer() + "\\" + account;
  struct Case {
    const char* name;
    std::function<DWORD()> call;
    DWORD status;
    DWORD code;
    Contents body;
  };
  // A null and an empty server name must give the same body. The signed argument -9 travels as its
  // 32-bit pattern, 2^32 - 9 = 0xFFFFFFF7.
  const Case cases[] = {
      {"delete",
       [] { return BatchDeleteJob("12.HOSTA", ""); },
       BATCH_ERR_NOT_SUPPORTED,
       REQUEST_DELETE_JOB,
       {{}, {"12.HOSTA", "", requester}, {}, {}}},
      {"delete accepted",
       [] { return BatchDeleteJob("12.HOSTA", nullptr); },
       0,
       REQUEST_DELETE_JOB,
       {{}, {"12.HOSTA", "", requester}, {}, {}}},
      {"abort",
       [] { return BatchAbortJob("7.HOSTA", 0, -9, ""); },
       BATCH_ERR_JOB_NOT_RUNNING,
       REQUEST_ABORT_JOB,
       {{0, 0xFFFFFFF7}, {"7.HOSTA", "", requester}, {}, {}}},
      {"abort restartable",
       [] { return BatchAbortJob("7.HOSTA", 1, 0, nullptr); },
       0,
       REQUEST_ABORT_JOB,
       {{1, 0}, {"7.HOSTA", "", requester}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    DWORD result;
    {
      TestServer server(ServiceAnswer(&received, c.status));
      result = c.call();
    }
    EXPECT_EQ(result, c.status);
    EXPECT_EQ(received.code, c.code);
    EXPECT_EQ(received.version, 0);
    EXPECT_EQ(received.body, c.body);
  }
}

TEST_F(ClientTest, FileTransferHandsTheStreamOver) {
  const std::string file = "raw file bytes\n";
  Body request;
  AddNumber(1, &request), AddString("a", &request), AddString("b", &request);
  AddString("c", &request);
  Received received;
  std::string streamed;
  {
    TestServer server(ServiceAnswer(&received, 0, Bytes(file.begin(), file.end())));
    qclient::BatchConnection connection;
    ASSERT_EQ(connection.Connect(nullptr), 0u);
    ASSERT_EQ(connection.BeginTransfer(1, request), 0u);
    ASSERT_TRUE(connection.is_open());
    char buffer[64];
    DWORD got = 0;
    // The stream carries no length, so the client reads until the server disconnects. The failed
    // read must leave ERROR_BROKEN_PIPE, which tells that end from a read of zero bytes.
    while (ReadFile(connection.handle(), buffer, sizeof buffer, &got, nullptr) && got)
      streamed.append(buffer, got);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  // BeginTransfer is given no request code, so this one was supplied by the call itself.
  EXPECT_EQ(received.code, static_cast<DWORD>(REQUEST_FILE_TRANSFER));
  EXPECT_EQ(streamed, file);

  // A refused transfer ends the connection with the status.
  TestServer server(ServiceAnswer(&received, ERROR_ACCESS_DENIED));
  // Declared after the server and so destroyed before it: the client's end is closed by the time
  // the server's destructor waits for its thread.
  qclient::BatchConnection connection;
  ASSERT_EQ(connection.Connect(nullptr), 0u);
  EXPECT_EQ(connection.BeginTransfer(0, request), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(connection.is_open());
}

}  // namespace
