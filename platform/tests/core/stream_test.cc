// The memory-backed IStream: one position for reading and writing, S_FALSE at the end of the data,
// and the fault budgets.
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(MemoryStreamTest, WritesThenReadsFromThePosition) {
  platform::MemoryStream stream;
  ULONG moved = 99;
  EXPECT_EQ(S_OK, stream.Write("abcdef", 6, &moved));
  EXPECT_EQ(6u, moved);
  stream.Rewind();
  EXPECT_EQ(S_OK, stream.Write("XY", 2, nullptr));  // overwrites at the position
  char buffer[8] = {};
  EXPECT_EQ(S_OK, stream.Read(buffer, 3, &moved));
  EXPECT_EQ(3u, moved);
  EXPECT_EQ(0, std::memcmp(buffer, "cde", 3));
  EXPECT_EQ(S_FALSE, stream.Read(buffer, 5, &moved));  // one byte left
  EXPECT_EQ(1u, moved);
  EXPECT_EQ('f', buffer[0]);
  EXPECT_EQ(S_FALSE, stream.Read(buffer, 1, &moved));
  EXPECT_EQ(0u, moved);
  EXPECT_EQ(6u, stream.Data().size());
  EXPECT_EQ(STG_E_INVALIDPOINTER, stream.Read(nullptr, 1, &moved));
}

TEST(MemoryStreamTest, FaultBudgetsStopAtTheirByte) {
  platform::MemoryStream stream(std::vector<BYTE>{1, 2, 3, 4});
  stream.FailReadsAfter(3);
  BYTE buffer[4];
  ULONG moved = 0;
  EXPECT_EQ(S_OK, stream.Read(buffer, 2, &moved));
  EXPECT_EQ(STG_E_READFAULT, stream.Read(buffer, 2, &moved));
  EXPECT_EQ(1u, moved);
  EXPECT_EQ(3, buffer[0]);
  EXPECT_EQ(STG_E_READFAULT, stream.Read(buffer, 1, &moved));

  platform::MemoryStream out;
  out.FailWritesAfter(0, STG_E_WRITEFAULT);
  EXPECT_EQ(STG_E_WRITEFAULT, out.Write("a", 1, &moved));
  EXPECT_EQ(0u, moved);
  EXPECT_TRUE(out.Data().empty());
}

}  // namespace
