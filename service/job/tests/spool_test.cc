// Spool directories: a spool key's directory is found again (and made again when it has gone),
// the start-up sweep deletes only directories no spool key names, and a directory tree goes
// completely.
#include "job/spool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "job_test_support.h"

namespace {

using job_test::Exists;
using job_test::JobFixture;

class Spool : public JobFixture {
 protected:
  std::string Root() { return server_.spool_root(); }
};

TEST_F(Spool, ASpoolKeyNamesTheDirectoryThatIsFoundAgain) {
  std::string first, again;
  ASSERT_TRUE(job::CreateSpoolDirectory("1.host", &first));
  ASSERT_EQ(first.back(), '\\');
  EXPECT_TRUE(Exists(first));
  EXPECT_EQ(first.rfind(Root() + "\\JOB", 0), 0u) << first;
  EXPECT_NE(first.find(".TMP\\"), std::string::npos);
  ASSERT_TRUE(job::CreateSpoolDirectory("1.host", &again));
  EXPECT_EQ(again, first);
  // The directory has gone: it is made again under the same name.
  RemoveDirectoryA(first.substr(0, first.size() - 1).c_str());
  ASSERT_TRUE(job::CreateSpoolDirectory("1.HOST", &again));
  EXPECT_EQ(again, first);
  EXPECT_TRUE(Exists(first));
  std::string other;
  ASSERT_TRUE(job::CreateSpoolDirectory("2.host", &other));
  EXPECT_NE(other, first);
  job::DeleteSpoolKey("1.host");
  EXPECT_FALSE(queue_test::KeyExists(std::string(job::kSpoolKey) + "\\1.host"));
}

TEST_F(Spool, TheSweepDeletesOnlyDirectoriesNoSpoolKeyNames) {
  server_.debug_.store(kDebugAll);
  std::string owned;
  ASSERT_TRUE(job::CreateSpoolDirectory("3.host", &owned));
  // The spool key names its directory in other letter case.
  HKEY key = queue_test::CreateKey(std::string(job::kSpoolKey) + "\\3.host");
  std::string name = owned.substr(Root().size() + 1);
  name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  regval::WriteString(key, "DirName", name.c_str());
  RegCloseKey(key);
  const std::string stray = Root() + "\\JOB1F.TMP";
  ASSERT_TRUE(CreateDirectoryA(stray.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((stray + "\\sub").c_str(), nullptr));
  ASSERT_TRUE(job_test::WriteTextFile(stray + "\\sub\\out.txt", "x"));
  ASSERT_TRUE(job_test::WriteTextFile(stray + "\\top.txt", "y"));
  const std::string file = Root() + "\\JOB2.TMP";
  ASSERT_TRUE(job_test::WriteTextFile(file, "z"));

  job::CleanSpoolRoot(Root());
  EXPECT_FALSE(Exists(stray));
  EXPECT_TRUE(Exists(owned));
  EXPECT_TRUE(Exists(file));
  int reported = 0;
  for (const auto& record : host_test::ReadEvents()) {
    if (record.id != kEventSpoolDirectoryDeleted) continue;
    ++reported;
    EXPECT_EQ(record.strings.at(0), stray + "\\");
  }
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(job::IsSpoolDirectoryOwned(name.c_str()));
  EXPECT_FALSE(job::IsSpoolDirectoryOwned("JOB1F.TMP"));
}

// The POSIX permission bits of a Win32 path of this instance.
unsigned Mode(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  while (!path.empty() && path.back() == '/') path.pop_back();
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777;
}

TEST_F(Spool, OtherAccountsMayOnlyPassThroughTheRootAndNeverIntoAJobsDirectory) {
  const std::string root = Root() + "2";
  ASSERT_TRUE(job::CreateSpoolRoot(root));
  EXPECT_EQ(Mode(root), 0711u);
  EXPECT_TRUE(job::CreateSpoolRoot(root));  // there already
  std::string directory;
  ASSERT_TRUE(job::CreateSpoolDirectory("4.host", &directory));
  EXPECT_EQ(Mode(directory), 0700u);
}

}  // namespace
