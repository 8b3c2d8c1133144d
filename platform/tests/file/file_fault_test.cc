// Files when the system fails them: a write that meets a full disk or an I/O error fails with the
// translated error and keeps what was written before; a flush reports the failure of the disk; an
// open that runs out of descriptors or space fails cleanly; a copy that fails leaves no target.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ScopedSystemCallFault;

// The file is read back through a plain stream, so the check doesn't depend on the calls under
// test. A file that can't be opened comes back as an empty string.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

struct ErrnoCase {
  const char* name;
  int error;
  DWORD expected;
};

// ENOSPC, EDQUOT and EFBIG all become ERROR_DISK_FULL, so a caller can't tell them apart; EIO
// becomes ERROR_GEN_FAILURE. The write test and the flush test share this table.
constexpr ErrnoCase kWriteFaults[] = {
    {"disk full", ENOSPC, ERROR_DISK_FULL},
    {"quota", EDQUOT, ERROR_DISK_FULL},
    {"file too large", EFBIG, ERROR_DISK_FULL},
    {"I/O error", EIO, ERROR_GEN_FAILURE},
};

// Each test starts with file_ open for reading and writing, share mode 0, on a file that holds
// "kept", with the position at 4.
class FileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = instance_.root() + "/data.txt";
    file_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                        nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file_, "kept", 4, &written, nullptr));
  }
  void TearDown() override {
    // A test that closes file_ itself must set it to INVALID_HANDLE_VALUE, or the handle would be
    // closed twice here.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

  platform_test::TemporaryInstance instance_;
  std::string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(FileFaultTest, WriteFailsWithTheErrorAndKeepsWhatWasWritten) {
  for (const ErrnoCase& fault : kWriteFaults) {
    SCOPED_TRACE(fault.name);
    // 99 can't come from a 4-byte write, so the 0 expected below shows that the failing call
    // stored the count itself.
    DWORD written = 99;
    {
      ScopedSystemCallFault failing("write", fault.error);
      EXPECT_FALSE(WriteFile(file_, "lost", 4, &written, nullptr));
      EXPECT_EQ(GetLastError(), fault.expected);
    }
    EXPECT_EQ(written, 0u);
    OVERLAPPED at{};
    {
      // With an OVERLAPPED the write goes through pwrite, so it needs its own fault. The offset is
      // 0, where "lost" would replace "kept" if it got through.
      ScopedSystemCallFault failing("pwrite", fault.error);
      EXPECT_FALSE(WriteFile(file_, "lost", 4, nullptr, &at));
      EXPECT_EQ(GetLastError(), fault.expected);
    }
    EXPECT_EQ(Contents(path_), "kept");
  }
  DWORD written = 0;
  // The text lands right behind "kept", which shows that the failed writes didn't move the file
  // position: 4 + 4 bytes give "keptmore".
  EXPECT_TRUE(WriteFile(file_, "more", 4, &written, nullptr));
  EXPECT_EQ(Contents(path_), "keptmore");
}

TEST_F(FileFaultTest, FlushReportsTheDisksFailure) {
  for (const ErrnoCase& fault : kWriteFaults) {
    SCOPED_TRACE(fault.name);
    ScopedSystemCallFault failing("fsync", fault.error);
    EXPECT_FALSE(FlushFileBuffers(file_));
    EXPECT_EQ(GetLastError(), fault.expected);
  }
  // The last fault ended with its scope. The same handle flushes again, so an earlier failure
  // doesn't stick to it.
  EXPECT_TRUE(FlushFileBuffers(file_));
  EXPECT_EQ(Contents(path_), "kept");
}

TEST_F(FileFaultTest, ReadFailsWithTheError) {
  ScopedSystemCallFault failing("pread", EIO);
  char buffer[8];
  DWORD read = 0;
  OVERLAPPED at{};
  EXPECT_FALSE(ReadFile(file_, buffer, sizeof buffer, &read, &at));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(FileFaultTest, OpenFailsCleanly) {
  const ErrnoCase faults[] = {
      {"no descriptors", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"no descriptors in the system", ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"disk full", ENOSPC, ERROR_DISK_FULL},
      {"no memory", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
  };
  // One name serves every case and the final CREATE_NEW, which would be refused if a failed open
  // had left a file behind.
  std::string fresh = instance_.root() + "/fresh.txt";
  for (const ErrnoCase& fault : faults) {
    SCOPED_TRACE(fault.name);
    {
      ScopedSystemCallFault failing("open", fault.error);
      EXPECT_EQ(CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
                INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), fault.expected);
    }
    EXPECT_EQ(GetFileAttributesA(fresh.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  HANDLE made = CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
}

TEST_F(FileFaultTest, ACopyThatFailsLeavesNoTarget) {
  std::string target = instance_.root() + "/copy.txt";
  {
    // A target has to be opened before data can be written to it, so the failed copy must also
    // take it away again.
    ScopedSystemCallFault failing("write", ENOSPC, 1, 0);
    EXPECT_FALSE(CopyFileA(path_.c_str(), target.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  }
  EXPECT_EQ(GetFileAttributesA(target.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Contents(path_), "kept");
  // TRUE forbids replacing an existing target, so this success also proves that nothing was left
  // over. The fixture's handle is still open on the source.
  EXPECT_TRUE(CopyFileA(path_.c_str(), target.c_str(), TRUE));
  EXPECT_EQ(Contents(target), "kept");
}

TEST_F(FileFaultTest, AMoveThatFailsLeavesTheFileInPlace) {
  std::string target = instance_.root() + "/moved.txt";
  // With no handle open on the source, the injected fault is the only reason left for the move to
  // fail.
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  {
    ScopedSystemCallFault failing("renameat2", EIO);
    EXPECT_FALSE(MoveFileA(path_.c_str(), target.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  }
  EXPECT_EQ(Contents(path_), "kept");
  EXPECT_EQ(GetFileAttributesA(target.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
