// The BSD side of the net area: socket, address and resolver calls through the system-call table,
// with errno (or the resolver's answer) read at once and translated into the last error.
#include "net/bsd_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "core/syscall_table.h"
#include "platform/error.h"

namespace platform::net {
namespace {

// Runs the socket and resolver calls on bare descriptors, passing addresses and ports through in
// network byte order. A failing call goes straight to FailErrno or FailErrnoCount, which must run
// before anything else can change errno; Resolve saves errno itself because its translation also
// needs the resolver's code. Connect, Accept, SendAll and ReceiveSome absorb interruptions by
// signals, so their callers see only a result or a real failure. No state is kept between calls,
// and descriptors stay owned by the caller.
bool FailErrno() {
  SetLastError(WsaFromErrno(errno));
  return false;
}

// The failure of a call whose result is a count or a descriptor.
long FailErrnoCount() {
  FailErrno();
  return -1;
}

// Address and port are stored unswapped because they arrive in network byte order; a swap here
// would undo the caller's.
sockaddr_in InetAddress(uint32_t address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = port;
  in.sin_addr.s_addr = address;
  return in;
}

}  // namespace

int OpenStreamSocket() {
  int fd = sys::Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FailErrno();
  return fd;
}

bool Bind(int fd, uint32_t address, uint16_t port) {
  sockaddr_in in = InetAddress(address, port);
  return sys::Bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0 || FailErrno();
}

bool Connect(int fd, uint32_t address, uint16_t port) {
  sockaddr_in in = InetAddress(address, port);
  for (;;) {
    if (sys::Connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) return true;
    if (errno != EINTR) return FailErrno();
    // An interrupted connect goes on in the background; wait for its end like a blocking one.
    pollfd p{fd, POLLOUT, 0};
    // Calling connect again would fail with EALREADY instead of waiting, so the poll waits without
    // limit, and a further signal only restarts it.
    while (sys::Poll(&p, 1, -1) < 0)
      if (errno != EINTR) return FailErrno();
    // POLLOUT says only that the attempt has ended; SO_ERROR tells how, with 0 for a made
    // connection.
    int error = 0;
    socklen_t size = sizeof error;
    if (sys::Getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return FailErrno();
    if (error == 0) return true;
    // The pending error comes back as a value, so it is put into errno, where FailErrno reads it.
    errno = error;
    return FailErrno();
  }
}

bool Listen(int fd, int backlog) { return sys::Listen(fd, backlog) == 0 || FailErrno(); }

int Accept(int fd, uint32_t* address, uint16_t* port) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  int connected;
  do {
    connected = sys::Accept4(fd, reinterpret_cast<sockaddr*>(&in), &size, SOCK_CLOEXEC);
  } while (connected < 0 && errno == EINTR);
  // On failure the caller's address and port are left as they were.
  if (connected < 0) return static_cast<int>(FailErrnoCount());
  *address = in.sin_addr.s_addr;
  *port = in.sin_port;
  return connected;
}

bool LocalAddress(int fd, uint32_t* address, uint16_t* port) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  if (sys::Getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) return FailErrno();
  *address = in.sin_addr.s_addr;
  *port = in.sin_port;
  return true;
}

bool Shutdown(int fd, int how) { return sys::Shutdown(fd, how) == 0 || FailErrno(); }

long SendAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    // The kernel may take only part: of 10 bytes it may accept 6, and the next round sends the
    // other 4. MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a signal that
    // could end the process.
    ssize_t sent = sys::Send(fd, next, left, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) errno = ETIMEDOUT;  // the socket blocks: only its time limit ran out
      // Bytes sent in earlier rounds are not reported; the caller learns only that the whole send
      // failed.
      return FailErrnoCount();
    }
    next += sent;
    left -= static_cast<size_t>(sent);
  }
  return static_cast<long>(size);
}

long ReceiveSome(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t got = sys::Recv(fd, data, size, 0);
    if (got >= 0) return got;
    if (errno == EAGAIN) errno = ETIMEDOUT;  // the socket blocks: only its time limit ran out
    if (errno != EINTR) return FailErrnoCount();
  }
}

bool SetReuseAddress(int fd, bool on) {
  int value = on ? 1 : 0;
  return sys::Setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0 || FailErrno();
}

bool SetLinger(int fd, bool on, int seconds) {
  ::linger value{on ? 1 : 0, seconds};
  return sys::Setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 || FailErrno();
}

bool SetTimeout(int fd, bool receive, DWORD milliseconds) {
  // 2500 ms becomes 2 s and 500 * 1000 = 500000 µs. Zero gives an all-zero timeval, which the
  // socket layer takes as no limit.
  timeval value{static_cast<time_t>(milliseconds / 1000),
                static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
  return sys::Setsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &value,
                         sizeof value) == 0 ||
         FailErrno();
}

bool Resolve(const char* name, std::string* canonical, std::vector<uint32_t>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  int code = sys::Getaddrinfo(name, nullptr, &hints, &found);
  int error_number = errno;
  if (code != 0) {
    SetLastError(WsaFromResolver(code, error_number));
    return false;
  }
  // Frees the list on every return below; the loop reads from it, so the owner must outlive the
  // loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  *canonical = found->ai_canonname ? found->ai_canonname : name;
  addresses->clear();
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    // A linear search drops repeated addresses and keeps the resolver's order.
    bool seen = false;
    for (uint32_t known : *addresses) seen = seen || known == address;
    if (!seen) addresses->push_back(address);
  }
  if (addresses->empty()) {
    SetLastError(WSANO_DATA);
    return false;
  }
  return true;
}

bool HostName(std::string* name) {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (sys::Gethostname(buffer, sizeof buffer) != 0) return FailErrno();
  // A name that was cut to fit may come back without its terminator, so the last byte is set here.
  buffer[HOST_NAME_MAX] = '\0';
  *name = buffer;
  return true;
}

}  // namespace platform::net
