// The service process's side of service control: StartServiceCtrlDispatcherA connects to the
// controller through the channel the process inherited, listens on the service's control socket,
// runs the service's main routine on a thread of its own and serves controls on the calling
// thread until the service reports SERVICE_STOPPED. SetServiceStatus keeps the one status record,
// writes it to the status file and sends it to every subscribed controller.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/syscall_table.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "scm/service_channel.h"

namespace platform {
namespace {

namespace channel = service_channel;

const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5C0);

struct Dispatcher {
  std::mutex lock;
  bool active = false;
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  std::vector<int> subscribers;  // descriptors of connections (held by the serving loop)
  UniqueFd wake;
  bool stopped = false;
  // The service main routine's arguments, kept for the life of the process.
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  LPSERVICE_MAIN_FUNCTIONA main = nullptr;
};

Dispatcher& State() {
  static Dispatcher* state = new Dispatcher;
  return *state;
}

std::atomic<bool> g_dispatcher_started{false};

int EnvironmentFd(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return -1;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end || value < 0 || value > 65535) return -1;
  struct stat st {};
  if (sys::Fstat(static_cast<int>(value), &st) != 0) return -1;
  return static_cast<int>(value);
}

void ForgetVariable(const char* variable) {
  unsetenv(variable);
  SetEnvironmentVariableA(variable, nullptr);
}

bool PeerMayControl(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (sys::Getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

// The listening control socket, or none with the last error.
UniqueFd Listen(const std::string& name) {
  if (!channel::EnsureDirectory()) return UniqueFd();
  std::string path = channel::FilePath(name, ".sock");
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return FailWith(ERROR_FILENAME_EXCED_RANGE, UniqueFd());
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(sys::Socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return FailWith(Win32FromErrno(errno), UniqueFd());
  // The instance lock is ours, so a socket file left there belongs to an ended process.
  sys::Unlink(path.c_str());
  if (sys::Bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      sys::Chmod(path.c_str(), 0600) != 0 || sys::Listen(fd.get(), 16) != 0)
    return FailWith(Win32FromErrno(errno, ErrnoContext::kPath), UniqueFd());
  return fd;
}

DWORD WINAPI RunServiceMain(LPVOID) {
  Dispatcher& d = State();
  d.main(static_cast<DWORD>(d.argv.size() - 1), d.argv.data());
  return 0;
}

// Whether the service in its current state takes `control`; ERROR_SUCCESS or the reason.
DWORD CheckControlLocked(const Dispatcher& d, DWORD control) {
  DWORD state = d.status.dwCurrentState;
  if (!d.handler || state == SERVICE_STOPPED || state == SERVICE_START_PENDING ||
      state == SERVICE_STOP_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD accepted = d.status.dwControlsAccepted;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return accepted & SERVICE_ACCEPT_STOP ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? ERROR_SUCCESS
                                                      : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_INTERROGATE:
      return ERROR_SUCCESS;
    default:
      return control >= 128 && control <= 255 ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
  }
}

channel::Message ReplyLocked(const Dispatcher& d, DWORD error) {
  channel::Message reply;
  reply.op = channel::kReply;
  reply.error = error;
  reply.pid = static_cast<DWORD>(getpid());
  reply.status = d.status;
  return reply;
}

// Serves one request from a controller. False when the connection is to be closed.
bool Serve(Dispatcher& d, int fd) {
  channel::Message request;
  if (channel::Receive(fd, &request, 0) != 1) return false;
  switch (request.op) {
    case channel::kQuery: {
      std::lock_guard<std::mutex> guard(d.lock);
      return channel::Send(fd, ReplyLocked(d, ERROR_SUCCESS), true);
    }
    case channel::kSubscribe: {
      std::lock_guard<std::mutex> guard(d.lock);
      if (!channel::Send(fd, ReplyLocked(d, ERROR_SUCCESS), true)) return false;
      d.subscribers.push_back(fd);
      return true;
    }
    case channel::kControl: {
      DWORD error;
      LPHANDLER_FUNCTION handler;
      {
        std::lock_guard<std::mutex> guard(d.lock);
        error = CheckControlLocked(d, request.control);
        handler = d.handler;
      }
      // The handler runs without the lock: it reports its new state with SetServiceStatus.
      if (error == ERROR_SUCCESS) handler(request.control);
      std::lock_guard<std::mutex> guard(d.lock);
      return channel::Send(fd, ReplyLocked(d, error), true);
    }
    default:
      return false;
  }
}

void ForgetSubscriberLocked(Dispatcher& d, int fd) {
  d.subscribers.erase(std::remove(d.subscribers.begin(), d.subscribers.end(), fd),
                      d.subscribers.end());
}

// Serves the controllers' connections (the inherited channel first) until the service stops.
void ServeUntilStopped(Dispatcher& d, int listener, UniqueFd inherited) {
  std::vector<UniqueFd> clients;
  if (inherited.valid()) clients.push_back(std::move(inherited));
  for (;;) {
    std::vector<struct pollfd> fds;
    fds.push_back({d.wake.get(), POLLIN, 0});
    fds.push_back({listener, POLLIN, 0});
    for (const UniqueFd& c : clients) fds.push_back({c.get(), POLLIN, 0});
    if (sys::Poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.stopped) break;
    }
    if (fds[1].revents & POLLIN) {
      UniqueFd fd(sys::Accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.valid() && PeerMayControl(fd.get())) clients.push_back(std::move(fd));
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (Serve(d, fd)) continue;
      std::lock_guard<std::mutex> guard(d.lock);
      ForgetSubscriberLocked(d, fd);
      clients.erase(std::find_if(clients.begin(), clients.end(),
                                 [fd](const UniqueFd& c) { return c.get() == fd; }));
    }
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.stopped) break;
  }
  std::lock_guard<std::mutex> guard(d.lock);
  d.subscribers.clear();
  clients.clear();
}

}  // namespace
}  // namespace platform

namespace channel = platform::service_channel;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  // Before the channel is looked for: the first call took it out of the environment.
  if (platform::g_dispatcher_started.load()) return platform::Fail(ERROR_SERVICE_ALREADY_RUNNING);
  int inherited_fd = platform::EnvironmentFd(channel::kChannelVariable);
  int lock_fd = platform::EnvironmentFd(channel::kLockVariable);
  const char* name_text = std::getenv(channel::kNameVariable);
  if (inherited_fd < 0 || lock_fd < 0 || !name_text || !*name_text)
    return platform::Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (platform::g_dispatcher_started.exchange(true))
    return platform::Fail(ERROR_SERVICE_ALREADY_RUNNING);
  platform::UniqueFd inherited(inherited_fd), lock(lock_fd);
  std::string name = name_text;
  // Programs the service starts must neither hold the lock nor believe they are services too.
  platform::sys::Fcntl(inherited.get(), F_SETFD, FD_CLOEXEC);
  platform::sys::Fcntl(lock.get(), F_SETFD, FD_CLOEXEC);
  platform::ForgetVariable(channel::kChannelVariable);
  platform::ForgetVariable(channel::kLockVariable);
  platform::ForgetVariable(channel::kNameVariable);

  const SERVICE_TABLE_ENTRYA* entry = nullptr;
  size_t count = 0;
  for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceName; ++e, ++count)
    if (!entry && strcasecmp(e->lpServiceName, name.c_str()) == 0) entry = e;
  if (!entry && count == 1) entry = table;
  if (!entry) return platform::Fail(ERROR_SERVICE_NOT_IN_EXE);

  // The starter sends the start arguments first.
  std::vector<char> packet(65536);
  std::vector<std::string> arguments;
  struct pollfd wait = {inherited.get(), POLLIN, 0};
  if (platform::sys::Poll(&wait, 1, channel::kRequestTimeoutMs) == 1) {
    ssize_t got = platform::sys::Recv(inherited.get(), packet.data(), packet.size(), 0);
    channel::Message header;
    if (got >= static_cast<ssize_t>(sizeof header)) {
      std::memcpy(&header, packet.data(), sizeof header);
      if (header.magic == channel::kMagic && header.op == channel::kArguments)
        arguments = channel::UnpackArguments(packet.data() + sizeof header, got - sizeof header);
    }
  }

  platform::Dispatcher& d = platform::State();
  platform::UniqueFd listener = platform::Listen(name);
  if (!listener.valid()) return FALSE;
  d.wake.Reset(platform::sys::Eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!d.wake.valid()) return platform::FailWithErrno(errno);
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = true;
    d.name = name;
    d.main = entry->lpServiceProc;
    d.arguments.push_back(name);
    d.arguments.insert(d.arguments.end(), arguments.begin(), arguments.end());
    for (std::string& a : d.arguments) d.argv.push_back(a.data());
    d.argv.push_back(nullptr);
    channel::WriteStatusFile(name, d.status, static_cast<DWORD>(getpid()));
    // The starter hears every status from the first one on (a detached starter has closed its end
    // by then, and a failed send drops it).
    d.subscribers.push_back(inherited.get());
  }
  channel::Message hello;
  hello.op = channel::kHello;
  hello.pid = static_cast<DWORD>(getpid());
  channel::Send(inherited.get(), hello);

  HANDLE thread = CreateThread(nullptr, 0, platform::RunServiceMain, nullptr, 0, nullptr);
  if (!thread) {
    std::lock_guard<std::mutex> guard(d.lock);
    d.subscribers.clear();
    return FALSE;
  }
  CloseHandle(thread);

  platform::ServeUntilStopped(d, listener.get(), std::move(inherited));

  // Socket first, lock last: whoever takes the lock next finds no listener of ours.
  listener.Reset();
  platform::sys::Unlink(channel::FilePath(name, ".sock").c_str());
  lock.Reset();
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler) {
  platform::Dispatcher& d = platform::State();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.active || !handler || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (strcasecmp(name, d.name.c_str()) != 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  return platform::kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  platform::Dispatcher& d = platform::State();
  std::lock_guard<std::mutex> guard(d.lock);
  if (handle != platform::kStatusHandle || !d.handler) return platform::Fail(ERROR_INVALID_HANDLE);
  if (!status || status->dwCurrentState < SERVICE_STOPPED ||
      status->dwCurrentState > SERVICE_PAUSED)
    return platform::Fail(ERROR_INVALID_DATA);
  if (d.stopped) return platform::Fail(ERROR_INVALID_HANDLE);
  d.status = *status;
  // A stopped service takes no controls, whatever it last said it accepts.
  if (d.status.dwCurrentState == SERVICE_STOPPED) d.status.dwControlsAccepted = 0;
  DWORD pid = static_cast<DWORD>(getpid());
  channel::WriteStatusFile(d.name, d.status, pid);
  channel::Message change;
  change.op = channel::kStatus;
  change.pid = pid;
  change.status = d.status;
  // A subscriber that does not keep up is dropped rather than allowed to stall the service.
  for (auto it = d.subscribers.begin(); it != d.subscribers.end();) {
    if (channel::Send(*it, change, true)) {
      ++it;
    } else {
      platform::sys::Shutdown(*it, SHUT_RDWR);
      it = d.subscribers.erase(it);
    }
  }
  if (status->dwCurrentState == SERVICE_STOPPED) {
    d.stopped = true;
    uint64_t one = 1;
    (void)!platform::sys::Write(d.wake.get(), &one, sizeof one);
  }
  return TRUE;
}
