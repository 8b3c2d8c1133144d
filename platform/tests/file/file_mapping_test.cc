/*
 * Exercises file mappings from creation to unmapping, over real files and over plain memory. A
 * test writes a file through a stream, opens it with the access it wants to examine, makes a
 * mapping from that handle and a view from the mapping. Each step limits the next: the file's
 * access bounds the protection of the mapping, which in turn bounds the access of a view. Refused
 * mappings and views come back as null, with the reason in the last error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "testing/test_instance.h"

namespace {

class MappingTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, so the contents are in the file
  // before it is opened. The caller owns the returned handle.
  HANDLE Open(const std::string& contents, DWORD access) {
    std::string path = instance_.root() + "/mapped";
    std::ofstream(path, std::ios::binary) << contents;
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  platform_test::TemporaryInstance instance_;
};

TEST_F(MappingTest, ReadOnlyViewOfAFileOutlivesItsHandles) {
  HANDLE file = Open("script text", GENERIC_READ);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // From here on the view alone must keep the pages readable, until UnmapViewOfFile.
  CloseHandle(mapping);
  CloseHandle(file);
  // The length is given because the test can't count on a NUL behind the mapped text.
  EXPECT_EQ(std::string(view, 11), "script text");
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(MappingTest, AnEmptyFileCannotBeMapped) {
  HANDLE file = Open("", GENERIC_READ);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A maximum size of 0 means the current size of the file, which is 0 here too, so there would be
  // nothing to map.
  EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
  CloseHandle(file);
}

TEST_F(MappingTest, AccessAndAlignmentAreChecked) {
  HANDLE reader = Open("0123456789", GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileMappingA(reader, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileMappingA(reader, nullptr, PAGE_READONLY, 0, 0, "named"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  HANDLE mapping = CreateFileMappingA(reader, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Offsets must be multiples of the 64 KiB allocation granularity. 4096 is a whole page and still
  // refused.
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
  EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0), nullptr);  // not a mapping
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(mapping);
  CloseHandle(reader);
}

TEST_F(MappingTest, WritableViewsReachTheFileAndGrowIt) {
  HANDLE file = Open("abc", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The file holds 3 bytes and the mapping asks for 8, so the file grows as soon as the mapping is
  // made, before any view exists.
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 8, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetFileSize(file, nullptr), 8u);
  char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 8));
  ASSERT_NE(view, nullptr);
  std::memcpy(view + 3, "defgh", 5);
  char buffer[8];
  DWORD count = 0;
  // Nothing was unmapped or flushed yet: the read through the file handle must already see the
  // bytes stored through the view.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "abcdefgh");
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(mapping);
  CloseHandle(file);

  // INVALID_HANDLE_VALUE in place of a file asks for shared memory. There is no file to take a
  // size from, so the 100 bytes must be given; index 99 below is the last of them.
  HANDLE memory =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr);
  ASSERT_NE(memory, nullptr);
  char* first = static_cast<char*>(MapViewOfFile(memory, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  char* second = static_cast<char*>(MapViewOfFile(memory, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(first && second);
  first[99] = 'z';
  EXPECT_EQ(second[99], 'z');  // two views of one mapping share their pages
  UnmapViewOfFile(first);
  UnmapViewOfFile(second);
  CloseHandle(memory);
}

}  // namespace
