// Test helper: a local Unix account made for one test with useradd and removed at its end. The
// name is unique per test process, so tests running in parallel never share an account. Only the
// superuser can make accounts; `available()` is false otherwise (the test should skip).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform_test {

class TestAccount {
 public:
  TestAccount() {
    if (::geteuid() != 0) return;
    static int counter = 0;
    name_ = "qpt" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    // useradd refuses while another process holds the account files' locks; try again.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (Run("useradd -M -N -s /usr/sbin/nologin " + name_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (struct passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
      made_ = true;
    }
  }
  ~TestAccount() {
    if (!made_) return;
    for (int attempt = 0; attempt < 20 && !Run("userdel " + name_); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool available() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  static bool Run(const std::string& command) {
    std::string line = "PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

}  // namespace platform_test
