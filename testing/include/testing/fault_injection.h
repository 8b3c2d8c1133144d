// Test helper: a fault in the platform's system-call table for the life of a scope. The named
// call fails with the given errno (or SQLite result code for the sqlite3_* entries) from its nth
// call on, `count` times (0: every time), on the calling thread unless told otherwise; with a
// path, only calls on files whose path holds that text count.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/test_faults.h"

namespace platform_test {

class ScopedSystemCallFault {
 public:
  using Threads = platform::test_only::FaultThreads;

  ScopedSystemCallFault(const char* call, int error, unsigned nth = 1, unsigned count = 1,
                        Threads threads = Threads::kCallingThread, const char* path = nullptr)
      : call_(call) {
    platform::test_only::SystemCallFault fault;
    fault.call = call;
    fault.error = error;
    fault.nth = nth;
    fault.count = count;
    fault.threads = threads;
    fault.path = path;
    EXPECT_TRUE(platform::test_only::ArmSystemCallFault(fault)) << "no system call " << call;
  }
  ~ScopedSystemCallFault() { platform::test_only::DisarmSystemCallFault(call_.c_str()); }
  ScopedSystemCallFault(const ScopedSystemCallFault&) = delete;
  ScopedSystemCallFault& operator=(const ScopedSystemCallFault&) = delete;

  // How many calls the fault has made fail so far.
  unsigned injected() const { return platform::test_only::SystemCallFaultsInjected(call_.c_str()); }

 private:
  std::string call_;
};

}  // namespace platform_test
