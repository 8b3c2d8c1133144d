// Private: the owners shared by the access-control sources — a token handle closed on every path
// (keeping the last error of the failure that matters), and the lock of a secured object.
#pragma once

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/token.h"
#include "security/access_control.h"

namespace security::detail {

// S-1-5-32-544 (BUILTIN\Administrators). Made once, never freed.
PSID AdministratorsSid();

class Token {
 public:
  Token() = default;
  ~Token() { Close(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  bool OpenProcess() {
    Close();
    return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle_) != FALSE;
  }
  bool OpenThread(BOOL open_as_self) {
    Close();
    return OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, open_as_self, &handle_) != FALSE;
  }
  HANDLE get() const { return handle_; }
  HANDLE* out() {
    Close();
    return &handle_;
  }

 private:
  void Close() {
    if (!handle_) return;
    DWORD error = GetLastError();
    CloseHandle(handle_);
    SetLastError(error);
    handle_ = nullptr;
  }
  HANDLE handle_ = nullptr;
};

// Holds the object's lock (when it has one) for the life of the guard.
class ObjectLock {
 public:
  explicit ObjectLock(SecuredObject& object) : lock_(object.lock) {
    if (lock_) EnterCriticalSection(lock_);
  }
  ~ObjectLock() {
    if (lock_) LeaveCriticalSection(lock_);
  }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

}  // namespace security::detail
