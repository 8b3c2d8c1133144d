// Readiness notices to the supervisor over its NOTIFY_SOCKET datagram socket.
#include "platform/supervisor_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/syscall_table.h"
#include "core/unique_fd.h"
#include "platform/win32.h"

namespace platform {

namespace {
constexpr const char kSocketVariable[] = "NOTIFY_SOCKET";
}  // namespace

SupervisorNotify::SupervisorNotify() {
  const char* name = std::getenv(kSocketVariable);
  if (name && (name[0] == '/' || name[0] == '@') && name[1]) socket_ = name;
  // Both tables: the C library's and the one the platform hands to the processes it starts.
  unsetenv(kSocketVariable);
  SetEnvironmentVariableA(kSocketVariable, nullptr);
}

bool SupervisorNotify::Send(const std::string& lines) const {
  if (socket_.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  // An abstract name is exactly its bytes long; a path name ends with its NUL.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                            (socket_[0] == '@' ? 0 : 1));
  UniqueFd fd(sys::Socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  ssize_t sent = ::sendto(fd.get(), lines.data(), lines.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(lines.size());
}

}  // namespace platform
