// The test accounts: made and removed with the shadow tools, which serialise on the password and
// group files' locks; a tool that found a lock held is run again.
#include "testing/test_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace platform_test {
namespace {

constexpr char kPrefix[] = "qtst";
constexpr char kRoles[] = {'a', 'b', 'g'};  // user A, user B, the shared group

std::string NameOf(char role, const std::string& pid) {
  return kPrefix + std::string(1, role) + pid;
}

// Runs one account tool. The tools exit with 1 or 10 while another process holds the password or
// group file lock (parallel tests do); those runs are tried again. Other codes are final.
bool Run(const std::string& command) {
  const std::string line =
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH " + command + " >/dev/null 2>&1";
  for (int attempt = 0; attempt < 200; ++attempt) {
    int status = std::system(line.c_str());
    if (status == 0) return true;
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 10)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The names of the local database file `path` (/etc/passwd or /etc/group).
std::set<std::string> NamesIn(const char* path) {
  std::set<std::string> names;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) names.insert(line.substr(0, line.find(':')));
  return names;
}

// Removes every user and group this helper names with `pid`: the users first (with their primary
// groups), then whatever group is left.
void Remove(const std::string& pid) {
  const std::set<std::string> users = NamesIn("/etc/passwd");
  for (char role : kRoles)
    if (users.count(NameOf(role, pid))) Run("userdel " + NameOf(role, pid));
  const std::set<std::string> groups = NamesIn("/etc/group");
  for (char role : kRoles)
    if (groups.count(NameOf(role, pid))) Run("groupdel " + NameOf(role, pid));
}

// The process id in a name this helper makes, or empty for any other name.
std::string PidIn(const std::string& name) {
  const size_t prefix = sizeof kPrefix - 1;
  if (name.size() < prefix + 2 || name.compare(0, prefix, kPrefix) != 0) return {};
  bool role = false;
  for (char r : kRoles) role = role || name[prefix] == r;
  std::string pid = name.substr(prefix + 1);
  if (!role || pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

// Removes what dead test processes left, and anything named with this process's id (a dead
// process that had the same id).
void RemoveStale() {
  std::set<std::string> pids;
  for (const char* path : {"/etc/passwd", "/etc/group"})
    for (const std::string& name : NamesIn(path))
      if (std::string pid = PidIn(name); !pid.empty()) pids.insert(pid);
  const std::string self = std::to_string(::getpid());
  for (const std::string& pid : pids) {
    if (pid == self || (::kill(std::stoi(pid), 0) != 0 && errno == ESRCH)) Remove(pid);
  }
}

}  // namespace

bool TestAccounts::CanCreate() {
  return ::geteuid() == 0 && ::access("/usr/sbin/useradd", X_OK) == 0;
}

TestAccounts::TestAccounts() {
  if (!CanCreate()) return;
  RemoveStale();
  const std::string pid = std::to_string(::getpid());
  user_a = NameOf('a', pid);
  user_b = NameOf('b', pid);
  group = NameOf('g', pid);
  if (!Run("groupadd " + group) ||
      !Run("useradd -M -U -s /usr/sbin/nologin -G " + group + " " + user_a) ||
      !Run("useradd -M -U -s /usr/sbin/nologin " + user_b))
    return;
  // getpwnam and getgrnam reuse one buffer: read each entry before the next look-up.
  struct passwd* a = ::getpwnam(user_a.c_str());
  if (!a) return;
  uid_a = a->pw_uid;
  gid_a = a->pw_gid;
  struct passwd* b = ::getpwnam(user_b.c_str());
  if (!b) return;
  uid_b = b->pw_uid;
  gid_b = b->pw_gid;
  struct group* g = ::getgrnam(group.c_str());
  if (!g) return;
  gid = g->gr_gid;
  ok_ = true;
}

TestAccounts::~TestAccounts() {
  if (CanCreate()) Remove(std::to_string(::getpid()));
}

}  // namespace platform_test
