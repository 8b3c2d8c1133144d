/*
 * Tests the body format that requests and replies share: four sections in the order numbers,
 * strings, second strings and blobs, each led by a 32-bit count. Expected bytes are put together
 * by hand with Put and PutText and compared with the encoder's output, so a mistake made alike in
 * encoder and decoder would still show. The later tests give the encoder inconsistent bodies and
 * the decoder shortened or malformed ones.
 */
#include "qclient/message_body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace {

using Bytes = std::vector<BYTE>;

// Appends a number lowest byte first, as the format has it: 7 becomes 07 00 00 00.
void Put(Bytes& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}
// The + 1 copies the closing NUL, which is what ends a string on the wire.
void PutText(Bytes& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text) + 1);
}

using Body = ScopedBody;

// Copies the encoded bytes before freeing the buffer, so that tests can hold them without owning
// it.
Bytes Encode(const MessageBody& body) {
  BYTE* buffer = nullptr;
  DWORD size = 0;
  EXPECT_TRUE(EncodeBody(body, &buffer, &size));
  Bytes bytes(buffer, buffer + size);
  LocalFree(buffer);
  return bytes;
}

TEST(MessageBody, RoundTripsEverySection) {
  Body body;
  EXPECT_EQ(AddNumber(7, &body), 1u);
  EXPECT_EQ(AddNumber(0xFFFFFFFF, &body), 2u);
  // AddStringSized returns the bytes the string takes with its NUL, 5 + 1 here, where the other
  // calls return the new entry count. A null string gives 0 and yet is appended, as the count of 2
  // below shows.
  EXPECT_EQ(AddStringSized("queue", &body), 6u);
  EXPECT_EQ(AddStringSized(nullptr, &body), 0u);
  EXPECT_EQ(AddString2("PATH=/bin", &body), 1u);
  const BYTE blob[] = {1, 0, 2};
  EXPECT_EQ(AddBlob(blob, 3, &body), 1u);
  EXPECT_EQ(AddBlob(nullptr, 0, &body), 2u);
  EXPECT_EQ(AddBlob(nullptr, 5, &body), 0u);  // refused, nothing appended
  EXPECT_EQ(body.blobCount, 2u);

  Bytes expected;
  Put(expected, 2), Put(expected, 7), Put(expected, 0xFFFFFFFF);
  Put(expected, 2), PutText(expected, "queue"),
      PutText(expected, "");  // a null entry is one NUL byte
  Put(expected, 1), PutText(expected, "PATH=/bin");
  Put(expected, 2), Put(expected, 3), expected.insert(expected.end(), blob, blob + 3),
      Put(expected, 0);
  Bytes encoded = Encode(body);
  EXPECT_EQ(encoded, expected);

  Body decoded;
  ASSERT_TRUE(DecodeBody(encoded.data(), static_cast<DWORD>(encoded.size()), &decoded));
  ASSERT_EQ(decoded.numberCount, 2u);
  EXPECT_EQ(decoded.numbers[1], 0xFFFFFFFFu);
  ASSERT_EQ(decoded.stringCount, 2u);
  EXPECT_STREQ(decoded.strings[0], "queue");
  EXPECT_STREQ(decoded.strings[1], "");
  EXPECT_STREQ(decoded.strings2[0], "PATH=/bin");
  ASSERT_EQ(decoded.blobCount, 2u);
  EXPECT_EQ(decoded.blobs[0].length, 3u);
  EXPECT_EQ(std::memcmp(decoded.blobs[0].data, blob, 3), 0);
  EXPECT_EQ(decoded.blobs[1].length, 0u);
}

TEST(MessageBody, EmptyBodyEncodesAsFourZeroCounts) {
  Body body;
  Bytes encoded = Encode(body);
  // Four counts of 4 bytes each, all zero.
  EXPECT_EQ(encoded, Bytes(16, 0));
}

TEST(MessageBody, EncodeRefusesInconsistentBodies) {
  Body body;
  // A dummy non-null value that is never followed; it just has to look like a buffer already in
  // use.
  BYTE* buffer = reinterpret_cast<BYTE*>(1);
  DWORD size;
  EXPECT_FALSE(EncodeBody(body, &buffer, &size));  // out buffer already holds something
  buffer = nullptr;
  // A plain MessageBody and not a ScopedBody, because blobs will point at a variable on the stack
  // that must not be freed. InitBody runs again before the second case to clear the count set by
  // the first.
  MessageBody broken;
  InitBody(&broken);
  broken.numberCount = 1;
  EXPECT_FALSE(EncodeBody(broken, &buffer, &size));
  // Announces 4 bytes and has no data to back them.
  MessageBlob bad_blob{4, nullptr};
  InitBody(&broken);
  broken.blobCount = 1;
  broken.blobs = &bad_blob;
  EXPECT_FALSE(EncodeBody(broken, &buffer, &size));
  EXPECT_EQ(buffer, nullptr);
}

// A body may stop after any whole section, and the sections left out count as empty. The four
// bodies are 4, 8, 14 and 18 bytes long.
TEST(MessageBody, DecodeAcceptsBodiesEndingAfterAnyCompleteSection) {
  Bytes only_numbers, with_strings, with_strings2;
  Put(only_numbers, 1), Put(only_numbers, 42);
  with_strings = only_numbers, Put(with_strings, 1), PutText(with_strings, "a");
  with_strings2 = with_strings, Put(with_strings2, 0);
  Bytes empty;
  Put(empty, 0);
  for (const Bytes* bytes : {&empty, &only_numbers, &with_strings, &with_strings2}) {
    SCOPED_TRACE(bytes->size());
    Body body;
    EXPECT_TRUE(DecodeBody(bytes->data(), static_cast<DWORD>(bytes->size()), &body));
    EXPECT_EQ(body.blobCount, 0u);
  }
}

TEST(MessageBody, DecodeRejectsMalformedBodiesWithoutReadingPastThem) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than the numbers count", Bytes{0, 0}});
  {
    Bytes b;
    Put(b, 0x40000000);  // 4 * n would wrap a 32-bit position to 0
    Put(b, 0);
    cases.push_back({"number count that would wrap", b});
  }
  {
    Bytes b;
    // Announces two strings and supplies one, so the second would start at the very end.
    Put(b, 0), Put(b, 2), PutText(b, "one");
    cases.push_back({"strings count above the strings present", b});
  }
  {
    Bytes b;
    Put(b, 0), Put(b, 1);
    b.push_back('x'), b.push_back('y');  // no NUL before the end
    cases.push_back({"string without its NUL", b});
  }
  {
    Bytes b;
    Put(b, 0), Put(b, 0), Put(b, 0), Put(b, 1), Put(b, 2), b.push_back(9), b.push_back(9);
    b.push_back(0);  // one byte after the last blob
    cases.push_back({"byte after the blobs section", b});
  }
  {
    Bytes b;
    // The data would start at position 20, and 20 + 0xFFFFFFF0 wraps to 4 in 32 bits. The length
    // must therefore be compared with the bytes left, not added to the position.
    Put(b, 0), Put(b, 0), Put(b, 0), Put(b, 1), Put(b, 0xFFFFFFF0);
    cases.push_back({"blob longer than the body", b});
  }
  {
    Bytes b;
    // No bytes follow the count, so it must be refused without allocating by it or walking on.
    Put(b, 0), Put(b, 0xFFFFFFFF);
    cases.push_back({"huge strings count", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy lets the sanitizer catch any read past the end.
    std::unique_ptr<BYTE[]> exact(new BYTE[c.bytes.size()]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    Body body;
    EXPECT_FALSE(DecodeBody(exact.get(), static_cast<DWORD>(c.bytes.size()), &body));
  }
}

}  // namespace
