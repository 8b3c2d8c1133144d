// Named pipes on Unix stream sockets. A pipe name open in this process is one listening socket at
// <root>/pipes/<NAME> plus a write lock on <root>/pipes/<NAME>.lock, which decides that the name is
// served: the file is 0600 and the server's own, so no other account can hold it or keep a server
// from taking it. Other accounts see a live server (WaitNamedPipeA, without connecting) through
// <NAME>.live, a 0644 file that the server holding the lock makes afresh and write-locks; a lock
// another account takes on it is on an older file and decides nothing. The name opens
// with its first instance and closes with its last: the socket is bound under a temporary name,
// listening, and only then renamed into place, so a client never finds a socket that is not ready.
// An instance is listening until ConnectNamedPipe accepts a client into it, connected until
// DisconnectNamedPipe, and closed when its last handle goes; closing wakes a thread blocked in
// ConnectNamedPipe on it through the instance's own eventfd. Instances blocked at once wait as
// exclusive waiters on the listening socket, so that each client wakes one of them. Either end may
// end a connection abortively (AbortPipeConnection): a one-byte message with a descriptor attached
// on the local socket, a reset over TCP; a read that meets it fails with ERROR_UNEXP_NET_ERR.
#include "platform/pipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/kernel_object.h"
#include "core/syscall_table.h"
#include "file/io_object.h"
#include "file/pipe_remote.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe_peer.h"
#include "platform/security.h"
#include "platform/token.h"
#include "security/token_internal.h"

namespace sys = platform::sys;

namespace platform {
namespace {

constexpr size_t kMaxPipeName = 256;
// Open-mode bits taken as given: the access, write-through, first instance (the same bit as
// WRITE_OWNER), WRITE_DAC and ACCESS_SYSTEM_SECURITY.
constexpr DWORD kKnownOpenFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_WRITE_THROUGH |
                                  FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE |
                                  0x00040000u | 0x01000000u;

}  // namespace

// The file name of a pipe name: upper case, characters other than letters, digits, '.', '_' and '-'
// as %XX; a long result is replaced by a hash so that socket addresses stay short.
std::string PipeFileName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    unsigned char u = static_cast<unsigned char>(std::toupper(c));
    if (std::isalnum(u) || u == '.' || u == '_' || u == '-') {
      out += static_cast<char>(u);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", u);
      out += escaped;
    }
  }
  if (out.size() > 64 || out[0] == '.') {
    unsigned long long hash = 1469598103934665603ull;
    for (unsigned char c : name) {
      hash ^= static_cast<unsigned char>(std::toupper(c));
      hash *= 1099511628211ull;
    }
    char hashed[24];
    std::snprintf(hashed, sizeof hashed, "H%016llX", hash);
    out = hashed;
  }
  return out;
}

namespace {

bool ValidPipeName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxPipeName && name.find('\\') == std::string::npos;
}

std::string PipeFolder() { return InstancePath("pipes"); }

// A socket address for `path`; paths too long for sun_path go through /proc/self/fd of their
// folder, which `folder` keeps open for the caller.
bool SocketAddress(const std::string& path, sockaddr_un* address, UniqueFd* folder) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::string target = path;
  if (target.size() >= sizeof address->sun_path) {
    size_t slash = path.rfind('/');
    folder->Reset(sys::Open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder->valid()) return false;
    target = "/proc/self/fd/" + std::to_string(folder->get()) + path.substr(slash);
    if (target.size() >= sizeof address->sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(address->sun_path, target.c_str(), target.size() + 1);
  return true;
}

// Whether a security descriptor lets every account write to the pipe: no DACL, a null DACL, or
// an allow entry for Everyone with a right that includes writing (met before any deny entry for
// Everyone). Anything else keeps the pipe to the server's own account and the superuser.
bool EveryoneMayConnect(PSECURITY_DESCRIPTOR descriptor) {
  if (!descriptor) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return false;
  if (!present || !dacl) return true;
  SID_IDENTIFIER_AUTHORITY world = {{0, 0, 0, 0, 0, 1}};
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  if (!InitializeSid(everyone, &world, 1)) return false;
  *GetSidSubAuthority(everyone, 0) = 0;
  constexpr DWORD kWriting = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    LPVOID entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE &&
        ace->Header.AceType != ACCESS_DENIED_ACE_TYPE)
      continue;
    if ((ace->Header.AceFlags & INHERIT_ONLY_ACE) || !(ace->Mask & kWriting) ||
        !EqualSid(&ace->SidStart, everyone))
      continue;
    return ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE;
  }
  return false;
}

// One pipe name served by this process.
struct PipeName {
  std::string socket_path;
  UniqueFd listener;      // non-blocking, shared by every instance
  UniqueFd tcp_listener;  // non-blocking; invalid unless the settings serve this name over TCP
  std::string pipe_name;
  std::string root;  // the instance root whose pipe folder holds the name
  UniqueFd lock;     // holds the served-name lock
  std::string live_path;
  UniqueFd live;  // write-locks the live marker
  DWORD max_instances = 0;
  int instances = 0;  // guarded by Registry::lock
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<PipeName>> names;
};

Registry& Pipes() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<unsigned> g_temporary_counter{0};

std::string TemporaryName(const std::string& path) {
  return path + "." + std::to_string(::getpid()) + "." +
         std::to_string(g_temporary_counter.fetch_add(1)) + ".new";
}

// Takes a write lock on the whole file: false when another open file holds a lock on it.
bool LockWhole(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return sys::Fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// Opens the name's server lock: a regular file of mode 0600 owned by this process's account. A
// file there that is not that (another owner, other permissions, a link or anything else, such as
// one an older server made readable) is removed and made anew, unless a server holds its write
// lock (only an account that may write the file can, so that is a server): then it is returned,
// and the caller's lock fails. Only the server's account may write in the pipe folder, so nothing
// else can put a file back. Invalid with the last error set when it cannot be had.
UniqueFd OpenServerLock(const std::string& path) {
  int error = EACCES;
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd fd(sys::Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
      if (sys::Fchmod(fd.get(), 0600) == 0) return fd;  // the umask may have taken bits away
      error = errno;
      break;
    }
    if (errno != EEXIST) {
      error = errno;
      break;
    }
    fd.Reset(sys::Open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && sys::Fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600)
      return fd;
    if (!fd.valid() && errno == ENOENT) continue;  // removed meanwhile: make it
    struct flock probe {};
    probe.l_type = F_RDLCK;  // meets write locks only
    probe.l_whence = SEEK_SET;
    if (fd.valid() && sys::Fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
      return fd;
    if (sys::Unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = errno;
      break;
    }
  }
  FailWithPathErrno(error, path);
  return UniqueFd();
}

// Makes the name's live marker afresh: a 0644 file, write-locked, renamed into place. Call while
// holding the server lock, so that no other server renames its own over it meanwhile.
UniqueFd MakeLiveMarker(const std::string& path) {
  std::string temporary = TemporaryName(path);
  UniqueFd fd(
      sys::Open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    FailWithPathErrno(errno, temporary);
    return fd;
  }
  if (sys::Fchmod(fd.get(), 0644) != 0 || !LockWhole(fd.get()) ||
      sys::Rename(temporary.c_str(), path.c_str()) != 0) {
    FailWithPathErrno(errno, path);
    sys::Unlink(temporary.c_str());
    fd.Reset();
  }
  return fd;
}

// Opens a pipe name: listening socket, lock, then the socket's final name. Call with the registry
// lock held. Sets the last error on failure.
std::shared_ptr<PipeName> OpenPipeName(const std::string& folder, const std::string& file,
                                       const std::string& pipe_name, DWORD max_instances,
                                       bool everyone) {
  if (sys::Mkdir(folder.c_str(), 0755) == 0) {
    sys::Chmod(folder.c_str(), 0755);
  } else if (errno != EEXIST) {
    FailWithPathErrno(errno, folder, ErrnoContext::kPath);
    return nullptr;
  }
  auto name = std::make_shared<PipeName>();
  name->max_instances = max_instances;
  name->socket_path = folder + "/" + file;
  name->listener.Reset(sys::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!name->listener.valid()) return FailWith(Win32FromErrno(errno), nullptr);

  std::string temporary = TemporaryName(name->socket_path);
  sockaddr_un address;
  UniqueFd holder;
  if (!SocketAddress(temporary, &address, &holder)) return FailWith(Win32FromErrno(errno), nullptr);
  sys::Unlink(temporary.c_str());
  if (sys::Bind(name->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    FailWithPathErrno(errno, temporary);
    return nullptr;
  }
  bool ok = sys::Chmod(temporary.c_str(), everyone ? 0666 : 0600) == 0 &&
            sys::Listen(name->listener.get(), SOMAXCONN) == 0;
  if (!ok) {
    int error = errno;
    sys::Unlink(temporary.c_str());
    return FailWith(Win32FromErrno(error), nullptr);
  }
  name->lock = OpenServerLock(name->socket_path + ".lock");
  if (!name->lock.valid()) {
    sys::Unlink(temporary.c_str());
    return nullptr;
  }
  if (!LockWhole(name->lock.get())) {
    // Another process serves this name; its socket must not be replaced.
    sys::Unlink(temporary.c_str());
    return FailWith(ERROR_ACCESS_DENIED, nullptr);
  }
  if (!OpenTcpListener(pipe_name, &name->tcp_listener)) {
    DWORD error = GetLastError();
    sys::Unlink(temporary.c_str());
    return FailWith(error, nullptr);
  }
  name->pipe_name = pipe_name;
  name->root = InstanceRoot();
  name->live_path = name->socket_path + ".live";
  name->live = MakeLiveMarker(name->live_path);
  if (!name->live.valid() || sys::Rename(temporary.c_str(), name->socket_path.c_str()) != 0) {
    DWORD error = name->live.valid() ? Win32FromErrno(errno) : GetLastError();
    sys::Unlink(temporary.c_str());
    if (name->live.valid()) sys::Unlink(name->live_path.c_str());
    return FailWith(error, nullptr);
  }
  return name;
}

// Closes a name whose last instance has gone. Call with the registry lock held.
void ClosePipeName(PipeName& name) {
  sys::Unlink(name.socket_path.c_str());
  // The marker goes while the lock is still held, so it never removes a later server's marker.
  sys::Unlink(name.live_path.c_str());
  name.listener.Reset();
  name.tcp_listener.Reset();
  name.live.Reset();
  name.lock.Reset();
}

class PipeInstance : public IoObject {
 public:
  PipeInstance(std::string key, std::shared_ptr<PipeName> name, DWORD access)
      : key_(std::move(key)), name_(std::move(name)), access_(access) {}

  ~PipeInstance() override {
    DropClientToken();
    Registry& registry = Pipes();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (--name_->instances == 0) {
      ClosePipeName(*name_);
      auto it = registry.names.find(key_);
      if (it != registry.names.end() && it->second == name_) registry.names.erase(it);
    }
  }

  void OnLastHandleClosed() override {
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = true;
    if (wake_.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = sys::Write(wake_.get(), &one, sizeof one);
    }
    // A thread still reading or writing holds the descriptor; shutting it down wakes that thread.
    if (connection_ && connection_.use_count() > 1) sys::Shutdown(connection_->get(), SHUT_RDWR);
  }

  BOOL Connect() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closing_) return Fail(ERROR_OPERATION_ABORTED);
      if (connection_) return Fail(ERROR_PIPE_CONNECTED);
    }
    // A client that is already waiting connected before this call.
    UniqueFd fd(sys::Accept4(name_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) {
      if (!Attach(std::move(fd), false)) return FALSE;
      return Fail(ERROR_PIPE_CONNECTED);
    }
    if (!Retryable(errno)) return FailWithErrno(errno);
    if (name_->tcp_listener.valid()) {
      int accepted = AcceptTcp(&fd);
      if (accepted > 0) return Attach(std::move(fd), true) ? Fail(ERROR_PIPE_CONNECTED) : FALSE;
      if (accepted < 0) return FALSE;
    }
    int waiter;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closing_) return Fail(ERROR_OPERATION_ABORTED);
      if (!waiter_.valid() && !MakeWaiterLocked()) return FALSE;
      waiter = waiter_.get();
    }
    for (;;) {
      epoll_event events[2];
      int ready = sys::EpollWait(waiter, events, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return FailWithErrno(errno);
      bool tcp = false;
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.u32 == kWakeEvent) return Fail(ERROR_OPERATION_ABORTED);
        if (events[i].data.u32 == kTcpClientEvent) tcp = true;
      }
      if (tcp) {
        int accepted = AcceptTcp(&fd);
        if (accepted > 0) return Attach(std::move(fd), true);
        if (accepted < 0) return FALSE;
      }
      fd.Reset(sys::Accept4(name_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.valid()) return Attach(std::move(fd), false);
      if (!Retryable(errno)) return FailWithErrno(errno);  // else another instance took it
    }
  }

  // Marks the connection's end as abortive, then disconnects (also when the mark could not go).
  // The connection is taken off this instance before the mark goes: the client may close as soon
  // as it sees the mark, and a thread of this side reading meanwhile must take that close for
  // this side's cut, never for the client's end of the stream.
  BOOL Abort(bool wait) {
    std::shared_ptr<UniqueFd> connection = Detach();
    if (!connection) return FALSE;
    BOOL marked = SocketAbort(connection->get(), wait);
    DWORD error = GetLastError();
    EndDetached(std::move(connection));
    return marked ? TRUE : Fail(error);
  }

  BOOL Disconnect() {
    std::shared_ptr<UniqueFd> connection = Detach();
    if (!connection) return FALSE;
    EndDetached(std::move(connection));
    return TRUE;
  }

  // Impersonates the connected client (its local credentials or its proven remote identity) on
  // the calling thread. The
  // client's token is made at the first impersonation of a connection and kept until the
  // connection ends: its credentials cannot change while it lasts, and making a token reads the
  // account databases.
  BOOL ImpersonateClient(const PipePeer& peer) {
    std::lock_guard<std::mutex> guard(token_lock_);
    const PipePeer& had = client_token_peer_;
    if (!client_token_ || had.uid != peer.uid || had.remote != peer.remote ||
        had.host != peer.host) {
      if (client_token_) CloseHandle(client_token_);
      // An account of another computer gets a network token, never a local account's.
      client_token_ = peer.remote ? CreateNetworkToken(peer.host, peer.uid)
                                  : CreateTokenForUnixAccount(peer.uid);
      client_token_peer_ = peer;
      if (!client_token_) return FALSE;
    }
    return ImpersonateLoggedOnUser(client_token_);
  }

  BOOL Read(void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) override {
    if (read) *read = 0;
    if (!(access_ & PIPE_ACCESS_INBOUND)) return Fail(ERROR_ACCESS_DENIED);
    auto connection = Connection();
    if (!connection) return FALSE;
    if (!Handshake(connection->get())) return FALSE;
    DWORD got = 0;
    BOOL ok = SocketRead(connection->get(), buffer, to_read, &got);
    // An end that this side's DisconnectNamedPipe made (a server cutting its client) is not the
    // client's end of the stream.
    if (!ok && GetLastError() == ERROR_BROKEN_PIPE && Connection() != connection)
      SetLastError(ERROR_PIPE_NOT_CONNECTED);
    if (ok && got) has_read_ = true;
    if (read) *read = got;
    if (overlapped) overlapped->InternalHigh = got;
    return ok;
  }

  BOOL Write(const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped) override {
    if (written) *written = 0;
    if (!(access_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
    auto connection = Connection();
    if (!connection) return FALSE;
    DWORD put = 0;
    BOOL ok = SocketWrite(connection->get(), buffer, to_write, &put);
    if (written) *written = put;
    if (overlapped) overlapped->InternalHigh = put;
    return ok;
  }

  BOOL Flush() override { return Connection() != nullptr; }

  int Fd() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return connection_ ? connection_->get() : -1;
  }

  // Who the connected client is; false with the last error when there is none. Before the first
  // read a remote client is known only by its connection.
  bool Peer(PipePeer* peer, bool require_read) {
    auto connection = Connection();
    if (!connection) return false;
    if (require_read && !has_read_) return Fail(ERROR_CANNOT_IMPERSONATE);
    std::lock_guard<std::mutex> guard(peer_lock_);
    *peer = peer_;
    return true;
  }

 private:
  static constexpr uint32_t kClientEvent = 1, kWakeEvent = 2, kTcpClientEvent = 3;

  // Accepts a waiting TCP client into *fd with its address: 1 when one was taken, 0 when none
  // waits, -1 with the last error on a failure.
  int AcceptTcp(UniqueFd* fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    fd->Reset(sys::Accept4(name_->tcp_listener.get(), reinterpret_cast<sockaddr*>(&address), &size,
                           SOCK_CLOEXEC));
    if (!fd->valid()) return Retryable(errno) ? 0 : (FailWithErrno(errno), -1);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    tcp_address_ = text;
    int on = 1;
    sys::Setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return 1;
  }

  // The peer's side of the connection's start, once, before the first byte of the request is
  // taken (pipe_remote.h). A connection whose handshake failed fails every later call.
  bool Handshake(int fd) {
    // One reader runs the handshake; the identity is published under its own lock, so a thread
    // asking who the client is never waits for the client's network.
    std::lock_guard<std::mutex> serial(handshake_lock_);
    PipePeer peer;
    {
      std::lock_guard<std::mutex> guard(peer_lock_);
      if (handshake_state_ == kHandshakeDone) return true;
      if (handshake_state_ == kHandshakeFailed) return Fail(handshake_error_);
      peer = peer_;
    }
    bool ok = ServePeerHandshake(fd, name_->root, name_->pipe_name, &peer);
    DWORD error = ok ? 0 : (GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(peer_lock_);
    if (ok) peer_ = peer;
    handshake_state_ = ok ? kHandshakeDone : kHandshakeFailed;
    handshake_error_ = error;
    return ok || Fail(error);
  }

  // The instance's waiting place: an epoll set of the shared listening socket, registered as an
  // exclusive waiter so that one client wakes one blocked instance rather than all of them, and
  // the instance's own eventfd, written when its last handle closes. Call with lock_ held.
  bool MakeWaiterLocked() {
    UniqueFd wake(sys::Eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd waiter(sys::EpollCreate1(EPOLL_CLOEXEC));
    if (!wake.valid() || !waiter.valid()) return FailWithErrno(errno);
    epoll_event client = {};
    client.events = EPOLLIN | EPOLLEXCLUSIVE;
    client.data.u32 = kClientEvent;
    epoll_event woken = {};
    woken.events = EPOLLIN;
    woken.data.u32 = kWakeEvent;
    if (sys::EpollCtl(waiter.get(), EPOLL_CTL_ADD, name_->listener.get(), &client) != 0 ||
        sys::EpollCtl(waiter.get(), EPOLL_CTL_ADD, wake.get(), &woken) != 0)
      return FailWithErrno(errno);
    if (name_->tcp_listener.valid()) {
      epoll_event tcp_client = {};
      tcp_client.events = EPOLLIN | EPOLLEXCLUSIVE;
      tcp_client.data.u32 = kTcpClientEvent;
      if (sys::EpollCtl(waiter.get(), EPOLL_CTL_ADD, name_->tcp_listener.get(), &tcp_client) != 0)
        return FailWithErrno(errno);
    }
    wake_ = std::move(wake);
    waiter_ = std::move(waiter);
    return true;
  }

  static bool Retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
  }

  BOOL Attach(UniqueFd fd, bool tcp) {
    PipePeer peer;
    peer.tcp = tcp;
    if (tcp) {
      peer.remote = true;
      peer.address = tcp_address_;
    } else {
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (sys::Getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return FailWithErrno(errno);
      peer.uid = credentials.uid;
    }
    auto connection = std::make_shared<UniqueFd>(std::move(fd));
    {
      std::lock_guard<std::mutex> guard(peer_lock_);
      peer_ = peer;
      handshake_state_ = kHandshakeNone;
      handshake_error_ = 0;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (closing_) return Fail(ERROR_OPERATION_ABORTED);
    connection_ = std::move(connection);
    disconnected_ = false;
    has_read_ = false;
    return TRUE;
  }

  // Takes the connection off this instance; null with the last error when there is none.
  std::shared_ptr<UniqueFd> Detach() {
    std::shared_ptr<UniqueFd> connection;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!connection_) {
        Fail(disconnected_ ? ERROR_PIPE_NOT_CONNECTED : ERROR_PIPE_LISTENING);
        return nullptr;
      }
      connection = std::move(connection_);
      connection_.reset();
      disconnected_ = true;
      has_read_ = false;
    }
    DropClientToken();
    return connection;
  }

  // The client sees the end once the descriptor closes: now, or when a thread still reading or
  // writing on it lets go, which the shutdown makes it do at once.
  static void EndDetached(std::shared_ptr<UniqueFd> connection) {
    if (connection.use_count() > 1) sys::Shutdown(connection->get(), SHUT_RDWR);
  }

  std::shared_ptr<UniqueFd> Connection() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!connection_) {
      Fail(closing_        ? ERROR_INVALID_HANDLE
           : disconnected_ ? ERROR_PIPE_NOT_CONNECTED
                           : ERROR_PIPE_LISTENING);
      return nullptr;
    }
    return connection_;
  }

  const std::string key_;
  const std::shared_ptr<PipeName> name_;
  const DWORD access_;
  mutable std::mutex lock_;
  std::shared_ptr<UniqueFd> connection_;  // a reader keeps the descriptor open while it reads
  UniqueFd wake_;
  UniqueFd waiter_;
  bool closing_ = false;
  bool disconnected_ = false;
  std::atomic<bool> has_read_{false};
  std::string tcp_address_;  // of the TCP client being accepted; used by Attach on one thread
  // The connected client's identity and the state of its handshake, under peer_lock_;
  // handshake_lock_ lets one reader run the handshake.
  enum { kHandshakeNone, kHandshakeDone, kHandshakeFailed };
  std::mutex handshake_lock_;
  std::mutex peer_lock_;
  PipePeer peer_;
  int handshake_state_ = kHandshakeNone;
  DWORD handshake_error_ = 0;
  std::mutex token_lock_;  // guards the client's token
  HANDLE client_token_ = nullptr;
  PipePeer client_token_peer_;  // whom the token is for

  void DropClientToken() {
    std::lock_guard<std::mutex> guard(token_lock_);
    if (client_token_) CloseHandle(client_token_);
    client_token_ = nullptr;
  }
};

// The client end: one connected socket.
class PipeClient : public IoObject {
 public:
  PipeClient(UniqueFd fd, DWORD access)
      : fd_(std::move(fd)),
        can_read_(access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)),
        can_write_(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) {}

  // Wakes a thread of this process that is still reading or writing on the handle.
  void OnLastHandleClosed() override {
    if (busy_.load() > 0) sys::Shutdown(fd_.get(), SHUT_RDWR);
  }

  BOOL Read(void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) override {
    if (!can_read_) return Fail(ERROR_ACCESS_DENIED);
    DWORD got = 0;
    Busy busy(busy_);
    BOOL ok = SocketRead(fd_.get(), buffer, to_read, &got);
    if (read) *read = got;
    if (overlapped) overlapped->InternalHigh = got;
    return ok;
  }
  BOOL Write(const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped) override {
    if (!can_write_) return Fail(ERROR_ACCESS_DENIED);
    DWORD put = 0;
    Busy busy(busy_);
    BOOL ok = SocketWrite(fd_.get(), buffer, to_write, &put);
    if (written) *written = put;
    if (overlapped) overlapped->InternalHigh = put;
    return ok;
  }
  BOOL Flush() override { return TRUE; }
  int Fd() const override { return fd_.get(); }
  BOOL EndWrites() {
    if (sys::Shutdown(fd_.get(), SHUT_WR) != 0) return FailWithErrno(errno);
    return TRUE;
  }
  BOOL Abort(bool wait) { return SocketAbort(fd_.get(), wait); }

 private:
  // Counts the calls in progress on the descriptor.
  struct Busy {
    explicit Busy(std::atomic<int>& count) : count(count) { ++count; }
    ~Busy() { --count; }
    std::atomic<int>& count;
  };

  UniqueFd fd_;
  bool can_read_;
  bool can_write_;
  std::atomic<int> busy_{0};
};

// Parses `\\HOST\pipe\NAME` for the calls that take a pipe name.
bool LocalPipeName(LPCSTR path, std::string* name) {
  NetworkName network;
  if (!path || !ParseNetworkName(path, &network) || !network.is_pipe)
    return Fail(ERROR_INVALID_NAME);
  if (!network.local) return Fail(ERROR_BAD_NETPATH);
  if (!ValidPipeName(network.pipe_name)) return Fail(ERROR_INVALID_NAME);
  *name = network.pipe_name;
  return true;
}

}  // namespace

namespace {

// Closes every descriptor a message brought; true when it brought any (or more than fitted).
bool TookDescriptors(msghdr& message) {
  bool took = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    took = true;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      sys::Close(received);
    }
  }
  return took;
}

bool IsTcp(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  return sys::Getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain != AF_UNIX;
}

}  // namespace

BOOL SocketRead(int fd, void* buffer, DWORD to_read, DWORD* read) {
  *read = 0;
  if (to_read == 0) return TRUE;
  for (;;) {
    iovec piece{buffer, to_read};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = sys::Recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    // The abort's message ends the read that takes it; what came before it in the same read is
    // lost with it, as a reset loses what is in flight.
    if (n > 0 && TookDescriptors(message)) return Fail(ERROR_UNEXP_NET_ERR);
    if (n > 0) {
      *read = static_cast<DWORD>(n);
      return TRUE;
    }
    if (n < 0 && errno == ECONNRESET && IsTcp(fd)) return Fail(ERROR_UNEXP_NET_ERR);
    if (n == 0 || errno == ECONNRESET || errno == EPIPE) return Fail(ERROR_BROKEN_PIPE);
    if (errno != EINTR) return FailWithErrno(errno);
  }
}

BOOL SocketAbort(int fd, bool wait) {
  if (IsTcp(fd)) {
    linger reset{1, 0};
    if (sys::Setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
      return FailWithErrno(errno);
    return TRUE;
  }
  UniqueFd token(sys::Eventfd(0, EFD_CLOEXEC));
  if (!token.valid()) return FailWithErrno(errno);
  char mark = 0;
  iovec piece{&mark, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int passed = token.get();
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  ssize_t n;
  do {
    n = sys::Sendmsg(fd, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fail(ERROR_PIPE_BUSY);
  if (n != 1)
    return Fail(n < 0 && errno != EPIPE && errno != ECONNRESET ? Win32FromErrno(errno)
                                                               : ERROR_NO_DATA);
  return TRUE;
}

BOOL SocketWrite(int fd, const void* buffer, DWORD to_write, DWORD* written) {
  const char* data = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < to_write) {
    ssize_t n = sys::Send(fd, data + done, to_write - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *written = done;
      return Fail(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : Win32FromErrno(errno));
    }
    done += static_cast<DWORD>(n);
  }
  *written = done;
  return TRUE;
}

DWORD ConnectPipeSocket(const std::string& folder, const std::string& pipe_name, UniqueFd* out) {
  if (!ValidPipeName(pipe_name)) return ERROR_INVALID_NAME;
  std::string path = folder + "/" + PipeFileName(pipe_name);
  UniqueFd fd(sys::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Win32FromErrno(errno);
  sockaddr_un address;
  UniqueFd holder;
  if (!SocketAddress(path, &address, &holder))
    return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
  int rc;
  do {
    rc = sys::Connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ECONNREFUSED:
        return ERROR_FILE_NOT_FOUND;
      case EAGAIN:
        return ERROR_PIPE_BUSY;
      default:
        return Win32FromErrno(errno);
    }
  }
  // Blocking from here on; a new socket has no other status flags to keep.
  if (sys::Fcntl(fd.get(), F_SETFL, 0) != 0) return Win32FromErrno(errno);
  *out = std::move(fd);
  return 0;
}

HANDLE InsertPipeClient(UniqueFd fd, DWORD desired_access, bool inheritable) {
  return InsertHandle(std::make_shared<PipeClient>(std::move(fd), desired_access), inheritable);
}

HANDLE OpenPipeClient(const std::string& pipe_name, DWORD desired_access, bool inheritable) {
  UniqueFd fd;
  if (DWORD error = ConnectPipeSocket(PipeFolder(), pipe_name, &fd))
    return FailWith(error, INVALID_HANDLE_VALUE);
  HANDLE handle = InsertPipeClient(std::move(fd), desired_access, inheritable);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL EndPipeWrites(HANDLE pipe) {
  auto client = LookupHandleAs<PipeClient>(pipe);
  return client && client->EndWrites();
}

namespace {

BOOL AbortPipe(HANDLE pipe, bool wait) {
  auto object = LookupHandle(pipe);
  if (!object) return FALSE;
  if (auto client = std::dynamic_pointer_cast<PipeClient>(object)) return client->Abort(wait);
  if (auto instance = std::dynamic_pointer_cast<PipeInstance>(object)) return instance->Abort(wait);
  return Fail(ERROR_INVALID_HANDLE);
}

}  // namespace

BOOL AbortPipeConnection(HANDLE pipe) { return AbortPipe(pipe, true); }

BOOL AbortPipeConnectionNow(HANDLE pipe) { return AbortPipe(pipe, false); }

// For ImpersonateNamedPipeClient (after the first read) and GetNamedPipeClientSid (at once): the
// client of a connected server instance.
bool PipeClientPeer(HANDLE pipe, PipePeer* peer, bool require_read) {
  auto instance = LookupHandleAs<PipeInstance>(pipe);
  return instance && instance->Peer(peer, require_read);
}

}  // namespace platform

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_time_out,
                        LPSECURITY_ATTRIBUTES security) {
  std::string pipe_name;
  if (!platform::LocalPipeName(name, &pipe_name)) return INVALID_HANDLE_VALUE;
  DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
  if (access == 0 || (open_mode & ~platform::kKnownOpenFlags))
    return platform::FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if ((open_mode & FILE_FLAG_OVERLAPPED) ||
      (pipe_mode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT)))
    return platform::FailWith(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  if (pipe_mode &
      ~(PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT))
    return platform::FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES)
    return platform::FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  // Names are per instance root: a process may serve pipes of more than one.
  std::string folder = platform::PipeFolder();
  std::string file = platform::PipeFileName(pipe_name);
  std::string key = folder + "/" + file;
  bool everyone = security && platform::EveryoneMayConnect(static_cast<PSECURITY_DESCRIPTOR>(
                                  security->lpSecurityDescriptor));
  std::shared_ptr<platform::PipeInstance> instance;  // released after the registry lock
  {
    platform::Registry& registry = platform::Pipes();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<platform::PipeName> served;
    auto it = registry.names.find(key);
    if (it != registry.names.end()) {
      served = it->second;
      if ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) || served->max_instances != max_instances)
        return platform::FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      if (max_instances != PIPE_UNLIMITED_INSTANCES &&
          static_cast<DWORD>(served->instances) >= served->max_instances)
        return platform::FailWith(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
    } else {
      served = platform::OpenPipeName(folder, file, pipe_name, max_instances, everyone);
      if (!served) return INVALID_HANDLE_VALUE;
      registry.names[key] = served;
    }
    ++served->instances;
    instance = std::make_shared<platform::PipeInstance>(key, served, access);
  }
  HANDLE handle = platform::InsertHandle(instance, security && security->bInheritHandle);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto instance = platform::LookupHandleAs<platform::PipeInstance>(pipe);
  if (!instance) return FALSE;
  if (overlapped) return platform::Fail(ERROR_NOT_SUPPORTED);
  return instance->Connect();
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto instance = platform::LookupHandleAs<platform::PipeInstance>(pipe);
  if (!instance) return FALSE;
  return instance->Disconnect();
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD time_out) {
  std::string pipe_name;
  platform::NetworkName network;
  if (name && platform::ParseNetworkName(name, &network) && network.is_pipe && !network.local &&
      platform::ValidPipeName(network.pipe_name))
    return platform::WaitRemotePipe(network.host, network.pipe_name);
  if (!platform::LocalPipeName(name, &pipe_name)) return FALSE;
  return platform::PipeNameIsServed(platform::PipeFolder(), pipe_name);
}

namespace platform {

BOOL PipeNameIsServed(const std::string& folder, const std::string& pipe_name) {
  std::string live_path = folder + "/" + PipeFileName(pipe_name) + ".live";
  platform::UniqueFd live(sys::Open(live_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!live.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return platform::Fail(ERROR_FILE_NOT_FOUND);
    return platform::FailWithErrno(errno);
  }
  // A read probe meets write locks only, which only a server can take (the file is its own and
  // read-only to everyone else).
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (sys::Fcntl(live.get(), F_OFD_GETLK, &probe) != 0) return platform::FailWithErrno(errno);
  if (probe.l_type == F_UNLCK) return platform::Fail(ERROR_FILE_NOT_FOUND);
  return TRUE;
}

}  // namespace platform

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
  platform::PipePeer peer;
  if (!platform::PipeClientPeer(pipe, &peer)) return FALSE;
  // A client of another computer is never a local account, whatever its name.
  if (peer.remote && !peer.authenticated) return platform::Fail(ERROR_CANNOT_IMPERSONATE);
  auto instance = platform::LookupHandleAs<platform::PipeInstance>(pipe);
  if (!instance) return FALSE;
  BOOL ok = instance->ImpersonateClient(peer);
  if (ok) SetLastError(ERROR_SUCCESS);
  return ok;
}
