// Staging files on this computer: fetching a local input file, returning output to a local
// destination (\\<this computer>\path included), the report and the saved copy of a return that
// failed, removing fetched files up to an entry, and all of it with the calling thread's identity
// when it impersonates a real account.
#include "exec/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/instance.h"
#include "platform/token.h"
#include "queue_test_support.h"
#include "testing/test_accounts.h"

namespace {

namespace fs = std::filesystem;

constexpr char kComputer[] = "BATCHSERVER0015";
constexpr char kHome[] = "C:\\home\\a";
constexpr char kOwner[] = "BATCHSERVER0015\\a";
constexpr char kJob[] = "153.hostA";

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drive C of the instance is <root>/c; this computer is kComputer; the owner's home is
// <root>/c/home/a; a spooled standard output waits in <root>/c/spool/stdout.
class StagingTest : public queue_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    drive_ = instance_.root() + "/c";
    ASSERT_TRUE(platform::WriteSetting("computername", kComputer));
    ASSERT_TRUE(platform::WriteSetting("drives", "C=" + drive_));
    fs::create_directories(Path("home/a"));
    WriteText(Path("spool/stdout"), "the output\n");
    server_.SetDebug(kDebugJobSteps);
  }

  std::string Path(const std::string& relative) const { return drive_ + "/" + relative; }

  // The records of kEventOutputFileNotReturned.
  std::vector<host_test::EventRecord> NotReturnedEvents() {
    std::vector<host_test::EventRecord> found;
    for (const auto& record : host_test::ReadEvents())
      if (record.id == kEventOutputFileNotReturned) found.push_back(record);
    return found;
  }

  std::string drive_;
};

TEST_F(StagingTest, ADestinationOnThisComputerIsWrittenLocally) {
  fs::create_directories(Path("out"));
  WriteText(Path("out/r.txt"), "an older result\n");
  DWORD saved = 0xFFFF;
  EXPECT_EQ(exec::ReturnOutputFile("\\\\BATCHSERVER0015\\C:\\out\\r.txt", "C:\\spool\\stdout",
                                   kHome, kOwner, kJob, -1, &saved),
            ERROR_SUCCESS);
  EXPECT_EQ(saved, ERROR_SUCCESS);
  EXPECT_EQ(ReadText(Path("out/r.txt")), "the output\n");
  EXPECT_FALSE(fs::exists(Path("home/a/153hostA.o")));
  EXPECT_TRUE(NotReturnedEvents().empty());
  // A plain drive path is local as well.
  EXPECT_EQ(
      exec::ReturnOutputFile("C:\\out\\s.txt", "C:\\spool\\stdout", kHome, kOwner, kJob, 1, &saved),
      ERROR_SUCCESS);
  EXPECT_EQ(ReadText(Path("out/s.txt")), "the output\n");
}

TEST_F(StagingTest, AFailedReturnIsReportedAndKeepsACopyInTheHomeDirectory) {
  const struct {
    const char* destination;
    int index;
    DWORD error;
    const char* copy;
  } cases[] = {
      // Another host, which the host table does not name.
      {"hostB:C:\\out\\r.txt", -1, ERROR_BAD_NETPATH, "home/a/153hostA.o"},
      {"\\\\hostB\\C:\\out\\r.txt", -2, ERROR_BAD_NETPATH, "home/a/153hostA.e"},
      {"C:\\missing\\r.txt", 3, ERROR_PATH_NOT_FOUND, "home/a/153hostA.s 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    DWORD saved = 0xFFFF;
    EXPECT_EQ(exec::ReturnOutputFile(c.destination, "C:\\spool\\stdout", kHome, kOwner, kJob,
                                     c.index, &saved),
              c.error);
    EXPECT_EQ(saved, ERROR_SUCCESS);
    EXPECT_EQ(ReadText(Path(c.copy)), "the output\n");
  }
  std::vector<host_test::EventRecord> events = NotReturnedEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  ASSERT_GE(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], "C:\\spool\\stdout");
  EXPECT_EQ(events[0].strings[1], "hostB:C:\\out\\r.txt");
}

TEST_F(StagingTest, ASavedCopyNeverReplacesAFileThatIsThere) {
  WriteText(Path("home/a/153hostA.o"), "an earlier copy\n");
  DWORD saved = 0;
  EXPECT_EQ(exec::ReturnOutputFile("hostB:C:\\out\\r.txt", "C:\\spool\\stdout", kHome, kOwner, kJob,
                                   -1, &saved),
            ERROR_BAD_NETPATH);
  EXPECT_EQ(saved, ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadText(Path("home/a/153hostA.o")), "an earlier copy\n");
  // Past the 99th output file no copy is kept at all.
  const size_t files_before =
      std::distance(fs::directory_iterator(Path("home/a")), fs::directory_iterator());
  EXPECT_EQ(exec::ReturnOutputFile("hostB:C:\\out\\r.txt", "C:\\spool\\stdout", kHome, kOwner, kJob,
                                   100, &saved),
            ERROR_BAD_NETPATH);
  EXPECT_EQ(saved, ERROR_CANNOT_MAKE);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("home/a")), fs::directory_iterator()),
            static_cast<long>(files_before));
}

TEST_F(StagingTest, FetchingCopiesALocalSourceAndNeedsTheOtherHostForARemoteOne) {
  WriteText(Path("in/data.txt"), "input data\n");
  WriteText(Path("home/a/data.txt"), "stale\n");
  EXPECT_EQ(exec::FetchInputFile("\\\\BATCHSERVER0015\\C:\\in\\data.txt", "C:\\home\\a\\data.txt",
                                 kOwner),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadText(Path("home/a/data.txt")), "input data\n");
  EXPECT_EQ(exec::FetchInputFile("C:\\in\\missing.txt", "C:\\home\\a\\m.txt", kOwner),
            ERROR_FILE_NOT_FOUND);
  // data.txt=hostB:C:\in\data.txt and hostB:C:\in\data.txt both aim at data.txt at home.
  for (const char* entry : {"data.txt=hostB:C:\\in\\data.txt", "hostB:C:\\in\\data.txt"}) {
    SCOPED_TRACE(entry);
    std::string local, source;
    exec::SplitInFileEntry(entry, &local, &source);
    EXPECT_EQ(exec::ResolveAgainstDirectory(local, kHome), "C:\\home\\a\\data.txt");
    EXPECT_EQ(exec::FetchInputFile(source, "C:\\home\\a\\remote.txt", kOwner), ERROR_BAD_NETPATH);
    EXPECT_FALSE(fs::exists(Path("home/a/remote.txt")));
  }
}

TEST_F(StagingTest, RemovingInputFilesStopsAtTheEntryGiven) {
  const std::vector<std::string> entries = {"a.txt", "b.txt=hostB:C:\\in\\b.txt",
                                            "hostB:C:\\in\\c.txt", "\\gone\\d.txt"};
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteText(Path("home/a/") + name, "x");
  ASSERT_TRUE(SetFileAttributesA("C:\\home\\a\\b.txt", FILE_ATTRIBUTE_READONLY));
  exec::RemoveInputFiles(entries, kHome, 2);
  EXPECT_FALSE(fs::exists(Path("home/a/a.txt")));
  EXPECT_FALSE(fs::exists(Path("home/a/b.txt")));  // read-only: its attributes were cleared
  EXPECT_TRUE(fs::exists(Path("home/a/c.txt")));
  exec::RemoveInputFiles(entries, kHome);
  EXPECT_FALSE(fs::exists(Path("home/a/c.txt")));
}

// The calling thread impersonates user A for the life of the scope.
class Impersonation {
 public:
  explicit Impersonation(DWORD uid) : token_(platform::CreateTokenForUnixAccount(uid)) {
    ok_ = token_ && ImpersonateLoggedOnUser(token_);
  }
  ~Impersonation() {
    RevertToSelf();
    if (token_) CloseHandle(token_);
  }
  bool ok() const { return ok_; }

 private:
  HANDLE token_ = nullptr;
  bool ok_ = false;
};

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(StagingTest, FilesAreWrittenAndRemovedAsTheImpersonatedOwner) {
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  // A may pass through the instance to its home and its output directory, both its own; a
  // root-owned result file and a root-owned directory sit beside them.
  ASSERT_EQ(::chmod(instance_.root().c_str(), 0755), 0);
  ASSERT_EQ(::chown(Path("home/a").c_str(), accounts.uid_a, accounts.gid_a), 0);
  fs::create_directories(Path("out"));
  ASSERT_EQ(::chown(Path("out").c_str(), accounts.uid_a, accounts.gid_a), 0);
  WriteText(Path("out/root.txt"), "root's\n");
  WriteText(Path("protected/data.txt"), "root's data\n");
  ASSERT_EQ(::chmod(Path("protected/data.txt").c_str(), 0444), 0);
  // A link swapped in where a fetched file was: home/a/dir points into the protected directory.
  fs::create_symlink(Path("protected"), Path("home/a/dir"));

  {
    Impersonation as_a(accounts.uid_a);
    ASSERT_TRUE(as_a.ok());
    DWORD saved = 0xFFFF;
    EXPECT_EQ(exec::ReturnOutputFile("\\\\BATCHSERVER0015\\C:\\out\\r.txt", "C:\\spool\\stdout",
                                     kHome, kOwner, kJob, -1, &saved),
              ERROR_SUCCESS);
    EXPECT_EQ(exec::ReturnOutputFile("C:\\out\\root.txt", "C:\\spool\\stdout", kHome, kOwner, kJob,
                                     -2, &saved),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(saved, ERROR_SUCCESS);
    EXPECT_EQ(exec::FetchInputFile("C:\\protected\\data.txt", "C:\\home\\a\\copy.txt", kOwner),
              ERROR_SUCCESS);
    exec::RemoveInputFiles({"dir\\data.txt"}, kHome);
  }
  EXPECT_EQ(ReadText(Path("out/r.txt")), "the output\n");
  EXPECT_EQ(OwnerOf(Path("out/r.txt")), accounts.uid_a);
  EXPECT_EQ(ReadText(Path("out/root.txt")), "root's\n");
  EXPECT_EQ(ReadText(Path("home/a/153hostA.e")), "the output\n");
  EXPECT_EQ(OwnerOf(Path("home/a/153hostA.e")), accounts.uid_a);
  EXPECT_EQ(OwnerOf(Path("home/a/copy.txt")), accounts.uid_a);
  // The owner may neither delete nor unprotect root's file through the link.
  EXPECT_EQ(ReadText(Path("protected/data.txt")), "root's data\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("protected/data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

}  // namespace
