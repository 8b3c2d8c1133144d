// The system-call table's faults: which calls a fault makes fail (the nth of the arming thread, or
// of any thread, for a count of calls) and how it is disarmed, seen through a platform call that
// makes one `stat` per call.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"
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

TEST_F(SystemCallFaultTest, ArmingAgainReplacesTheFault) {
  ScopedSystemCallFault first("stat", EIO, 5);
  ScopedSystemCallFault second("stat", EACCES, 1);
  EXPECT_FALSE(Probe());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Probe());
}

}  // namespace
