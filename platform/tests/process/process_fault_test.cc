// Process creation when the system refuses: no process slot, no pidfd, no pipe. Each failure
// leaves no process behind and reports the code a caller can classify (transient or not).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using platform_test::ScopedSystemCallFault;

class ProcessFaultTest : public ::testing::Test {
 protected:
  // CreateProcessA of "/bin/echo x" with its output on a pipe; the error (0 on success), with the
  // output read to its end (which also shows that no child holds the pipe after a failure).
  DWORD Launch(std::string* output) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    char line[] = "/bin/echo x";
    PROCESS_INFORMATION pi{};
    BOOL created =
        CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &pi);
    DWORD error = created ? 0 : GetLastError();
    CloseHandle(write_end);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
      output->append(buffer, got);
    CloseHandle(read_end);
    if (created) {
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    return error;
  }

  platform_test::TemporaryInstance instance_;
};

TEST_F(ProcessFaultTest, RefusedProcessesReportTheirCause) {
  struct Case {
    const char* call;
    int error;
    DWORD expected;
    ScopedSystemCallFault::Threads threads;
    unsigned nth = 1;
  };
  const Case cases[] = {
      // The clone is made on the launch thread.
      {"clone", EAGAIN, ERROR_NO_PROC_SLOTS, ScopedSystemCallFault::Threads::kAnyThread},
      {"clone", ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ScopedSystemCallFault::Threads::kAnyThread},
      // The first pipe is the test's own (CreatePipe).
      {"pipe2", EMFILE, ERROR_TOO_MANY_OPEN_FILES, ScopedSystemCallFault::Threads::kCallingThread,
       2},
      {"mmap", ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ScopedSystemCallFault::Threads::kCallingThread},
      // A child that was made but cannot be watched is ended before it is reported.
      {"pidfd_open", EMFILE, ERROR_TOO_MANY_OPEN_FILES,
       ScopedSystemCallFault::Threads::kCallingThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string output;
    {
      ScopedSystemCallFault fault(c.call, c.error, c.nth, 1, c.threads);
      EXPECT_EQ(Launch(&output), c.expected);
      EXPECT_EQ(fault.injected(), 1u);
    }
    // The next launch works again.
    std::string again;
    EXPECT_EQ(Launch(&again), 0u);
    EXPECT_EQ(again, "x\n");
  }
}

}  // namespace
