/*
 * Exercises the Windows memory calls through their results, the last error and the bytes of the
 * blocks themselves. The Local tests set the rules for size, zero filling, resizing and refusal,
 * and the Global test repeats the basic ones. The Virtual tests follow pages through reserve,
 * commit, decommit and release, and the last test checks the C heap while blocks are in use.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/error.h"

namespace {

bool AllZero(const void* p, size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}

TEST(LocalMemory, AllocSizeAndFree) {
  HLOCAL zeroed = LocalAlloc(LPTR, 100);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(AllZero(zeroed, 100));
  EXPECT_EQ(LocalSize(zeroed), 100u);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  // A block of size 0 still has an address, so a null result keeps its meaning of failure.
  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(LocalSize(empty), 0u);
  EXPECT_EQ(LocalFree(empty), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(LocalMemory, ReAllocGrowsOnlyWhenAllowedToMove) {
  HLOCAL block = LocalAlloc(LMEM_FIXED, 16);
  std::memset(block, 0xAB, 16);
  SetLastError(0);
  // Without LMEM_MOVEABLE the block has to grow where it stands, and going from 16 to 4096 bytes
  // is refused. The caller still owns the old block.
  EXPECT_EQ(LocalReAlloc(block, 4096, LMEM_ZEROINIT), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(LocalSize(block), 16u);  // left as it was
  HLOCAL grown = LocalReAlloc(block, 4096, LMEM_MOVEABLE | LMEM_ZEROINIT);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(LocalSize(grown), 4096u);
  // Byte 15 is the last of the old 16 and must be carried over; the 4080 bytes from offset 16 are
  // new and must be zero.
  EXPECT_EQ(static_cast<unsigned char*>(grown)[15], 0xAB);
  EXPECT_TRUE(AllZero(static_cast<char*>(grown) + 16, 4096 - 16));
  HLOCAL shrunk = LocalReAlloc(grown, 8, 0);
  EXPECT_EQ(shrunk, grown);
  EXPECT_EQ(LocalSize(shrunk), 8u);
  LocalFree(shrunk);
}

TEST(LocalMemory, ForeignPointersAreRefused) {
  alignas(16) unsigned char not_ours[64] = {};
  void* inside = not_ours + 32;
  SetLastError(0);
  // LocalFree gives null on success and the pointer it was handed on failure.
  EXPECT_EQ(LocalFree(inside), inside);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(LocalSize(inside), 0u);
}

TEST(GlobalMemory, SharesTheLocalRules) {
  HGLOBAL block = GlobalAlloc(GPTR, 32);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllZero(block, 32));
  EXPECT_EQ(GlobalSize(block), 32u);
  EXPECT_EQ(GlobalLock(block), block);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(VirtualMemory, PagesAreZeroFilledAndReleased) {
  char* pages =
      static_cast<char*>(VirtualAlloc(nullptr, 10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  EXPECT_TRUE(AllZero(pages, 10000));
  pages[9999] = 1;
  EXPECT_FALSE(VirtualFree(pages, 100, MEM_RELEASE));  // release takes size 0
  EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(pages, 0, MEM_RELEASE));
}

TEST(VirtualMemory, ReserveThenCommitThenDecommit) {
  char* region = static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(region, nullptr);
  ASSERT_EQ(VirtualAlloc(region + 4096, 4096, MEM_COMMIT, PAGE_READWRITE), region + 4096);
  region[4096] = 7;
  ASSERT_TRUE(VirtualFree(region + 4096, 4096, MEM_DECOMMIT));
  // Committing the page a second time must bring back zeros, not the 7 written before the
  // decommit.
  ASSERT_EQ(VirtualAlloc(region + 4096, 4096, MEM_COMMIT, PAGE_READWRITE), region + 4096);
  EXPECT_EQ(region[4096], 0);
  // Offset 65536 is the first byte past the reservation, so there is nothing there to commit.
  EXPECT_EQ(VirtualAlloc(region + 65536, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
}

}  // namespace

#include "platform/heap.h"

TEST(Heap, CheckReportsAHealthyHeap) {
  void* blocks[16];
  for (void*& block : blocks) block = std::malloc(100);
  EXPECT_EQ(_heapchk(), _HEAPOK);
  for (void* block : blocks) std::free(block);
}
