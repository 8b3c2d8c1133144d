// The request server of a running service: one request per connection over the real pipe, the
// statuses of faulty requests, dispatch, the server's stored descriptor, and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pipe_client.h"
#include "platform/eventlog.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "service_instance.h"

namespace {

using e2e::Bytes;
using e2e::Exchange;
using e2e::Header;
using e2e::PutDword;
using e2e::Request;
using e2e::StatusOf;

using e2e::RunningService;
using e2e::ServiceInstance;

// Builds a body with at least one entry in each of the four lists, a null string among them, so an
// echo exercises every kind. The encoded bytes are a separate copy, so the body can be freed
// before returning.
Bytes EchoBody() {
  MessageBody body;
  InitBody(&body);
  AddNumber(42, &body);
  AddString("Queue1", &body);
  AddString(nullptr, &body);
  AddString2("PATH=/bin", &body);
  const BYTE blob[] = {0, 1, 2, 3};
  AddBlob(blob, sizeof blob, &body);
  Bytes bytes = e2e::Encoded(body);
  FreeBody(&body);
  return bytes;
}

TEST_F(RunningService, EchoReturnsTheSameBodyWithTheRequestsVersion) {
  Bytes body = EchoBody();
  for (WORD version : {0, 1}) {
    SCOPED_TRACE(version);
    Bytes answer = Exchange(Request(REQUEST_ECHO, body, version));
    // A successful answer is a 4-byte status, a 16-byte header, then the reply body, hence the
    // slices at 4 and 20 below.
    ASSERT_EQ(answer.size(), 4 + 16 + body.size());
    EXPECT_EQ(StatusOf(answer), 0u);
    EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 20),
              Header(REQUEST_ECHO, static_cast<DWORD>(body.size()), version));
    EXPECT_EQ(Bytes(answer.begin() + 20, answer.end()), body);
  }
}

TEST_F(RunningService, CodesWithoutAHandlerAnswerNotSupportedAndNoReply) {
  // Sixteen zero bytes are a well-formed body: four DWORD counts, all 0. A refusal therefore comes
  // from the request code or its handler, not from decoding.
  Bytes empty(16, 0);
  // 33 is the highest code the server recognises; the next test sends 34 and gets
  // BATCH_ERR_BAD_CODE instead.
  for (DWORD code = 1; code <= 33; ++code) {
    SCOPED_TRACE(code);
    Bytes answer = Exchange(Request(code, empty));
    EXPECT_EQ(answer.size(), 4u);
    // The job, administration and submission requests, the reason of a job and the file transfer
    // have handlers, which refuse an empty body.
    const bool handled =
        code <= REQUEST_SET_SERVER || code == REQUEST_JOB_REASON || code == REQUEST_FILE_TRANSFER;
    EXPECT_EQ(StatusOf(answer), handled ? BATCH_ERR_BAD_REQUEST : BATCH_ERR_NOT_SUPPORTED);
  }
}

TEST_F(RunningService, FaultyRequestsGetTheStatusThatNamesTheFault) {
  // The magic's four bytes stand highest first. The zeros after them fill the header to its full
  // 16 bytes, so the magic is what gets refused, not a short read.
  Bytes big_endian{0x43, 0x6F, 0x72, 0x76, 0, 0, 0, 0};
  PutDword(big_endian, 0), PutDword(big_endian, 0);
  Bytes wrapping, no_nul, extra_byte;
  // 0x40000000 numbers of 4 bytes each make 2^32 bytes, which wraps to 0 in 32 bits, so a length
  // check done in a DWORD would let this count through.
  PutDword(wrapping, 0x40000000), PutDword(wrapping, 0);
  // No numbers, one string, then its single character as the body's last byte, with no terminator
  // before the end.
  PutDword(no_nul, 0), PutDword(no_nul, 1), no_nul.push_back('q');
  // Three empty lists, then one blob of length 2. Of the three 9s that follow, two are the blob
  // and the third is left over.
  for (DWORD v : {0u, 0u, 0u, 1u, 2u}) PutDword(extra_byte, v);
  extra_byte.insert(extra_byte.end(), {9, 9, 9});
  struct Case {
    const char* what;
    Bytes request;
    DWORD status;
  } cases[] = {
      {"magic written big-endian", big_endian, BATCH_ERR_BAD_MAGIC},
      {"version 2", Header(REQUEST_ECHO, 0, 2), BATCH_ERR_BAD_REQUEST},
      {"code 34", Header(34, 0), BATCH_ERR_BAD_CODE},
      {"number count 0x40000000", Request(REQUEST_ECHO, wrapping), BATCH_ERR_BAD_BODY},
      {"string without its NUL", Request(REQUEST_ECHO, no_nul), BATCH_ERR_BAD_BODY},
      {"a byte after the blobs", Request(REQUEST_ECHO, extra_byte), BATCH_ERR_BAD_BODY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes answer = Exchange(c.request);
    EXPECT_EQ(answer.size(), 4u);
    EXPECT_EQ(StatusOf(answer), c.status);
  }
  // A client that goes away after half its body leaves the service serving the next one.
  {
    HANDLE pipe = CreateFileA(qclient::kBatchPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // The header promises 40 body bytes but only 20 follow, so the handle closes while the server
    // still expects the rest.
    Bytes half = Header(REQUEST_ECHO, 40);
    half.resize(half.size() + 20, 0);
    DWORD written;
    WriteAll(pipe, half.data(), static_cast<DWORD>(half.size()), &written);
    CloseHandle(pipe);
  }
  EXPECT_EQ(StatusOf(Exchange(Request(REQUEST_ECHO, EchoBody()))), 0u);
}

TEST_F(RunningService, TheServerDescriptorIsStoredWithTheAdministratorsAce) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, e2e::kServerKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD size = 0, type = 0;
  // The first query passes no buffer and only learns the type and size; the second fills a buffer
  // of exactly that size.
  ASSERT_EQ(RegQueryValueExA(key, "pSD", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  std::vector<BYTE> stored(size);
  ASSERT_EQ(RegQueryValueExA(key, "pSD", nullptr, &type, stored.data(), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  PSECURITY_DESCRIPTOR sd = stored.data();
  ASSERT_TRUE(IsValidSecurityDescriptor(sd));
  // Equal lengths mean the value holds the whole descriptor with no stray bytes after it.
  EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // A missing DACL and a null one both grant everyone full access, so each is ruled out before the
  // entries are read.
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  ASSERT_EQ(info.AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, 0xAu);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &administrators));
  // SidStart is the first DWORD of a SID stored inside the ACE itself, so its address serves as
  // the SID pointer.
  EXPECT_TRUE(EqualSid(&allowed->SidStart, administrators));
  FreeSid(administrators);
}

TEST_F(RunningService, ManyClientsAtOnceAreEveryOneServed) {
  Bytes request = Request(REQUEST_ECHO, EchoBody());
  // Shared by all client threads, hence atomic. A failed exchange just leaves the total below 8 *
  // 50 = 400.
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (StatusOf(Exchange(request)) == 0) ++served;
    });
  }
  // Joining comes first: the threads hold references to request and served, and the total is final
  // only once they have ended.
  for (auto& client : clients) client.join();
  EXPECT_EQ(served.load(), 400);
}

// The raw data of every event record with identifier `id`, oldest first.
std::vector<Bytes> EventData(DWORD id) {
  std::vector<Bytes> found;
  HANDLE log = OpenEventLogA(nullptr, "Application");
  // An unopenable log gives an empty list, which the caller's size assertions turn into a failure.
  if (!log) return found;
  Bytes buffer(1 << 16);
  DWORD read = 0, needed = 0;
  // Each read fills the buffer with as many whole records as fit; the loop ends when a read fails,
  // as it does at the end of the log.
  while (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD offset = 0; offset < read;) {
      auto* record = reinterpret_cast<EVENTLOGRECORD*>(buffer.data() + offset);
      const BYTE* data = reinterpret_cast<const BYTE*>(record) + record->DataOffset;
      if (record->EventID == id) found.emplace_back(data, data + record->DataLength);
      // Records vary in size, and Length spans the whole record, so adding it lands on the next
      // one.
      offset += record->Length;
    }
  }
  CloseEventLog(log);
  return found;
}

DWORD DwordAt(const Bytes& data, size_t offset) {
  DWORD value = 0;
  // Lowest byte first: 01 02 00 00 gives 0x201. The caller must make sure four bytes exist at the
  // offset.
  for (int i = 0; i < 4; ++i) value |= static_cast<DWORD>(data[offset + i]) << (8 * i);
  return value;
}

ULONGLONG AddressAt(const Bytes& data, size_t offset) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return DwordAt(data, offset) | static_cast<ULONGLONG>(DwordAt(data, offset + 4)) << 32;
}

TEST_F(ServiceInstance, BodyEventsCarryTheFourCountsThenTheFourAddresses) {
  // Set before the service starts, which is why this test uses the fixture that leaves starting to
  // the test.
  SetServerDword("debug", 0x20);
  StartAndWaitForPipe();
  ASSERT_EQ(StatusOf(Exchange(Request(REQUEST_ECHO, EchoBody()))), 0u);
  // The events are written before the service closes the connection.
  std::vector<Bytes> requests = EventData(0x4000003D), replies = EventData(0x4000003F);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& request = requests[0];
  // Four 4-byte counts and four 8-byte addresses: 16 + 32 = 48.
  ASSERT_EQ(request.size(), 48u);
  const DWORD counts[] = {1, 2, 1, 1};  // numbers, strings, second strings, blobs of EchoBody
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(DwordAt(request, 4 * i), counts[i]);
    // Addresses begin after the counts, at 16, 24, 32 and 40; none may be null because every list
    // has an entry.
    EXPECT_NE(AddressAt(request, 16 + 8 * i), 0u);
  }
  // An echo's reply is the request's own body: the same counts at the same addresses.
  EXPECT_EQ(replies[0], request);
}

}  // namespace
