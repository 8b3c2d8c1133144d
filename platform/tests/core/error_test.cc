#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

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
