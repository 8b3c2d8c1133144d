// The system-call table's faults: which calls a fault makes fail (the nth of the arming thread, or
// of any thread, for a count of calls) and how it is disarmed, seen through a platform call that
// makes one `stat` per call; and faults limited to the files whose path holds a text, for calls
// that name a path, use a descriptor or run an SQLite statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/test_faults.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using platform::test_only::FaultThreads;
using platform_test::ScopedSystemCallFault;

class SystemCallFaultTest : public ::testing::Test {
 protected:
  // One stat through the table: true when it worked.
  bool Probe() { return GetFileAttributesA(instance_.root().c_str()) != INVALID_FILE_ATTRIBUTES; }
  bool ProbeOnOtherThread() {
    bool worked = false;
    std::thread([&] { worked = Probe(); }).join();
    return worked;
  }

  platform_test::TemporaryInstance instance_;
};

TEST_F(SystemCallFaultTest, UnknownEntriesAndAZerothCallAreRefused) {
  platform::test_only::SystemCallFault fault;
  fault.call = "no_such_call";
  fault.error = EIO;
  EXPECT_FALSE(platform::test_only::ArmSystemCallFault(fault));
  fault.call = "stat";
  fault.nth = 0;
  EXPECT_FALSE(platform::test_only::ArmSystemCallFault(fault));
  fault.call = nullptr;
  fault.nth = 1;
  EXPECT_FALSE(platform::test_only::ArmSystemCallFault(fault));
  EXPECT_TRUE(Probe());
}

TEST_F(SystemCallFaultTest, TheNthCallAndTheCountAfterItFail) {
  {
    ScopedSystemCallFault failing("stat", EIO, 2, 2);
    EXPECT_TRUE(Probe());
    EXPECT_FALSE(Probe());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_FALSE(Probe());
    EXPECT_TRUE(Probe());
    EXPECT_TRUE(Probe());
    EXPECT_EQ(failing.injected(), 2u);
  }
  {
    ScopedSystemCallFault forever("stat", EACCES, 1, 0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(Probe());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(platform::test_only::DisarmSystemCallFault("stat"), 5u);
    EXPECT_TRUE(Probe());
  }
  EXPECT_TRUE(Probe());
}

TEST_F(SystemCallFaultTest, AFaultCountsTheArmingThreadUnlessArmedForAll) {
  {
    ScopedSystemCallFault mine("stat", EIO, 1, 0);
    EXPECT_TRUE(ProbeOnOtherThread());
    EXPECT_FALSE(Probe());
  }
  {
    ScopedSystemCallFault everyone("stat", EIO, 1, 1, FaultThreads::kAnyThread);
    EXPECT_FALSE(ProbeOnOtherThread());
    EXPECT_TRUE(Probe());
    EXPECT_EQ(everyone.injected(), 1u);
  }
}

TEST_F(SystemCallFaultTest, AStalledCallWaitsAndThenWorks) {
  platform::test_only::SystemCallFault fault;
  fault.call = "stat";
  fault.stall_ms = 20;
  fault.count = 2;
  ASSERT_TRUE(platform::test_only::ArmSystemCallFault(fault));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Probe());
  EXPECT_EQ(platform::test_only::DisarmSystemCallFault("stat"), 2u);
}

TEST_F(SystemCallFaultTest, ArmingAgainReplacesTheFault) {
  ScopedSystemCallFault first("stat", EIO, 5);
  ScopedSystemCallFault second("stat", EACCES, 1);
  EXPECT_FALSE(Probe());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Probe());
}

// Writes `text` to a new file at `path`: true when it worked.
bool WriteNewFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool worked = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return worked && written == text.size();
}

TEST_F(SystemCallFaultTest, AFaultLimitedToAPathFailsOnlyCallsOnThoseFiles) {
  const std::string kept = instance_.root() + "/kept", full = instance_.root() + "/full";
  std::filesystem::create_directories(kept);
  std::filesystem::create_directories(full);
  SCOPED_TRACE("a path the call names");
  {
    // Calls on other files are not counted: the second call on a "/full" path fails.
    ScopedSystemCallFault named("stat", EIO, 2, 1, FaultThreads::kCallingThread, "/full");
    EXPECT_NE(GetFileAttributesA(full.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesA(kept.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA(full.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesA(kept.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(named.injected(), 1u);
  }
  SCOPED_TRACE("a descriptor the call uses");
  {
    ScopedSystemCallFault written("write", ENOSPC, 1, 0, FaultThreads::kAnyThread, "/full/");
    EXPECT_TRUE(WriteNewFile(kept + "/a", "text"));
    EXPECT_FALSE(WriteNewFile(full + "/a", "text"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(written.injected(), 1u);
  }
  SCOPED_TRACE("an SQLite statement on one database");
  {
    HANDLE source = RegisterEventSourceA(nullptr, "Fault Probe");
    ASSERT_NE(source, nullptr);
    ScopedSystemCallFault stepped("sqlite3_step", SQLITE_FULL, 1, 0, FaultThreads::kAnyThread,
                                  "eventlog.db");
    const char* strings[] = {"probe"};
    EXPECT_FALSE(
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 1, 1, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // The registry, another database, is written as before.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fault Probe", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (key) RegCloseKey(key);
    EXPECT_GT(stepped.injected(), 0u);
    DeregisterEventSource(source);
  }
}

}  // namespace
