// Test helper: a pipe client that is a process of another local account. The platform has no call
// yet that starts a process as an account, so the fixture forks and switches the child's
// credentials itself. The child then uses only system calls (the parent has other threads): it
// connects to the pipe's socket, writes one request line and waits for the server's answer.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace access_test {

inline constexpr int kClientServed = 0, kClientFailed = 1;

// Starts a process running as uid/gid that connects to the Unix socket at `socket_path`, sends
// `line` followed by a newline, and exits with kClientServed once the server has answered "ok".
inline pid_t StartClientAs(uid_t uid, gid_t gid, const std::string& socket_path,
                           const std::string& line) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::string request = line + "\n";
  pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    ::_exit(kClientFailed);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ::_exit(kClientFailed);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    ::_exit(kClientFailed);
  char reply[2];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) ::_exit(kClientFailed);
    got += static_cast<size_t>(n);
  }
  ::_exit(std::memcmp(reply, "ok", 2) == 0 ? kClientServed : kClientFailed);
}

// The child's exit code, or -1 when it did not exit normally.
inline int WaitForClient(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace access_test
