// Test helper: two local Unix users and a group made for one test process (superuser only) and
// removed when the fixture ends. Every name is "qtst", a role letter and the process id
// (qtsta<pid>, qtstb<pid>, group qtstg<pid>), so parallel test processes never meet; whatever a
// test process that died left behind is removed by the next fixture.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform_test {

class TestAccounts {
 public:
  // Whether this process may make accounts: it runs as the superuser and useradd is installed.
  // Tests skip when it is false.
  static bool CanCreate();

  // Removes the accounts and groups of dead test processes (and any left with this process's id),
  // then makes `group`, `user_a` (its own primary group, and a member of `group`) and `user_b`
  // (its own primary group only). ok() tells whether all three exist. Call from one thread at a
  // time.
  TestAccounts();
  // Removes both users, their primary groups and `group`.
  ~TestAccounts();
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;

  bool ok() const { return ok_; }

  std::string user_a, user_b, group;
  uid_t uid_a = 0, uid_b = 0;
  gid_t gid_a = 0, gid_b = 0, gid = 0;

 private:
  bool ok_ = false;
};

}  // namespace platform_test
