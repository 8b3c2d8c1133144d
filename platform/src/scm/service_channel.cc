// The files and sockets a service process shares with its controllers: paths under
// <root>/services, fixed-size messages on SOCK_SEQPACKET sockets, the instance lock (an open file
// description lock, so it passes to the service process with the descriptor and a controller can
// test it without taking it) and the status file (replaced whole by rename, so readers never see
// half a record).
#include "scm/service_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/syscall_table.h"
#include "platform/error.h"
#include "platform/instance.h"

namespace platform {
namespace service_channel {
namespace {

// Gives services and their controllers three meeting points per service name: a socket for
// messages, a lock that tells whether an instance runs, and a status file. All three paths come
// from FilePath, so both sides agree on them by name alone. Messages and status records travel as
// raw structs marked with kMagic, so both sides need the same layout, and a wrong size or mark is
// reported as ERROR_INVALID_DATA. TakeLock and WriteStatusFile need the directory; TakeLock
// creates it, while WriteStatusFile relies on it being there.
struct StatusRecord {
  DWORD magic;
  DWORD pid;
  SERVICE_STATUS status;
};

// Covers just the first byte, which is enough because every lock and test here uses this same
// range, and a lock may lie beyond the end of an empty file. The zeroed l_pid is required for open
// file description locks.
struct flock WholeFileLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

}  // namespace

std::string Directory() { return InstancePath("services"); }

// Lower-casing makes "Spooler" and "SPOOLER" share one set of files, so the name is matched
// without regard to case.
std::string FilePath(const std::string& name, const char* suffix) {
  std::string file;
  for (char c : name) file += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Directory() + "/" + file + suffix;
}

bool EnsureDirectory() {
  std::string directory = Directory();
  // An existing directory counts as success, so repeated or simultaneous calls are fine. Mode 0700
  // limits access to the owner.
  if (sys::Mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return FailWithErrno(errno, ErrnoContext::kPath);
}

bool Send(int fd, const Message& message, bool dont_wait) {
  // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end the
  // process.
  int flags = MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t sent = sys::Send(fd, &message, sizeof message, flags);
    if (sent == static_cast<ssize_t>(sizeof message)) return true;
    if (sent < 0 && errno == EINTR) continue;
    // A short send is an error and is not continued, since a second send would arrive as a
    // separate packet.
    return FailWithErrno(sent < 0 ? errno : EPIPE);
  }
}

// Returns 1 with a message, 0 when the peer has closed, and -1 with the last error set. *message
// is written only for 1.
int Receive(int fd, Message* message, int timeout_ms) {
  struct pollfd wait = {fd, POLLIN, 0};
  for (;;) {
    int ready = sys::Poll(&wait, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      FailWithErrno(errno);
      return -1;
    }
    if (ready == 0) {
      SetLastError(ERROR_TIMEOUT);
      return -1;
    }
    break;
  }
  Message in;
  ssize_t got;
  do got = sys::Recv(fd, &in, sizeof in, 0);
  while (got < 0 && errno == EINTR);
  if (got == 0) return 0;
  if (got < 0) {
    // A reset means the peer has gone, so it is reported like an orderly close.
    if (errno == ECONNRESET) return 0;
    FailWithErrno(errno);
    return -1;
  }
  if (got != static_cast<ssize_t>(sizeof in) || in.magic != kMagic) {
    SetLastError(ERROR_INVALID_DATA);
    return -1;
  }
  *message = in;
  return 1;
}

UniqueFd Connect(const std::string& name) {
  std::string path = FilePath(name, ".sock");
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // ">=" keeps room for the NUL that the copy below includes.
  if (path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(sys::Socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int rc;
  do rc = sys::Connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) fd.Reset();
  return fd;
}

// Opens its own file description, so it sees a conflict even when this same process holds the
// lock. A missing file means that no instance holds it.
bool LockHeld(const std::string& name) {
  UniqueFd fd(sys::Open(FilePath(name, ".lock").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct flock lock = WholeFileLock(F_WRLCK);
  // The kernel sets l_type to F_UNLCK when the lock could be taken and otherwise describes the
  // holder; nothing is acquired.
  return sys::Fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The returned descriptor is the lock: it is held until every duplicate of it is closed, so the
// caller must keep it open. An invalid one means failure, with the last error set.
UniqueFd TakeLock(const std::string& name) {
  if (!EnsureDirectory()) return UniqueFd();
  UniqueFd fd(sys::Open(FilePath(name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    FailWithErrno(errno, ErrnoContext::kPath);
    return fd;
  }
  struct flock lock = WholeFileLock(F_WRLCK);
  if (sys::Fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    // Saved first because closing the descriptor may change errno.
    int error = errno;
    fd.Reset();
    if (error == EAGAIN || error == EACCES)
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    else
      FailWithErrno(error);
  }
  return fd;
}

bool WriteStatusFile(const std::string& name, const SERVICE_STATUS& status, DWORD pid) {
  std::string path = FilePath(name, ".status");
  // One temporary name per process, so that two writers never share a half-written file.
  std::string temp = path + "." + std::to_string(getpid()) + ".new";
  UniqueFd fd(sys::Open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return FailWithErrno(errno, ErrnoContext::kPath);
  StatusRecord record{kMagic, pid, status};
  ssize_t written = sys::Write(fd.get(), &record, sizeof record);
  // A failed write keeps its errno, and a short one is reported as EIO; either way the rename is
  // skipped and the old status file stays.
  int error = written == static_cast<ssize_t>(sizeof record) ? 0 : (written < 0 ? errno : EIO);
  fd.Reset();
  if (error == 0 && sys::Rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    sys::Unlink(temp.c_str());
    return FailWithErrno(error);
  }
  return true;
}

// *status and *pid are set only after the size and mark have been checked, so a failure leaves
// them untouched.
bool ReadStatusFile(const std::string& name, SERVICE_STATUS* status, DWORD* pid) {
  UniqueFd fd(sys::Open(FilePath(name, ".status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FailWithErrno(errno);
  StatusRecord record{};
  ssize_t got = sys::Read(fd.get(), &record, sizeof record);
  if (got != static_cast<ssize_t>(sizeof record) || record.magic != kMagic) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  *status = record.status;
  *pid = record.pid;
  return true;
}

// {"a", "bc"} becomes the header with control 2, then 'a', NUL, 'b', 'c', NUL. An empty argument
// is a lone NUL and so survives the trip.
std::vector<char> PackArguments(const std::vector<std::string>& arguments) {
  Message header;
  header.op = kArguments;
  header.control = static_cast<DWORD>(arguments.size());
  std::vector<char> packet(reinterpret_cast<const char*>(&header),
                           reinterpret_cast<const char*>(&header) + sizeof header);
  for (const std::string& argument : arguments) {
    packet.insert(packet.end(), argument.begin(), argument.end());
    packet.push_back('\0');
  }
  return packet;
}

// No header is skipped, so `bytes` must start at the first argument.
std::vector<std::string> UnpackArguments(const char* bytes, size_t size) {
  std::vector<std::string> arguments;
  size_t at = 0;
  while (at < size) {
    const char* end = static_cast<const char*>(std::memchr(bytes + at, '\0', size - at));
    // For the five bytes of "a", NUL, "bc", NUL, `at` goes 0, 2, 5 and the loop ends. A last
    // argument without its NUL takes all the remaining bytes.
    size_t length = end ? static_cast<size_t>(end - (bytes + at)) : size - at;
    arguments.emplace_back(bytes + at, length);
    at += length + 1;
  }
  return arguments;
}

}  // namespace service_channel
}  // namespace platform
