// Test helper: two local Unix users and a group made for one test process (root only), removed
// when the fixture ends. Names carry the process id, so parallel test processes do not meet;
// accounts left by a test process that died are removed on the next set-up.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace platform_test {

class TestAccounts {
 public:
  static bool CanCreate() { return geteuid() == 0 && access("/usr/sbin/useradd", X_OK) == 0; }

  TestAccounts() {
    RemoveStale();
    const std::string pid = std::to_string(getpid());
    user_a = "qtsta" + pid;
    user_b = "qtstb" + pid;
    group = "qtstg" + pid;
    ok_ = Run("groupadd " + group) &&
          Run("useradd -M -U -s /usr/sbin/nologin -G " + group + " " + user_a) &&
          Run("useradd -M -U -s /usr/sbin/nologin " + user_b);
    if (!ok_) return;
    ok_ = false;
    // getpwnam and getgrnam reuse one buffer: read each entry before the next look-up.
    struct passwd* a = getpwnam(user_a.c_str());
    if (!a) return;
    uid_a = a->pw_uid;
    gid_a = a->pw_gid;
    struct passwd* b = getpwnam(user_b.c_str());
    if (!b) return;
    uid_b = b->pw_uid;
    gid_b = b->pw_gid;
    struct group* g = getgrnam(group.c_str());
    if (!g) return;
    gid = g->gr_gid;
    ok_ = true;
  }
  ~TestAccounts() { Remove(std::to_string(getpid())); }
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;

  bool ok() const { return ok_; }

  std::string user_a, user_b, group;
  uid_t uid_a = 0, uid_b = 0;
  gid_t gid_a = 0, gid_b = 0, gid = 0;

 private:
  // The account tools fail with 1 or 10 while another process holds the password or group file
  // lock (parallel tests do); those are tried again. Other codes are final.
  static bool Run(const std::string& command) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      int status = std::system((command + " >/dev/null 2>&1").c_str());
      if (status == 0) return true;
      if (!WIFEXITED(status) || (WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 10))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static void Remove(const std::string& pid) {
    Run("userdel qtsta" + pid);
    Run("userdel qtstb" + pid);
    Run("groupdel qtstg" + pid);
  }

  static void RemoveStale() {
    std::ifstream passwd("/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
      if (line.rfind("qtst", 0) != 0 || line.size() < 6) continue;
      std::string name = line.substr(0, line.find(':'));
      std::string pid = name.substr(5);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) Remove(pid);
    }
  }

  bool ok_ = false;
};

}  // namespace platform_test
