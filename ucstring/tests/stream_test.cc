// The stream form of GUserText over the platform's memory stream, and its failures.
#include "platform/stream.h"

#include <vector>

#include "platform/error.h"
#include "test_support.h"

namespace {

// Checks the stream form of GUserText, a four-byte count followed by that many UTF-16 units, both
// little-endian. Texts are written to a memory stream and compared byte by byte, or read back from
// a stream after a rewind or from bytes made up for the case. Faults set on the stream show what
// each side does when it is cut off: reading leaves an empty text, and writing returns the
// stream's error.
class StreamTest : public TextTest {};

// Takes ints so that a list can mix numbers with character literals; each is cut to one byte.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
  std::vector<BYTE> bytes;
  for (int v : values) bytes.push_back(static_cast<BYTE>(v));
  return bytes;
}

TEST_F(StreamTest, WritesCountAndLittleEndianUnits) {
  platform::MemoryStream stream;
  GUserText text(u"A\u3042");
  EXPECT_EQ(S_OK, text.WriteToStream(&stream));
  // The count 2 fills four bytes, then U+0041 gives 41 00 and U+3042 gives 42 30.
  EXPECT_EQ(Bytes({2, 0, 0, 0, 0x41, 0, 0x42, 0x30}), stream.Data());

  platform::MemoryStream empty_stream;
  EXPECT_EQ(S_OK, GUserText().WriteToStream(&empty_stream));
  EXPECT_EQ(Bytes({0, 0, 0, 0}), empty_stream.Data());
}

TEST_F(StreamTest, ReadsWhatWasWritten) {
  // The character beyond U+FFFF takes two units, so the first text is written with a count of 11
  // for its 10 characters.
  for (const std::u16string& units : {std::u16string(u"job text \U0001F600"), std::u16string()}) {
    SCOPED_TRACE(testing::PrintToString(units));
    platform::MemoryStream stream;
    ASSERT_EQ(S_OK, GUserText(units.c_str()).WriteToStream(&stream));
    stream.Rewind();
    GUserText read(u"old contents");
    // Makes the narrow form of the old contents, so that a reading which failed to drop it would
    // be noticed in the last comparison.
    const char* narrow = read;
    EXPECT_NE(nullptr, narrow);
    EXPECT_EQ(S_OK, read.ReadFromStream(&stream));
    EXPECT_EQ(units, Units(read));
    EXPECT_EQ(Units(GUserText(units.c_str())), Units(read));
    EXPECT_STREQ(static_cast<const char*>(GUserText(units.c_str())),
                 static_cast<const char*>(read));
  }
}

TEST_F(StreamTest, ReadingGrowsOnlyWhenTheCountNeedsIt) {
  platform::MemoryStream stream(Bytes({1, 0, 0, 0, 'x', 0}));
  GUserText text(u"", 10);
  ASSERT_EQ(S_OK, text.ReadFromStream(&stream));
  EXPECT_EQ(u"x", Units(text));
  // One unit fits in the room of 10, which is kept: unlike assignment, reading does not cut the
  // capacity to the length.
  EXPECT_EQ(10, text.GetCapacity());
}

TEST_F(StreamTest, FailedOrShortReadsLeaveTheTextEmpty) {
  struct Case {
    const char* name;
    std::vector<BYTE> data;
    int failAfter;  // -1: no fault
    HRESULT expected;
  };
  // failAfter counts the bytes delivered before the fault: 2 falls inside the count, 6 after the
  // count and one unit. The large count is 0x40000000 units, or 0x80000000 bytes; it gives an
  // error of its own, where a mere lack of data would give S_FALSE.
  const Case cases[] = {
      {"count read fails", Bytes({3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}), 2, STG_E_READFAULT},
      {"units read fails", Bytes({3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}), 6, STG_E_READFAULT},
      {"stream ends in the count", Bytes({3, 0}), -1, S_FALSE},
      {"stream ends in the units", Bytes({3, 0, 0, 0, 'a', 0}), -1, S_FALSE},
      {"count too large", Bytes({0, 0, 0, 0x40, 'a', 0}), -1,
       HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryStream stream(c.data);
    if (c.failAfter >= 0) stream.FailReadsAfter(static_cast<ULONG>(c.failAfter));
    GUserText text(u"before");
    EXPECT_EQ(c.expected, text.ReadFromStream(&stream));
    // The old contents do not survive a failed read, whichever part it fails in.
    EXPECT_EQ(0, text.GetLength());
    EXPECT_EQ(0, text.GetUnicodeBuffer()[0]);
  }
}

TEST_F(StreamTest, UnitsAfterANulAreDropped) {
  platform::MemoryStream stream(Bytes({3, 0, 0, 0, 'a', 0, 0, 0, 'c', 0}));
  GUserText text;
  // The read succeeds although the count says 3; the length ends at the first NUL, so it agrees
  // with what a NUL-ended reading of the buffer gives.
  ASSERT_EQ(S_OK, text.ReadFromStream(&stream));
  EXPECT_EQ(u"a", Units(text));
}

TEST_F(StreamTest, WriteFailuresAreReturned) {
  platform::MemoryStream at_once;
  at_once.FailWritesAfter(0, STG_E_WRITEFAULT);
  EXPECT_EQ(STG_E_WRITEFAULT, GUserText(u"abc").WriteToStream(&at_once));
  EXPECT_TRUE(at_once.Data().empty());  // the units are not tried after a failed count

  platform::MemoryStream in_units;
  // With no error code given the stream reports STG_E_MEDIUMFULL. The limit of 6 lets the count
  // and one unit through, and they stay in the stream.
  in_units.FailWritesAfter(6);
  EXPECT_EQ(STG_E_MEDIUMFULL, GUserText(u"abc").WriteToStream(&in_units));
  EXPECT_EQ(6u, in_units.Data().size());
}

}  // namespace
