// Starting a service when the system refuses a step: StartServiceA fails with the error, the
// failed start is the service's recorded status, the instance lock is free again and no descriptor
// of the attempt stays open.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/service.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ScopedSystemCallFault;

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

class ServiceStartFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = CreateServiceA(manager_, "FaultService", "Fault service", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
  }

  platform_test::TemporaryInstance instance_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceStartFaultTest, AStartThatCannotBeMadeLeavesNothingBehind) {
  struct Case {
    const char* call;
    int error;
    DWORD expected;
  };
  const Case cases[] = {
      {"open", EMFILE, ERROR_TOO_MANY_OPEN_FILES},  // the instance lock
      {"socketpair", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"pipe2", ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"fork", EAGAIN, ERROR_NO_PROC_SLOTS},  // the process limit, not a pipe without data
      {"fork", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.error));
    size_t before = OpenDescriptors();
    {
      ScopedSystemCallFault failing(c.call, c.error);
      EXPECT_FALSE(StartServiceA(service_, 0, nullptr));
      EXPECT_EQ(GetLastError(), c.expected);
      EXPECT_EQ(failing.injected(), 1u);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service_, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // A failure after the lock was taken is the recorded result of the start.
    if (std::string(c.call) != "open") EXPECT_EQ(status.dwWin32ExitCode, c.expected);
  }
}

}  // namespace
