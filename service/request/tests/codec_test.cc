/*
 * Runs the request reader and the reply writer over a real named pipe and compares the raw bytes
 * that cross it. A client thread sends a request assembled byte by byte, while the test thread
 * plays the server on the other end. The server's end must be finished before the answer is looked
 * at, because that is what ends the client's reading and joins its thread. Well-formed replies are
 * compared with EncodeBody's output behind a header built by hand. The limits in force belong to
 * the whole process, so the fixture sets them back after each test.
 */
#include "request/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"
#include "request/limits.h"
#include "testing/test_instance.h"

namespace {

using Bytes = std::vector<BYTE>;

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 4, 3, 2, 1.
void Put(Bytes& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Sixteen bytes: magic 4, version 2, two zero bytes, code 4, length 4. Nothing is checked, so a
// test can build a header that is wrong on purpose.
Bytes Header(DWORD magic, WORD version, DWORD code, DWORD length) {
  Bytes out;
  Put(out, magic);
  out.push_back(static_cast<BYTE>(version));
  out.push_back(static_cast<BYTE>(version >> 8));
  out.push_back(0), out.push_back(0);
  Put(out, code);
  Put(out, length);
  return out;
}

// The claimed length is separate from the body's real size, so that a test can announce more than
// it sends. The version is 0.
Bytes Request(DWORD code, const Bytes& body, DWORD claimed_length) {
  Bytes out = Header(qclient::kMessageMagic, 0, code, claimed_length);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Every exchange uses this one name, so one has to be finished before the next is made; otherwise
// a client could reach the other's instance.
constexpr char kPipe[] = "\\\\.\\pipe\\CodecTest";

// One connection: a client thread writes `request`, then reads whatever the server answers until
// the end of the pipe.
class Exchange {
 public:
  // With `close_after_write` the client closes its end at once instead of reading the answer.
  explicit Exchange(Bytes request, bool close_after_write = false)
      : close_after_write_(close_after_write), request_(std::move(request)) {
    // The instance has to exist before the client thread starts, or its CreateFileA would find no
    // pipe to open.
    server_ = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 4096, 4096,
                               0, nullptr);
    EXPECT_NE(server_, INVALID_HANDLE_VALUE);
    client_thread_ = std::thread([this] {
      HANDLE client =
          CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (client == INVALID_HANDLE_VALUE) return;
      DWORD written;
      // The result is not checked: in either case the client goes on to close its end or to read
      // the answer.
      WriteAll(client, request_.data(), static_cast<DWORD>(request_.size()), &written);
      if (close_after_write_) {
        CloseHandle(client);
        return;
      }
      BYTE buffer[4096];
      DWORD got = 0;
      // Ends when the server disconnects, which makes ReadFile fail, so the answer is complete
      // only after Finish.
      while (ReadFile(client, buffer, sizeof buffer, &got, nullptr) && got > 0)
        answer_.insert(answer_.end(), buffer, buffer + got);
      CloseHandle(client);
    });
    // The client may connect between the creation of the instance and this call. ConnectNamedPipe
    // then returns zero with ERROR_PIPE_CONNECTED, although the connection stands.
    if (!ConnectNamedPipe(server_, nullptr)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
  }
  // Ends the exchange from the server's side and returns what the client received.
  Bytes Finish() {
    // The order matters. The flush waits until the client has read what was written, since
    // disconnecting discards unread data; the disconnect then ends the client's loop, and the join
    // makes `answer_` free to read. Call this once for each exchange: it closes the handle, and
    // destroying a thread that was not joined terminates the process.
    FlushFileBuffers(server_);
    DisconnectNamedPipe(server_);
    CloseHandle(server_);
    client_thread_.join();
    return answer_;
  }
  HANDLE server() const { return server_; }

 private:
  const bool close_after_write_;
  Bytes request_;
  Bytes answer_;
  HANDLE server_ = INVALID_HANDLE_VALUE;
  std::thread client_thread_;
};

DWORD StatusOf(const Bytes& answer) {
  // An answer too short to hold a status gives 0xFFFFFFFF, so a missing status cannot pass for
  // success.
  if (answer.size() < 4) return 0xFFFFFFFF;
  DWORD status;
  std::memcpy(&status, answer.data(), 4);
  return status;
}

class Codec : public testing::Test {
 protected:
  // Without this, a maximum set by one test would still hold in the next.
  void TearDown() override { SetRequestLimits(RequestLimits{}); }
  platform_test::TemporaryInstance instance_;
};

// The most virtual memory this process has held, from /proc/self/status, in bytes.
unsigned long long PeakVirtualBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The figure follows the 7 characters of "VmPeak:" and is in kB; stoull skips the blanks before
  // it and stops at the unit.
  while (std::getline(status, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  // Reached when the file or the line is missing; the caller takes 0 as a failed measurement.
  return 0;
}

// A body of exactly `size` bytes (at least 20): empty numbers and strings sections and one blob.
Bytes BlobBody(DWORD size) {
  Bytes body;
  // Four section counts and the blob's length make 20 bytes, which is why a smaller `size` would
  // wrap the subtraction. A `size` of 300 gives a blob of 280 bytes.
  for (DWORD count : {0u, 0u, 0u, 1u}) Put(body, count);
  Put(body, size - 20);
  for (DWORD i = 0; i < size - 20; ++i) body.push_back(static_cast<BYTE>(i * 13));
  return body;
}

TEST_F(Codec, FaultyRequestsAreAnsweredWithTheStatusNamingTheFault) {
  Bytes two_strings_one_present;
  // No numbers and two strings announced, but "a" with its NUL is all that follows.
  Put(two_strings_one_present, 0), Put(two_strings_one_present, 2);
  two_strings_one_present.push_back('a'), two_strings_one_present.push_back(0);
  Bytes wrapping_count;
  // 2^30 numbers of 4 bytes are 2^32, which is 0 in 32 bits: a careless length check would find
  // the section present.
  Put(wrapping_count, DWORD{1} << 30), Put(wrapping_count, 0);  // count * 4 wraps 32 bits
  Bytes extra_after_blobs;
  // One blob of length 1 is announced: the 7 is its content, and the 8 is the byte too many.
  for (DWORD v : {0u, 0u, 0u, 1u, 1u}) Put(extra_after_blobs, v);
  extra_after_blobs.push_back(7), extra_after_blobs.push_back(8);
  Bytes big_endian_magic{0x43, 0x6F, 0x72, 0x76, 0, 0, 0, 0};
  // Fills the header up to its full 16 bytes, so that the magic is at fault and not the length.
  Put(big_endian_magic, 0), Put(big_endian_magic, 0);
  struct Case {
    const char* what;
    Bytes request;
    DWORD status;
  } cases[] = {
      {"magic written big-endian", big_endian_magic, BATCH_ERR_BAD_MAGIC},
      {"version 2", Header(qclient::kMessageMagic, 2, 0, 0), BATCH_ERR_BAD_REQUEST},
      {"code 34", Header(qclient::kMessageMagic, 1, 34, 0), BATCH_ERR_BAD_CODE},
      {"strings count above the strings present",
       Request(3, two_strings_one_present, static_cast<DWORD>(two_strings_one_present.size())),
       BATCH_ERR_BAD_BODY},
      {"number count that would wrap",
       Request(3, wrapping_count, static_cast<DWORD>(wrapping_count.size())), BATCH_ERR_BAD_BODY},
      {"a byte after the blobs section",
       Request(3, extra_after_blobs, static_cast<DWORD>(extra_after_blobs.size())),
       BATCH_ERR_BAD_BODY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange exchange(c.request);
    MessageBody body;
    InitBody(&body);
    DWORD code = 0;
    WORD version = 0;
    EXPECT_FALSE(ReadRequest(exchange.server(), &body, &code, &version));
    // A refused request leaves nothing in the caller's body.
    EXPECT_EQ(body.numberCount + body.stringCount, 0u);
    Bytes answer = exchange.Finish();
    // The answer is the bare 4-byte status, with no reply header behind it.
    EXPECT_EQ(answer.size(), 4u);
    EXPECT_EQ(StatusOf(answer), c.status);
  }
}

TEST_F(Codec, HeadersAndBodiesCutShortByTheClient) {
  // Four bytes are sent where 64 are announced.
  Bytes half_body = Request(3, Bytes{0, 0, 0, 0}, 64);
  struct Case {
    const char* what;
    Bytes request;
    DWORD status;
  } cases[] = {
      {"header cut short", Bytes{0x76, 0x72, 0x6F}, BATCH_ERR_SHORT_HEADER},
      {"client gone after half the body", half_body, ERROR_BROKEN_PIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the client's end closed, the reader must give up on the missing bytes and not wait for
    // them.
    Exchange exchange(c.request, /*close_after_write=*/true);
    MessageBody body;
    InitBody(&body);
    DWORD code = 0;
    WORD version = 0;
    EXPECT_FALSE(ReadRequest(exchange.server(), &body, &code, &version));
    exchange.Finish();
  }
}

TEST_F(Codec, AGoodRequestIsReadAndItsReplyEchoesVersionAndCode) {
  MessageBody sent;
  InitBody(&sent);
  AddNumber(5, &sent);
  AddString("Queue1", &sent);
  BYTE* encoded = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(EncodeBody(sent, &encoded, &size));
  // The header and the encoding are copied into `request`, so both the buffer and the body can be
  // freed before the exchange starts.
  Bytes request = Header(qclient::kMessageMagic, 1, REQUEST_ENUM_JOBS, size);
  request.insert(request.end(), encoded, encoded + size);
  LocalFree(encoded);
  FreeBody(&sent);

  Exchange exchange(request);
  MessageBody body;
  InitBody(&body);
  DWORD code = 0;
  WORD version = 0;
  ASSERT_TRUE(ReadRequest(exchange.server(), &body, &code, &version));
  EXPECT_EQ(code, static_cast<DWORD>(REQUEST_ENUM_JOBS));
  EXPECT_EQ(version, 1);
  ASSERT_EQ(body.stringCount, 1u);
  EXPECT_STREQ(body.strings[0], "Queue1");
  // The status goes out ahead of the reply: the client finds it in bytes 0 to 3, the reply header
  // in 4 to 19 and the body after that.
  WriteStatus(exchange.server(), 0);
  // The body just read is sent back, so the reply must have the same encoded size as the request.
  ASSERT_TRUE(WriteReply(exchange.server(), code, body, version));
  FreeBody(&body);
  Bytes answer = exchange.Finish();
  ASSERT_EQ(answer.size(), 4u + 16u + size);
  EXPECT_EQ(StatusOf(answer), 0u);
  Bytes reply_header(answer.begin() + 4, answer.begin() + 20);
  EXPECT_EQ(reply_header, Header(qclient::kMessageMagic, 1, REQUEST_ENUM_JOBS, size));
}

TEST_F(Codec, ABodyAboveTheProtocolMaximumIsRefusedAndOneAtItIsRead) {
  RequestLimits limits;
  // The limit covers the body alone, without the 16 header bytes, and is inclusive: 4096 passes
  // and 4097 does not.
  limits.max_request_body = 4096;
  SetRequestLimits(limits);
  struct Case {
    const char* what;
    DWORD size;
    bool accepted;
  } cases[] = {
      {"at the maximum", 4096, true},
      {"one byte above", 4097, false},
      {"far above", 1u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body = BlobBody(c.size);
    Exchange exchange(Request(REQUEST_ECHO, body, c.size));
    MessageBody read;
    InitBody(&read);
    DWORD code = 0;
    WORD version = 0;
    EXPECT_EQ(ReadRequest(exchange.server(), &read, &code, &version), c.accepted ? TRUE : FALSE);
    if (c.accepted) {
      ASSERT_EQ(read.blobCount, 1u);
      EXPECT_EQ(read.blobs[0].length, c.size - 20);
      EXPECT_EQ(std::memcmp(read.blobs[0].data, body.data() + 20, c.size - 20), 0);
    }
    FreeBody(&read);
    // The client starts to read only when its write has ended, so even after the request of 1 MiB
    // the status must still reach it.
    Bytes answer = exchange.Finish();
    if (!c.accepted) {
      EXPECT_EQ(answer.size(), 4u);
      EXPECT_EQ(StatusOf(answer), BATCH_ERR_BAD_BODY);
    }
  }
}

TEST_F(Codec, AnAnnouncedBodyCostsOnlyTheBytesThatArrive) {
  RequestLimits limits;
  // With the maximum out of the way, the 3 GiB announced pass the limit. Otherwise the request
  // would be refused by its length and the test would show nothing about memory.
  limits.max_request_body = 0xFFFFFFFF;
  SetRequestLimits(limits);
  // Taken before the exchange, so that the growth includes what the reader reserves. As a peak, it
  // also catches a buffer that is already freed again.
  unsigned long long before = PeakVirtualBytes();
  ASSERT_GT(before, 0u);
  // Three gigabytes announced, a few hundred bytes sent, and the client gone.
  Bytes request = Request(REQUEST_ECHO, BlobBody(300), 3u << 30);
  Exchange exchange(request, /*close_after_write=*/true);
  MessageBody body;
  InitBody(&body);
  DWORD code = 0;
  WORD version = 0;
  EXPECT_FALSE(ReadRequest(exchange.server(), &body, &code, &version));
  exchange.Finish();
  // A reader that reserved the announced size at once would add 3 GiB. The bound of 1 GiB leaves
  // ample room for the client thread's stack and other small growth.
  EXPECT_LT(PeakVirtualBytes() - before, 1ull << 30);
}

TEST_F(Codec, AReplyIsWrittenAsItsExactEncodingWhateverItsSize) {
  // Pieces smaller and larger than what the writer gathers before it writes, and null entries.
  std::vector<BYTE> large(200 * 1024 + 3, 0xA5), small(70, 0x11);
  std::string long_text(100 * 1024, 'q');
  MessageBody reply;
  InitBody(&reply);
  // 5000 numbers make a section of 20,000 bytes out of very small pieces, in contrast to the
  // single blob of over 200 KiB below.
  for (DWORD n = 0; n < 5000; ++n) AddNumber(n * 3, &reply);
  AddString("Queue1", &reply);
  AddString(nullptr, &reply);
  AddString(long_text.c_str(), &reply);
  AddString2("PATH=/bin", &reply);
  AddBlob(small.data(), static_cast<DWORD>(small.size()), &reply);
  AddBlob(nullptr, 0, &reply);
  AddBlob(large.data(), static_cast<DWORD>(large.size()), &reply);
  BYTE* encoded = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(EncodeBody(reply, &encoded, &size));
  // EncodeBody builds the whole body in one buffer and so serves as the measure for the writer,
  // null entries included.
  Bytes expected = Header(qclient::kMessageMagic, 1, REQUEST_GET_QUEUE, size);
  expected.insert(expected.end(), encoded, encoded + size);
  LocalFree(encoded);

  // The request is there just to give the client something to send; it is never read. No status is
  // written either, so the answer is the reply alone.
  Exchange exchange(Header(qclient::kMessageMagic, 0, 0, 0));
  EXPECT_TRUE(WriteReply(exchange.server(), REQUEST_GET_QUEUE, reply, 1));
  FreeBody(&reply);
  EXPECT_EQ(exchange.Finish(), expected);

  // A body that cannot be encoded writes nothing.
  MessageBody broken;
  InitBody(&broken);
  // Announces a string although none was added.
  broken.stringCount = 1;
  Exchange refused(Header(qclient::kMessageMagic, 0, 0, 0));
  EXPECT_FALSE(WriteReply(refused.server(), REQUEST_GET_QUEUE, broken, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Not even a header may arrive: once one is sent, the client would wait for a body that cannot
  // follow.
  EXPECT_TRUE(refused.Finish().empty());
}

}  // namespace
