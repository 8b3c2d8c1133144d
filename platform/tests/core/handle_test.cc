/*
 * Checks how handles are closed, duplicated and flagged, with the current thread's pseudo handle
 * as the source of the real ones, so that no other kind of object has to be made.
 */
#include "platform/handle.h"

#include <gtest/gtest.h>

#include "platform/error.h"

TEST(Handles, BadAndClosedHandlesFail) {
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ffffff0))));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Handles, PseudoHandlesCloseHarmlessly) {
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST(Handles, DuplicateOfCurrentThreadIsARealHandle) {
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &copy,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(copy, GetCurrentThread());
  EXPECT_TRUE(CloseHandle(copy));
  // The second close is the real test: a pseudo handle would close with success again, while a
  // real handle is gone after its first close.
  EXPECT_FALSE(CloseHandle(copy));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Handles, InheritFlagIsKeptPerHandle) {
  HANDLE plain = nullptr, inheritable = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &plain,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  // Made from plain, so both handles name the same thread and differ just in the inherit argument.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), plain, GetCurrentProcess(), &inheritable, 0,
                              TRUE, DUPLICATE_SAME_ACCESS));
  // 99 must be overwritten by the call; starting from 0 would hide a call that stores nothing.
  DWORD flags = 99;
  ASSERT_TRUE(GetHandleInformation(plain, &flags));
  EXPECT_EQ(flags, 0u);
  ASSERT_TRUE(GetHandleInformation(inheritable, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  ASSERT_TRUE(SetHandleInformation(plain, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  ASSERT_TRUE(GetHandleInformation(plain, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  CloseHandle(plain);
  CloseHandle(inheritable);
}
