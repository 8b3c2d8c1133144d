// Test helper: runs a test under one C library locale (LC_ALL) and restores the old value after.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace platform_test {

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    const char* old = getenv("LC_ALL");
    if (old) old_ = old;
    setenv("LC_ALL", name, 1);
  }
  ~ScopedLocale() {
    if (old_)
      setenv("LC_ALL", old_->c_str(), 1);
    else
      unsetenv("LC_ALL");
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace platform_test
