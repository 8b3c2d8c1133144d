// The Win32 socket calls: the library's start count, sockets as objects of the handle table (a
// SOCKET is its handle's value, closed by closesocket), and the thread's host entry of
// gethostbyname. The BSD work is in bsd_socket.cc; every failure leaves a WSA code.
#include "platform/winsock.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel_object.h"
#include "core/out_of_memory.h"
#include "core/unique_fd.h"
#include "net/bsd_socket.h"
#include "platform/handle.h"

namespace platform::net {
namespace {

// Maps Win32 socket calls onto descriptors held in the handle table. A typical call turns its
// SOCKET into a SocketObject through Lookup, checks the arguments, runs the BSD function on its
// descriptor and turns the outcome into 0 or SOCKET_ERROR; socket and accept go the other way,
// wrapping a new descriptor through Insert. The shared pointer from Lookup keeps the object alive
// during the call even if another thread closes the handle. The start count is asked by socket,
// gethostbyname and gethostname; calls on an existing SOCKET do not ask it.
std::mutex g_start_lock;
int g_start_count = 0;  // guarded by g_start_lock

bool Started() {
  std::lock_guard<std::mutex> guard(g_start_lock);
  return g_start_count > 0;
}

// One socket. A blocking call holds a reference while it runs, so the descriptor stays open
// until the call returns; the last handle's close shuts such a call's socket down to wake it.
class SocketObject : public KernelObject {
 public:
  explicit SocketObject(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  // Runs while a blocked caller may still hold its reference, so the descriptor cannot simply be
  // closed. Shutting down both directions (2) makes a waiting recv or accept return; with no call
  // in progress there is nobody to wake.
  void OnLastHandleClosed() override {
    if (busy_.load() > 0) Shutdown(fd_.get(), 2);
  }

  // Marks a blocking call in progress for its scope.
  class Busy {
   public:
    // Counts instead of setting a flag, since one thread may send while another receives: the
    // count goes 1, 2, 1, and the socket stays busy until the last one leaves. Only a plain
    // reference is held, so callers declare the Busy after their shared pointer, which makes it
    // end first.
    explicit Busy(SocketObject& object) : object_(object) { ++object_.busy_; }
    ~Busy() { --object_.busy_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    SocketObject& object_;
  };

 private:
  UniqueFd fd_;
  std::atomic<int> busy_{0};
};

std::shared_ptr<SocketObject> Lookup(SOCKET s) {
  if (s == INVALID_SOCKET || s == 0) return FailWith(WSAENOTSOCK, nullptr);
  // The cast refuses a valid handle of another kind of object, which then fails as WSAENOTSOCK
  // just like an unknown value.
  auto object = std::dynamic_pointer_cast<SocketObject>(LookupHandle(reinterpret_cast<HANDLE>(s)));
  if (!object) SetLastError(WSAENOTSOCK);
  return object;
}

// The IPv4 address and port of a caller's sockaddr_in.
bool ReadAddress(const struct sockaddr* address, int size, uint32_t* ip, uint16_t* port) {
  if (!address || size < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  sockaddr_in in;
  // Copied instead of cast, as the caller's buffer need not be aligned for a sockaddr_in.
  std::memcpy(&in, address, sizeof in);
  if (in.sin_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  *ip = in.sin_addr.s_addr;
  *port = in.sin_port;
  return true;
}

bool WriteAddress(uint32_t ip, uint16_t port, struct sockaddr* address, int* size) {
  // Both null means that the caller does not want the address; only one of them null is an error.
  if (!address && !size) return true;
  // `*size` comes in as the buffer's capacity and goes out as the bytes written; a buffer that is
  // too small is refused, not filled in part.
  if (!address || !size || *size < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = port;
  in.sin_addr.s_addr = ip;
  std::memcpy(address, &in, sizeof in);
  *size = sizeof in;
  return true;
}

SOCKET Insert(UniqueFd fd) {
  return OrOutOfMemory(INVALID_SOCKET, [&]() -> SOCKET {
    // The descriptor moves into the object only once its memory is there; if the allocation fails,
    // the parameter still owns it.
    auto object = std::make_shared<SocketObject>(std::move(fd));
    HANDLE handle = InsertHandle(object);
    if (!handle) return INVALID_SOCKET;
    return reinterpret_cast<SOCKET>(handle);
  });
}

int Result(bool ok) { return ok ? 0 : SOCKET_ERROR; }

// What gethostbyname of one thread answered last.
struct HostEntryStorage {
  // Points into the members below, so the struct must stay where it is and the pointers must be
  // set again whenever those members change.
  hostent entry{};
  std::string name;
  std::vector<uint32_t> addresses;
  std::vector<char*> address_list;
  // A lone null is an empty alias list: aliases are not reported.
  char* aliases[1] = {nullptr};
};

}  // namespace
}  // namespace platform::net

using platform::net::SocketObject;

int WSAStartup(WORD version_requested, LPWSADATA data) {
  // The low byte is the major version and the high byte the minor one, so 0x0101 is 1.1, the
  // lowest accepted. Errors are returned directly, not left in the last error.
  BYTE major = static_cast<BYTE>(version_requested & 0xff);
  BYTE minor = static_cast<BYTE>(version_requested >> 8);
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (!data) return WSAEFAULT;
  // A request above 2.2 is granted 2.2, so 3.0 gets 2.2, while 1.1 is granted as asked.
  WORD granted = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version_requested;
  std::memset(data, 0, sizeof *data);
  data->wVersion = granted;
  data->wHighVersion = MAKEWORD(2, 2);
  data->iMaxSockets = 0;  // no fixed limit (Win32 2.x reports 0 as well)
  data->iMaxUdpDg = 0;
  std::strcpy(data->szDescription, "Sockets over BSD sockets");
  std::strcpy(data->szSystemStatus, "Running");
  std::lock_guard<std::mutex> guard(platform::net::g_start_lock);
  // Counted only after all checks, so a failed start needs no WSACleanup.
  ++platform::net::g_start_count;
  return 0;
}

int WSACleanup() {
  std::lock_guard<std::mutex> guard(platform::net::g_start_lock);
  if (platform::net::g_start_count == 0) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  // Only the count falls; sockets still open stay in the handle table until they are closed.
  --platform::net::g_start_count;
  return 0;
}

// Socket errors share the thread's last error with the other Win32 calls, so it must be read
// before another call replaces it.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int family, int type, int protocol) {
  if (!platform::net::Started()) return platform::FailWith(WSANOTINITIALISED, INVALID_SOCKET);
  if (family != AF_INET) return platform::FailWith(WSAEAFNOSUPPORT, INVALID_SOCKET);
  if (type != SOCK_STREAM) return platform::FailWith(WSAESOCKTNOSUPPORT, INVALID_SOCKET);
  // Both values mean TCP here, the protocol the system picks for an IPv4 stream socket.
  if (protocol != 0 && protocol != IPPROTO_TCP)
    return platform::FailWith(WSAEPROTONOSUPPORT, INVALID_SOCKET);
  platform::UniqueFd fd(platform::net::OpenStreamSocket());
  if (!fd.valid()) return INVALID_SOCKET;
  return platform::net::Insert(std::move(fd));
}

int closesocket(SOCKET s) {
  // Makes sure the handle is a socket before closing it, so that closesocket cannot close another
  // kind of object. The reference it takes ends with the condition, before CloseHandle runs.
  if (!platform::net::Lookup(s)) return SOCKET_ERROR;
  if (!CloseHandle(reinterpret_cast<HANDLE>(s)))
    return platform::FailWith(WSAENOTSOCK, SOCKET_ERROR);
  return 0;
}

int bind(SOCKET s, const struct sockaddr* address, int size) {
  auto object = platform::net::Lookup(s);
  uint32_t ip;
  uint16_t port;
  // ReadAddress is skipped when the lookup failed, so the last error tells of the first failure.
  if (!object || !platform::net::ReadAddress(address, size, &ip, &port)) return SOCKET_ERROR;
  return platform::net::Result(platform::net::Bind(object->fd(), ip, port));
}

int listen(SOCKET s, int backlog) {
  auto object = platform::net::Lookup(s);
  if (!object) return SOCKET_ERROR;
  // Negative or very large values, such as a SOMAXCONN of 0x7fffffff, become 4096; 0 is passed on.
  if (backlog < 0 || backlog > 4096) backlog = 4096;
  return platform::net::Result(platform::net::Listen(object->fd(), backlog));
}

int connect(SOCKET s, const struct sockaddr* address, int size) {
  auto object = platform::net::Lookup(s);
  uint32_t ip;
  uint16_t port;
  if (!object || !platform::net::ReadAddress(address, size, &ip, &port)) return SOCKET_ERROR;
  // A connect may wait long; marked busy, it can be woken by closing the socket from another
  // thread.
  SocketObject::Busy busy(*object);
  return platform::net::Result(platform::net::Connect(object->fd(), ip, port));
}

int getsockname(SOCKET s, struct sockaddr* address, int* size) {
  auto object = platform::net::Lookup(s);
  if (!object) return SOCKET_ERROR;
  // Checked here because WriteAddress takes two nulls as success, which accept needs but
  // getsockname must not allow.
  if (!address || !size) return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
  uint32_t ip;
  uint16_t port;
  if (!platform::net::LocalAddress(object->fd(), &ip, &port)) return SOCKET_ERROR;
  return platform::net::Result(platform::net::WriteAddress(ip, port, address, size));
}

int shutdown(SOCKET s, int how) {
  auto object = platform::net::Lookup(s);
  if (!object) return SOCKET_ERROR;
  if (how < SD_RECEIVE || how > SD_BOTH) return platform::FailWith(WSAEINVAL, SOCKET_ERROR);
  return platform::net::Result(platform::net::Shutdown(object->fd(), how));
}

SOCKET accept(SOCKET s, struct sockaddr* address, int* size) {
  auto object = platform::net::Lookup(s);
  if (!object) return INVALID_SOCKET;
  // Checked before the wait, so that a bad buffer does not cost an accepted connection. It covers
  // the same cases as WriteAddress, whose result is therefore not looked at below.
  if ((address != nullptr) != (size != nullptr) ||
      (size && *size < static_cast<int>(sizeof(sockaddr_in))))
    return platform::FailWith(WSAEFAULT, INVALID_SOCKET);
  uint32_t ip = 0;
  uint16_t port = 0;
  platform::UniqueFd fd;
  {
    // The listening socket is busy only during the wait; `fd` is declared outside the block to
    // outlive it.
    SocketObject::Busy busy(*object);
    fd.Reset(platform::net::Accept(object->fd(), &ip, &port));
  }
  if (!fd.valid()) return INVALID_SOCKET;
  platform::net::WriteAddress(ip, port, address, size);
  return platform::net::Insert(std::move(fd));
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  auto object = platform::net::Lookup(s);
  if (!object) return SOCKET_ERROR;
  if (flags != 0) return platform::FailWith(WSAEOPNOTSUPP, SOCKET_ERROR);
  // A null buffer is accepted with length 0.
  if (length < 0 || (!buffer && length > 0)) return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
  SocketObject::Busy busy(*object);
  // Gives the full length or a failure, never a short count, and `length` was an int, so the cast
  // back loses nothing.
  long sent = platform::net::SendAll(object->fd(), buffer, static_cast<size_t>(length));
  return sent < 0 ? SOCKET_ERROR : static_cast<int>(sent);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  auto object = platform::net::Lookup(s);
  if (!object) return SOCKET_ERROR;
  if (flags != 0) return platform::FailWith(WSAEOPNOTSUPP, SOCKET_ERROR);
  if (length < 0 || (!buffer && length > 0)) return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
  SocketObject::Busy busy(*object);
  long got = platform::net::ReceiveSome(object->fd(), buffer, static_cast<size_t>(length));
  // 0 is the end of the stream, or the answer to a request for 0 bytes; neither is an error.
  return got < 0 ? SOCKET_ERROR : static_cast<int>(got);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int size) {
  auto object = platform::net::Lookup(s);
  if (!object) return SOCKET_ERROR;
  if (level != SOL_SOCKET) return platform::FailWith(WSAENOPROTOOPT, SOCKET_ERROR);
  if (!value) return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
  switch (name) {
    case SO_REUSEADDR: {
      if (size < static_cast<int>(sizeof(int))) return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
      int on;
      // The option arrives as a char pointer of unknown alignment, so its value is copied out; the
      // cases below do the same.
      std::memcpy(&on, value, sizeof on);
      return platform::net::Result(platform::net::SetReuseAddress(object->fd(), on != 0));
    }
    case SO_LINGER: {
      if (size < static_cast<int>(sizeof(linger)))
        return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
      linger option;
      std::memcpy(&option, value, sizeof option);
      return platform::net::Result(
          platform::net::SetLinger(object->fd(), option.l_onoff != 0, option.l_linger));
    }
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
      // Win32 gives these limits as a DWORD of milliseconds, not as the timeval of BSD sockets;
      // SetTimeout converts it.
      DWORD milliseconds;
      if (size < static_cast<int>(sizeof milliseconds))
        return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
      std::memcpy(&milliseconds, value, sizeof milliseconds);
      return platform::net::Result(
          platform::net::SetTimeout(object->fd(), name == SO_RCVTIMEO, milliseconds));
    }
    default:
      // An option without a case fails openly, so a caller does not believe it was set.
      return platform::FailWith(WSAENOPROTOOPT, SOCKET_ERROR);
  }
}

struct hostent* gethostbyname(const char* name) {
  if (!platform::net::Started()) return platform::FailWith(WSANOTINITIALISED, nullptr);
  if (!name) return platform::FailWith(WSAEFAULT, nullptr);
  return platform::OrOutOfMemory(static_cast<hostent*>(nullptr), [name]() -> hostent* {
    // One per thread, so threads do not overwrite each other's answers. The returned pointer is
    // good until the same thread's next successful lookup; the caller must not free it.
    thread_local platform::net::HostEntryStorage storage;
    std::string canonical;
    std::vector<uint32_t> addresses;
    // Resolves into locals first, so a failed lookup leaves the thread's previous entry whole.
    if (!platform::net::Resolve(name, &canonical, &addresses)) return nullptr;
    storage.name = std::move(canonical);
    storage.addresses = std::move(addresses);
    storage.address_list.clear();
    // Iterates by reference because the list needs the addresses of the stored elements, not of a
    // loop copy. The vector must not grow after this, or the pointers would dangle.
    for (uint32_t& address : storage.addresses)
      storage.address_list.push_back(reinterpret_cast<char*>(&address));
    // Callers walk the list until this null.
    storage.address_list.push_back(nullptr);
    storage.entry.h_name = storage.name.data();
    storage.entry.h_aliases = storage.aliases;
    storage.entry.h_addrtype = AF_INET;
    storage.entry.h_length = sizeof(uint32_t);
    storage.entry.h_addr_list = storage.address_list.data();
    return &storage.entry;
  });
}

int gethostname(char* name, int size) {
  if (!platform::net::Started()) return platform::FailWith(WSANOTINITIALISED, SOCKET_ERROR);
  if (!name || size <= 0) return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
  std::string host;
  if (!platform::net::HostName(&host)) return SOCKET_ERROR;
  // The size must count the terminator: "node1" needs 6. A shorter buffer fails with nothing
  // written.
  if (host.size() + 1 > static_cast<size_t>(size))
    return platform::FailWith(WSAEFAULT, SOCKET_ERROR);
  std::memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

// Swaps unconditionally, which gives network order on a little-endian machine: 8080 is 0x1F90 and
// becomes 0x901F. The swap undoes itself, so ntohs is the same function.
u_short htons(u_short value) { return static_cast<u_short>((value >> 8) | (value << 8)); }
u_short ntohs(u_short value) { return htons(value); }
// Reverses the four bytes: 0x7F000001 becomes 0x0100007F.
u_long htonl(u_long value) {
  return ((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) |
         (value >> 24);
}
u_long ntohl(u_long value) { return htonl(value); }

// Accepts exactly four decimal parts and nothing after them; short forms such as "10.1" are
// refused, and a leading zero does not mean octal, so "010" is 10.
u_long inet_addr(const char* text) {
  if (!text) return INADDR_NONE;
  u_long parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return INADDR_NONE;
    u_long part = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      part = part * 10 + static_cast<u_long>(*p++ - '0');
      // Checked at each digit, so `part` cannot overflow: "256" fails at its third digit and
      // "0001" at its fourth.
      if (++digits > 3 || part > 255) return INADDR_NONE;
    }
    parts[i] = part;
    // Steps over the dot after the first three parts; after the fourth, `p` must stand at the end
    // of the text.
    if (i < 3 && *p++ != '.') return INADDR_NONE;
  }
  if (*p != '\0') return INADDR_NONE;
  return htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}
