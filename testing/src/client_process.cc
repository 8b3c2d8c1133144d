// The client process: everything it needs is prepared before fork, since after it the child may
// only make async-signal-safe calls.
#include "testing/client_process.h"

#include <errno.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace platform_test {

// Forks a client that takes on another account, connects to a Unix socket, sends one request and
// compares the answer with the expected bytes. The child reports only through its exit code, which
// the caller collects by passing the returned pid to WaitForClient. A failed fork returns -1 here,
// and WaitForClient answers -1 for it too.
pid_t StartClientAs(uid_t uid, gid_t gid, const std::string& socket_path,
                    const std::string& request, const std::string& reply) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::string heard(reply.size(), '\0');
  pid_t child = ::fork();
  if (child != 0) return child;
  if (!BecomeAccount(uid, gid)) ::_exit(kClientFailed);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) ::_exit(kClientFailed);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    ::_exit(errno == EACCES ? kClientRefused : kClientFailed);
  if (!ChildSide::Send(fd, request.data(), request.size())) ::_exit(kClientFailed);
  size_t got = 0;
  // A stream socket may deliver the reply in pieces; a stream that ends before the full length
  // counts as a failure.
  while (got < heard.size()) {
    ssize_t n = ::read(fd, heard.data() + got, heard.size() - got);
    if (n <= 0) ::_exit(kClientFailed);
    got += static_cast<size_t>(n);
  }
  ::_exit(std::memcmp(heard.data(), reply.data(), reply.size()) == 0 ? kClientServed
                                                                     : kClientFailed);
}

int WaitForClient(pid_t child) {
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace platform_test
