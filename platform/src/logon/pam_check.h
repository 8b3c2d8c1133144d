// Private: the password check of a logon through PAM, and the wiped buffer that holds a secret.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/lsa.h"

namespace platform::logon {

// A fixed-size buffer for a secret: never reallocated, wiped (explicit_bzero) before it is
// released, and shown to the test-only observer of platform/lsa.h after the wipe.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t capacity) : bytes_(capacity, '\0') {}
  ~SecretBuffer();
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  char* data() { return bytes_.data(); }
  size_t capacity() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// Converts `length` UTF-16 units to NUL-ended UTF-8 in `out`; false when the text is not whole
// UTF-16, holds a NUL or does not fit.
bool Utf16ToUtf8(const WCHAR* text, size_t length, char* out, size_t capacity);

// Runs PAM's authentication and account checks of service `service` for `user` with the
// NUL-ended `password`. STATUS_SUCCESS, or the failure with *sub_status telling more
// (STATUS_NO_SUCH_USER, STATUS_WRONG_PASSWORD, or the status itself). One check runs at a time in
// the process; a failure's delay, which PAM's modules ask for, is served after the lock is let go.
// The authentication step is skipped when the account's last successful check within the setting
// `logoncache` was with the same password (recent_checks.h); the account check always runs. A
// failure, or a success with another password, replaces what was remembered of the account.
NTSTATUS CheckPassword(const std::string& service, const char* user, const char* password,
                       NTSTATUS* sub_status);

}  // namespace platform::logon
