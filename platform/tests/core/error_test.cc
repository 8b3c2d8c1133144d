#include "platform/error.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/eventlog.h"
#include "platform/handle.h"
#include "platform/resource.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "testing/test_instance.h"

using platform::ErrnoContext;

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seen_by_other = 1;
  std::thread([&] {
    seen_by_other = GetLastError();
    SetLastError(ERROR_INVALID_HANDLE);
  }).join();
  EXPECT_EQ(seen_by_other, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(ErrnoTable, TranslatesByContext) {
  struct Case {
    int error_number;
    ErrnoContext context;
    DWORD expected;
  } cases[] = {
      {ENOENT, ErrnoContext::kFile, ERROR_FILE_NOT_FOUND},
      {ENOENT, ErrnoContext::kPath, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, ErrnoContext::kFile, ERROR_PATH_NOT_FOUND},
      {EACCES, ErrnoContext::kFile, ERROR_ACCESS_DENIED},
      {EPERM, ErrnoContext::kFile, ERROR_ACCESS_DENIED},
      {EEXIST, ErrnoContext::kFile, ERROR_FILE_EXISTS},
      {EEXIST, ErrnoContext::kObject, ERROR_ALREADY_EXISTS},
      {EEXIST, ErrnoContext::kPath, ERROR_ALREADY_EXISTS},
      {ENOTEMPTY, ErrnoContext::kPath, ERROR_DIR_NOT_EMPTY},
      {ENOSPC, ErrnoContext::kFile, ERROR_DISK_FULL},
      {EMFILE, ErrnoContext::kFile, ERROR_TOO_MANY_OPEN_FILES},
      {ENOMEM, ErrnoContext::kFile, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ErrnoContext::kFile, ERROR_INVALID_HANDLE},
      {EPIPE, ErrnoContext::kFile, ERROR_BROKEN_PIPE},
      {12345, ErrnoContext::kFile, ERROR_GEN_FAILURE},
      // A resource that is short for now: what EAGAIN means depends on what was tried.
      {EAGAIN, ErrnoContext::kFile, ERROR_NO_DATA},
      {EAGAIN, ErrnoContext::kObject, ERROR_RETRY},
      {EAGAIN, ErrnoContext::kThread, ERROR_MAX_THRDS_REACHED},
      {EAGAIN, ErrnoContext::kProcess, ERROR_NO_PROC_SLOTS},
      {ENOMEM, ErrnoContext::kThread, ERROR_NOT_ENOUGH_MEMORY},
      {ENOMEM, ErrnoContext::kProcess, ERROR_NOT_ENOUGH_MEMORY},
      {EACCES, ErrnoContext::kProcess, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(platform::Win32FromErrno(c.error_number, c.context), c.expected);
  }
}

TEST(ErrnoTable, FailWithErrnoSetsLastErrorAndReturnsFalse) {
  SetLastError(0);
  EXPECT_FALSE(platform::FailWithErrno(ENOENT, ErrnoContext::kPath));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// The codes that tell a caller to try again later have system texts of their own.
TEST(ErrnoTable, TransientCodesHaveSystemTexts) {
  for (DWORD code : {ERROR_REQ_NOT_ACCEP, ERROR_NO_PROC_SLOTS, ERROR_TOO_MANY_TCBS,
                     ERROR_MAX_THRDS_REACHED, ERROR_RETRY}) {
    SCOPED_TRACE(code);
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    EXPECT_GT(length, 0u) << GetLastError();
    EXPECT_EQ(std::strlen(text), length);
  }
}

DWORD WINAPI NeverRuns(LPVOID) { return 0; }

// In a child: becomes an ordinary account with no processes to spare, runs `start_thread` (true
// when it got its thread) and exits with the low byte of the error (3 when the thread started, 1
// and 2 when set-up failed).
[[noreturn]] void AtTheProcessLimit(const std::function<bool()>& start_thread) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
    _exit(1);
  struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
  _exit(start_thread() ? 3 : static_cast<int>(GetLastError() & 0xFF));
}

// An account at its limit of processes cannot start a thread either: the calls that start one
// report the shortage as such, not as a closing pipe. The child is a fresh process (the
// "threadsafe" style runs the test again from the start), so no parked worker can take a routine.
TEST(ErrnoTable, ThreadCreationAtTheProcessLimitReportsNoMoreThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform_test::TemporaryInstance instance;
  ASSERT_EQ(chmod(instance.root().c_str(), 0755), 0);  // the account watches the event log here
  HANDLE log = OpenEventLogA(nullptr, "Application");  // made while the test may still write
  ASSERT_NE(log, nullptr);
  HANDLE changed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    const char* call;
    std::function<bool()> start_thread;
  } cases[] = {
      {"CreateThread", [] { return CreateThread(nullptr, 0, NeverRuns, nullptr, 0, nullptr); }},
      {"NotifyChangeEventLog", [&] { return NotifyChangeEventLog(log, changed) != FALSE; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EXIT(AtTheProcessLimit(c.start_thread), testing::ExitedWithCode(ERROR_MAX_THRDS_REACHED),
                "");
  }
  CloseHandle(changed);
  CloseEventLog(log);
}
