// Test helper: pipe clients that are processes of another local account, so that a server sees a
// real peer of that account, as the service's users are. The platform has no call yet that starts
// a process as an account, so the helper forks and the child switches its credentials itself; from
// then on the child makes only system calls (the test process has other threads): it speaks to the
// pipe's Unix socket directly and tells the test what it saw, one byte at a time, through a pipe.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform_test {

// In a forked child: drops every supplementary group and takes uid/gid for good. Only system calls.
inline bool BecomeAccount(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// What a client child may do; every call is a system call or plain arithmetic.
class ChildSide {
 public:
  ChildSide(int report, int release, const sockaddr_un& address)
      : report_(report), release_(release), address_(address) {}

  // A new connection to the batch pipe; -1 when it cannot be made.
  int Connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool Send(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what the server sends until it closes its end, keeping the first `keep` bytes in `out`.
  // Returns how many bytes came, or -1 when `milliseconds` passed without the end.
  static long ReadUntilEnd(int fd, void* out, size_t keep, int milliseconds) {
    long total = 0;
    long deadline = Now() + milliseconds;
    for (;;) {
      long left = deadline - Now();
      if (left <= 0) return -1;
      pollfd one = {fd, POLLIN, 0};
      int ready = ::poll(&one, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return total;
      for (ssize_t i = 0; i < n; ++i, ++total)
        if (static_cast<size_t>(total) < keep) static_cast<char*>(out)[total] = buffer[i];
    }
  }

  // Milliseconds of a monotonic clock.
  static long Now() {
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
  }

  // Tells the test one thing.
  void Report(char what) const { [[maybe_unused]] ssize_t n = ::write(report_, &what, 1); }

  // Blocks until the test lets the child go (or the test ends).
  void WaitForRelease() const {
    char byte;
    while (::read(release_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int report_;
  int release_;
  sockaddr_un address_;
};

// A child process running `body(ChildSide&)` as uid/gid; its exit code is what body returns.
class AccountClient {
 public:
  template <class Body>
  AccountClient(uid_t uid, gid_t gid, const std::string& socket_path, Body body) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(report[0]), ::close(report[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (!BecomeAccount(uid, gid)) ::_exit(100);
      ChildSide side(report[1], release[0], address);
      ::_exit(body(side));
    }
    ::close(report[1]);
    ::close(release[0]);
    report_ = report[0];
    release_ = release[1];
  }
  ~AccountClient() {
    if (child_ > 0 && !finished_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
    if (release_ >= 0) ::close(release_);
  }
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;

  bool started() const { return child_ > 0; }

  // The next thing the child reported, or 0 when it ended or `milliseconds` passed first.
  char NextReport(int milliseconds) {
    pollfd one = {report_, POLLIN, 0};
    if (::poll(&one, 1, milliseconds) <= 0) return 0;
    char what = 0;
    return ::read(report_, &what, 1) == 1 ? what : 0;
  }

  // Lets the child go on past WaitForRelease without waiting for it (Finish then only waits).
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }

  // Lets the child go on past WaitForRelease and returns its exit code (-1 when it did not exit).
  int Finish() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    int status = 0;
    finished_ = true;
    if (child_ <= 0 || ::waitpid(child_, &status, 0) != child_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t child_ = -1;
  int report_ = -1;
  int release_ = -1;
  bool finished_ = false;
};

// The simplest client: how it ended, as its exit code.
inline constexpr int kClientServed = 0, kClientFailed = 1, kClientRefused = 2;

// Starts a process running as uid/gid without supplementary groups that connects to the pipe's
// Unix socket at `socket_path`, writes `request` and reads as many bytes as `reply` holds. It exits
// with kClientServed when they are `reply`, with kClientRefused when the socket refused the
// connection for want of permission, and with kClientFailed otherwise. Returns the child's process
// id, or -1 when fork failed; call WaitForClient once for every child started.
pid_t StartClientAs(uid_t uid, gid_t gid, const std::string& socket_path,
                    const std::string& request, const std::string& reply);

// Waits for the client and returns its exit code, or -1 when it did not exit normally.
int WaitForClient(pid_t child);

}  // namespace platform_test
