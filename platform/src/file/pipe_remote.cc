// Remote pipes: the hello of another instance on this machine, the TCP handshake with the cluster's
// credentials (both sides), and the client's connection to another computer's pipe.
//
// TCP handshake, after the client's connect (integers little-endian, nonces 32 random bytes):
//   client: "QRTC", u16 length, pipe name, nonce Nc
//   server: "QRTS", nonce Ns, u32 length, credential of the server over "server", Nc, Ns, name
//   client: u32 length, credential of the client over "client", Ns, Nc, name
//   server: u32 result (0, or ERROR_ACCESS_DENIED and it closes)
// A credential names the account that asked for it and the address of the host that made it; each
// side takes the other's only for this connection's nonces, from a host of its host table at the
// address the connection shows, and the client takes the server only when it is the account the
// table names as that computer's service. Local hello (another instance's service, on this
// machine's pipe socket): "QRLH", u16 length, the computer's name; no answer.
#include "file/pipe_remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/syscall_table.h"
#include "file/host_table.h"
#include "file/io_object.h"
#include "net/munge_credential.h"
#include "platform/error.h"
#include "platform/instance.h"

namespace sys = platform::sys;

namespace platform {
namespace {

constexpr char kTcpClientMagic[4] = {'Q', 'R', 'T', 'C'};
constexpr char kTcpServerMagic[4] = {'Q', 'R', 'T', 'S'};
constexpr char kLocalHelloMagic[4] = {'Q', 'R', 'L', 'H'};
constexpr size_t kNonceSize = 32;
constexpr uint32_t kMaxCredential = 4096;
constexpr size_t kMaxName = 256;
constexpr int kConnectWaitMs = 10000;
constexpr int kHandshakeWaitMs = 30000;

bool SendAll(int fd, const std::string& bytes) {
  DWORD written = 0;
  return SocketWrite(fd, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
}

// Reads exactly `size` bytes; false with the last error (ERROR_BROKEN_PIPE at an early end).
bool ReceiveAll(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    DWORD got = 0;
    if (!SocketRead(fd, p, static_cast<DWORD>(size), &got)) return false;
    p += got;
    size -= got;
  }
  return true;
}

std::string U16(size_t value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
std::string U32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
bool ReceiveU32(int fd, uint32_t* value) {
  unsigned char bytes[4];
  if (!ReceiveAll(fd, bytes, 4)) return false;
  *value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool Nonce(std::string* nonce) {
  nonce->assign(kNonceSize, '\0');
  UniqueFd random(sys::Open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!random.valid()) return FailWithErrno(errno);
  size_t done = 0;
  while (done < kNonceSize) {
    ssize_t n = sys::Read(random.get(), nonce->data() + done, kNonceSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ERROR_GEN_FAILURE);
    done += static_cast<size_t>(n);
  }
  return true;
}

// What each side's credential seals: its role, the nonces (the other side's first) and the pipe.
std::string Binding(const char* role, const std::string& first, const std::string& second,
                    const std::string& pipe_name) {
  return std::string(role) + '\n' + first + second + Upper(pipe_name);
}

bool SendCredential(int fd, const std::string& root, const std::string& payload,
                    const std::string& prefix) {
  std::string credential;
  if (!EncodeCredential(MungeSocketPath(root), payload, &credential)) return false;
  return SendAll(fd, prefix + U32(static_cast<uint32_t>(credential.size())) + credential);
}

bool ReceiveCredential(int fd, std::string* credential) {
  uint32_t length = 0;
  if (!ReceiveU32(fd, &length)) return false;
  if (length == 0 || length > kMaxCredential) return Fail(ERROR_ACCESS_DENIED);
  credential->assign(length, '\0');
  return ReceiveAll(fd, credential->data(), length);
}

// Blocking reads and writes on `fd` time out after `ms` (0: never).
void SetSocketWait(int fd, int ms) {
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  sys::Setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sys::Setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

bool ServeTcpHandshake(int fd, const std::string& root, const std::string& pipe_name,
                       PipePeer* peer) {
  char magic[4];
  unsigned char length_bytes[2];
  if (!ReceiveAll(fd, magic, 4) || std::memcmp(magic, kTcpClientMagic, 4) != 0 ||
      !ReceiveAll(fd, length_bytes, 2))
    return Fail(ERROR_ACCESS_DENIED);
  size_t length = length_bytes[0] | length_bytes[1] << 8;
  if (length == 0 || length > kMaxName) return Fail(ERROR_ACCESS_DENIED);
  std::string name(length, '\0');
  std::string client_nonce(kNonceSize, '\0');
  if (!ReceiveAll(fd, name.data(), length) || !ReceiveAll(fd, client_nonce.data(), kNonceSize))
    return Fail(ERROR_ACCESS_DENIED);
  if (strcasecmp(name.c_str(), pipe_name.c_str()) != 0) return Fail(ERROR_FILE_NOT_FOUND);
  std::string server_nonce;
  if (!Nonce(&server_nonce)) return false;
  if (!SendCredential(fd, root, Binding("server", client_nonce, server_nonce, pipe_name),
                      std::string(kTcpServerMagic, 4) + server_nonce))
    return false;
  std::string credential;
  if (!ReceiveCredential(fd, &credential)) return false;
  CredentialFacts facts;
  HostEntry host;
  const bool proven = DecodeCredential(MungeSocketPath(root), credential, &facts) &&
                      facts.payload == Binding("client", server_nonce, client_nonce, pipe_name) &&
                      !facts.origin.empty() && facts.origin == peer->address &&
                      FindHostByAddress(root, peer->address, &host);
  SendAll(fd, U32(proven ? 0 : ERROR_ACCESS_DENIED));
  if (!proven) return Fail(ERROR_ACCESS_DENIED);
  peer->remote = true;
  peer->authenticated = true;
  peer->host = host.name;
  peer->uid = facts.uid;
  peer->peer_server = facts.uid == host.service_uid;
  return true;
}

bool ServeLocalHello(int fd, const std::string& root, PipePeer* peer) {
  char magic[4];
  ssize_t n;
  // Waits for all four bytes only while what came may still be the hello's start, so a client
  // that sends less and waits for an answer is not held up.
  int flags = MSG_PEEK;
  for (;;) {
    do {
      n = sys::Recv(fd, magic, sizeof magic, flags);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, kLocalHelloMagic, static_cast<size_t>(n)) != 0 || (flags & MSG_WAITALL))
      break;
    flags |= MSG_WAITALL;
  }
  if (n != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic, kLocalHelloMagic, 4) != 0)
    return true;  // a plain client of this computer: its request follows
  unsigned char length_bytes[2];
  if (!ReceiveAll(fd, magic, 4) || !ReceiveAll(fd, length_bytes, 2)) return false;
  size_t length = length_bytes[0] | length_bytes[1] << 8;
  if (length == 0 || length > kMaxName) return Fail(ERROR_ACCESS_DENIED);
  std::string name(length, '\0');
  if (!ReceiveAll(fd, name.data(), length)) return false;
  HostEntry host;
  // Every instance of this machine runs on the one kernel: the hello is the word of the account
  // that says it, taken only from the account the table names as that computer's service.
  if (FindHost(root, name, &host) && host.kind == HostKind::kInstance &&
      peer->uid == host.service_uid) {
    peer->remote = true;
    peer->authenticated = true;
    peer->host = host.name;
    peer->peer_server = true;
  }
  return true;
}

// Connects a new TCP socket to the entry's address within kConnectWaitMs.
DWORD ConnectTcp(const HostEntry& host, UniqueFd* out) {
  UniqueFd fd(sys::Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Win32FromErrno(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host.port);
  if (inet_pton(AF_INET, host.address.c_str(), &address.sin_addr) != 1) return ERROR_BAD_NETPATH;
  int rc = sys::Connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return ERROR_BAD_NETPATH;
  if (rc != 0) {
    pollfd wait{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = sys::Poll(&wait, 1, kConnectWaitMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    if (ready <= 0 || sys::Getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
        error != 0)
      return ERROR_BAD_NETPATH;
  }
  if (sys::Fcntl(fd.get(), F_SETFL, 0) != 0) return Win32FromErrno(errno);
  int on = 1;
  sys::Setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *out = std::move(fd);
  return 0;
}

// The client's side of the TCP handshake.
bool ClientTcpHandshake(int fd, const std::string& root, const HostEntry& host,
                        const std::string& pipe_name) {
  std::string client_nonce;
  if (!Nonce(&client_nonce)) return false;
  SetSocketWait(fd, kHandshakeWaitMs);
  if (!SendAll(fd,
               std::string(kTcpClientMagic, 4) + U16(pipe_name.size()) + pipe_name + client_nonce))
    return Fail(ERROR_BAD_NETPATH);
  char magic[4];
  std::string server_nonce(kNonceSize, '\0');
  std::string credential;
  if (!ReceiveAll(fd, magic, 4) || std::memcmp(magic, kTcpServerMagic, 4) != 0 ||
      !ReceiveAll(fd, server_nonce.data(), kNonceSize) || !ReceiveCredential(fd, &credential))
    return Fail(ERROR_ACCESS_DENIED);
  CredentialFacts facts;
  if (!DecodeCredential(MungeSocketPath(root), credential, &facts)) return false;
  if (facts.payload != Binding("server", client_nonce, server_nonce, pipe_name) ||
      facts.uid != host.service_uid || facts.origin != host.address)
    return Fail(ERROR_ACCESS_DENIED);
  if (!SendCredential(fd, root, Binding("client", server_nonce, client_nonce, pipe_name), ""))
    return false;
  uint32_t result = 0;
  if (!ReceiveU32(fd, &result)) return Fail(ERROR_ACCESS_DENIED);
  if (result != 0) return Fail(result);
  SetSocketWait(fd, 0);
  return true;
}

}  // namespace

bool ServePeerHandshake(int fd, const std::string& root, const std::string& pipe_name,
                        PipePeer* peer) {
  return peer->tcp ? ServeTcpHandshake(fd, root, pipe_name, peer) : ServeLocalHello(fd, root, peer);
}

HANDLE OpenRemotePipeClient(const std::string& host_name, const std::string& pipe_name,
                            DWORD desired_access, bool inheritable) {
  HostEntry host;
  const std::string root = InstanceRoot();
  if (!FindHost(root, host_name, &host)) return FailWith(ERROR_BAD_NETPATH, INVALID_HANDLE_VALUE);
  UniqueFd fd;
  if (host.kind == HostKind::kInstance) {
    if (DWORD error = ConnectPipeSocket(host.root + "/pipes", pipe_name, &fd))
      return FailWith(error, INVALID_HANDLE_VALUE);
    // The hello names this computer; the other side takes it only from a service's account.
    std::string me = ComputerNameSetting();
    if (!SendAll(fd.get(), std::string(kLocalHelloMagic, 4) + U16(me.size()) + me))
      return INVALID_HANDLE_VALUE;
  } else {
    if (DWORD error = ConnectTcp(host, &fd)) return FailWith(error, INVALID_HANDLE_VALUE);
    if (!ClientTcpHandshake(fd.get(), root, host, pipe_name)) return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertPipeClient(std::move(fd), desired_access, inheritable);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL WaitRemotePipe(const std::string& host_name, const std::string& pipe_name) {
  HostEntry host;
  if (!FindHost(InstanceRoot(), host_name, &host)) return Fail(ERROR_BAD_NETPATH);
  if (host.kind == HostKind::kTcp) return TRUE;  // known only by connecting
  return PipeNameIsServed(host.root + "/pipes", pipe_name);
}

bool OpenTcpListener(const std::string& pipe_name, UniqueFd* listener) {
  std::string port_text = Setting("pipeport", "");
  if (port_text.empty() ||
      strcasecmp(Setting("pipetcpname", "BatchPipe").c_str(), pipe_name.c_str()) != 0)
    return true;
  char* end = nullptr;
  unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (*end || port == 0 || port > 65535) return Fail(ERROR_INVALID_PARAMETER);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string bind_to = Setting("pipeaddress", "0.0.0.0");
  if (inet_pton(AF_INET, bind_to.c_str(), &address.sin_addr) != 1)
    return Fail(ERROR_INVALID_PARAMETER);
  UniqueFd fd(sys::Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return FailWithErrno(errno);
  int on = 1;
  sys::Setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sys::Bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      sys::Listen(fd.get(), SOMAXCONN) != 0)
    return FailWithErrno(errno);
  *listener = std::move(fd);
  return true;
}

}  // namespace platform
