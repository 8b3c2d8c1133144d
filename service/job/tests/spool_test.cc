// Spool directories: a spool key's directory is found again (and made again when it has gone),
// the start-up sweep deletes only directories no spool key names, and a directory tree goes
// completely.
#include "job/spool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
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

// The POSIX form of a Win32 path of this instance.
std::string PosixPath(const std::string& path) {
  std::string posix;
  platform::ToPosixPath(path.c_str(), &posix);
  return posix;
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

// The pool of ready directories beside the root, started as at start-up and stopped at the end.
class SpoolPool : public Spool {
 protected:
  void TearDown() override {
    job::StopSpoolPool();
    Spool::TearDown();
  }
  std::string Folder() { return Root() + ".pool"; }

  // The names in `directory` (a Win32 path), "." and ".." left out.
  static std::set<std::string> Names(const std::string& directory) {
    std::set<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = found.cFileName;
      if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
  }

  // The entries of the pool folder and of its subfolders.
  size_t PoolEntries() {
    size_t count = 0;
    for (const std::string& name : Names(Folder()))
      count += 1 + Names(Folder() + "\\" + name).size();
    return count;
  }

  // Waits (with a generous bound) until the pool holds `count` ready entries beyond its folders.
  bool WaitForReady(size_t count) {
    const size_t folders = Names(Folder()).size();
    for (int i = 0; i < 6000; ++i) {
      if (PoolEntries() >= folders + count) return true;
      Sleep(10);
    }
    return false;
  }
};

TEST_F(SpoolPool, WhatThePoolFolderHeldAtTheStartIsDeletedAndNeverHandedOut) {
  // A folder left by an earlier run, with a directory holding another job's file.
  ASSERT_TRUE(CreateDirectoryA(Folder().c_str(), nullptr));
  const std::string left = Folder() + "\\READY0";
  ASSERT_TRUE(CreateDirectoryA(left.c_str(), nullptr));
  ASSERT_TRUE(job_test::WriteTextFile(left + "\\run.cmd", "echo other\r\n"));
  ASSERT_TRUE(job::StartSpoolPool(Root()));
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_FALSE(Exists(left + "\\run.cmd"));
  ASSERT_TRUE(WaitForReady(1));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    std::string id = std::to_string(100 + i) + ".host", directory;
    ASSERT_TRUE(job::CreateSpoolDirectory(id.c_str(), &directory));
    EXPECT_EQ(directory.rfind(Root() + "\\JOB", 0), 0u) << directory;
    EXPECT_TRUE(seen.insert(directory).second) << directory << " handed out twice";
    EXPECT_EQ(Mode(directory), 0700u);
    EXPECT_TRUE(Names(directory).empty()) << directory << " is not empty";
    // The spool key names it, so the start-up sweep keeps it.
    std::string name = directory.substr(Root().size() + 1);
    name.pop_back();
    EXPECT_TRUE(job::IsSpoolDirectoryOwned(name.c_str()));
  }
}

TEST_F(SpoolPool, ANameTakenByAnotherJobsEmptyDirectoryIsSkippedAndLeftAlone) {
  ASSERT_TRUE(job::StartSpoolPool(Root()));
  ASSERT_TRUE(WaitForReady(2));
  std::string first;
  ASSERT_TRUE(job::CreateSpoolDirectory("200.host", &first));
  // The next name is another job's directory, still empty (a routed job waiting for its script):
  // a rename must not replace it.
  unsigned next = std::stoul(first.substr(Root().size() + 4), nullptr, 16) + 1;
  if (next >= 0x10000) GTEST_SKIP() << "the names wrap here";
  char name[32];
  std::snprintf(name, sizeof name, "\\JOB%X.TMP", next);
  const std::string other = Root() + name;
  ASSERT_TRUE(CreateDirectoryA(other.c_str(), nullptr));
  const unsigned other_mode = Mode(other);
  ASSERT_NE(other_mode, 0700u);
  std::string second;
  ASSERT_TRUE(job::CreateSpoolDirectory("201.host", &second));
  EXPECT_NE(second, other + "\\");
  EXPECT_NE(second, first);
  EXPECT_EQ(Mode(second), 0700u);
  EXPECT_EQ(Mode(other), other_mode);
}

TEST_F(SpoolPool, AScriptFileIsMadeEmptyEvenWhereAFileWasLeftAndOnlyOnce) {
  const std::string account = computer_ + "\\root";
  for (bool pool : {true, false}) {
    SCOPED_TRACE(pool ? "from the pool" : "made on the spot");
    if (pool) {
      ASSERT_TRUE(job::StartSpoolPool(Root()));
      ASSERT_TRUE(WaitForReady(2 * 64));  // every directory, and every file
    } else {
      job::StopSpoolPool();
    }
    std::string directory;
    ASSERT_TRUE(job::CreateSpoolDirectory(pool ? "400.host" : "401.host", &directory));
    const size_t before = pool ? PoolEntries() : 0;
    const std::string script = directory + "run.cmd";
    ASSERT_TRUE(job_test::WriteTextFile(script, "left by a job before"));
    ASSERT_TRUE(job::CreateSpoolFile(script, account.c_str()));
    EXPECT_EQ(std::filesystem::file_size(PosixPath(script)), 0u);
    EXPECT_EQ(Mode(script) & 07, 0u) << "nothing for everyone";
    if (pool) EXPECT_EQ(PoolEntries(), before - 1) << "one ready file taken";
    EXPECT_EQ(Names(directory.substr(0, directory.size() - 1)), std::set<std::string>{"run.cmd"});
  }
}

TEST_F(SpoolPool, WithoutAPoolDirectoriesAreMadeOneByOne) {
  job::StopSpoolPool();
  std::string directory;
  ASSERT_TRUE(job::CreateSpoolDirectory("300.host", &directory));
  EXPECT_EQ(Mode(directory), 0700u);
  EXPECT_FALSE(Exists(Folder()));
}

}  // namespace
