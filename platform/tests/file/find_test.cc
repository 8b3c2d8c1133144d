/*
 * Checks FindFirstFileA, FindNextFileA and FindClose against a small folder that is made afresh
 * for each test. SetUp fills the instance root with seven five-byte files and one folder. The
 * wildcard test runs its patterns through Find and compares whole lists, so the order of the names
 * counts as much as the matching. The second test makes the calls itself to look at error codes,
 * attributes, size and write time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "testing/test_instance.h"

namespace {

class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"JOB2.TMP", "JOBX", "job3.tmp", "a.txt", "ab.txt", "abc", ".hidden"})
      std::ofstream(instance_.root() + "/" + file) << "12345";
    ::mkdir((instance_.root() + "/JOB1F.TMP").c_str(), 0755);
  }

  // Names found for a pattern in the instance root, in the order FindNextFileA gives them.
  std::vector<std::string> Find(const std::string& pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((instance_.root() + "\\" + pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do names.push_back(data.cFileName);
    while (FindNextFileA(find, &data));
    // Checked before FindClose, which may set an error of its own; any other code means the
    // listing broke off early.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return names;
  }

  platform_test::TemporaryInstance instance_;
};

using Names = std::vector<std::string>;

TEST_F(FindTest, WildcardsMatchAsWin32Does) {
  const Names all = {".",   "..",        ".hidden",  "a.txt",    "ab.txt",
                     "abc", "JOB1F.TMP", "JOB2.TMP", "job3.tmp", "JOBX"};
  // Case is ignored both ways, and *.* also takes names without a dot, such as abc and JOBX.
  // job?.tmp leaves out JOB1F.TMP because one '?' cannot cover "1F".
  struct Case {
    const char* pattern;
    Names expected;
  } cases[] = {
      {"*", all},
      {"*.*", all},
      {"JOB*.*", {"JOB1F.TMP", "JOB2.TMP", "job3.tmp", "JOBX"}},
      {"job?.tmp", {"JOB2.TMP", "job3.tmp"}},
      {"*.TXT", {"a.txt", "ab.txt"}},
      {"a?.txt", {"a.txt", "ab.txt"}},  // a final '?' before the dot may match nothing
      {"ab?", {"abc"}},
      {"JOB2.TMP", {"JOB2.TMP"}},
      {"*X", {"JOBX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Find(c.pattern), c.expected);
  }
}

TEST_F(FindTest, FailuresAndEntryData) {
  WIN32_FIND_DATAA data;
  EXPECT_EQ(FindFirstFileA((instance_.root() + "/nothing*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileA((instance_.root() + "/nodir/*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  HANDLE find = FindFirstFileA((instance_.root() + "/JOB*.*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "JOB1F.TMP");
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(FindNextFileA(find, &data));
  EXPECT_STREQ(data.cFileName, "JOB2.TMP");
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  // The high half counts steps of 2^32 x 100 ns, about 429 seconds, from 1601, so a present-day
  // time cannot leave it zero.
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  // Entries may be deleted while the listing goes on.
  EXPECT_TRUE(DeleteFileA((instance_.root() + "/job3.tmp").c_str()));
  // The file is gone by now, but the listing must still give its name.
  ASSERT_TRUE(FindNextFileA(find, &data));
  EXPECT_STREQ(data.cFileName, "job3.tmp");
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
