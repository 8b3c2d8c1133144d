// Private: the objects behind file and pipe handles. ReadFile, WriteFile and FlushFileBuffers
// dispatch through IoObject; process creation asks an inheritable handle for its descriptor.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/kernel_object.h"
#include "core/unique_fd.h"
#include "platform/error.h"
#include "platform/file.h"

struct ucred;

namespace platform {

class IoObject : public KernelObject {
 public:
  virtual BOOL Read(void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) = 0;
  virtual BOOL Write(const void* buffer, DWORD to_write, DWORD* written,
                     OVERLAPPED* overlapped) = 0;
  virtual BOOL Flush() = 0;
  // The descriptor a child process gets for this handle as a standard handle; -1 when there is
  // none (a pipe instance that is not connected).
  virtual int Fd() const = 0;
};

// Socket helpers shared by both ends of a pipe. Read returns at least one byte or fails
// (ERROR_BROKEN_PIPE at the end, ERROR_UNEXP_NET_ERR once it reaches an abort of the other end);
// Write sends everything or fails (ERROR_NO_DATA when the peer is gone). SocketAbort marks the
// connection's end as abortive: on the local socket a one-byte message with a descriptor
// attached (which no write of the stream carries), over TCP a reset when the descriptor closes.
// With `wait` false the local mark is sent only if the other end's buffer has room for it now
// (else ERROR_PIPE_BUSY); the reset never waits.
BOOL SocketRead(int fd, void* buffer, DWORD to_read, DWORD* read);
BOOL SocketWrite(int fd, const void* buffer, DWORD to_write, DWORD* written);
BOOL SocketAbort(int fd, bool wait = true);

struct PipePeer;
// The client of a connected server instance: its local credentials, taken when it connected, or
// the identity of another computer's account its handshake proved (file/pipe_remote.h). False
// with ERROR_CANNOT_IMPERSONATE until data has been read from the client (when `require_read`),
// ERROR_PIPE_LISTENING (or ERROR_PIPE_NOT_CONNECTED) without a client, ERROR_INVALID_HANDLE for
// other handles.
bool PipeClientPeer(HANDLE pipe, PipePeer* peer, bool require_read = true);

// Where a path beginning with two separators points: `\\HOST\pipe\NAME` (pipe set, local when
// HOST is "." or this computer's name) or another network name.
struct NetworkName {
  bool is_pipe = false;
  bool local = false;
  std::string host;       // HOST, as given
  std::string pipe_name;  // NAME, as given
};
// True when `path` starts with two separators; fills `name`.
bool ParseNetworkName(const char* path, NetworkName* name);

// The client side of CreateFileA for a local pipe name.
HANDLE OpenPipeClient(const std::string& pipe_name, DWORD desired_access, bool inheritable);

// The socket file name of a pipe name (upper case, escaped, long names hashed).
std::string PipeFileName(const std::string& name);
// Connects a new blocking socket to the pipe `pipe_name` served in the pipe folder `folder`: 0, or
// ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND (nobody serves it), ERROR_PIPE_BUSY, the system's error.
DWORD ConnectPipeSocket(const std::string& folder, const std::string& pipe_name, UniqueFd* fd);
// A client pipe handle owning the connected `fd`; null with the last error.
HANDLE InsertPipeClient(UniqueFd fd, DWORD desired_access, bool inheritable);
// WaitNamedPipeA's answer for the pipe `pipe_name` of the pipe folder `folder`.
BOOL PipeNameIsServed(const std::string& folder, const std::string& pipe_name);

// The Win32 reading of an ENOENT for `posix_path`: ERROR_PATH_NOT_FOUND when the directory that
// would hold it is missing, ERROR_FILE_NOT_FOUND otherwise. Other errno values go through the
// table with `context`.
DWORD Win32FromPathErrno(int error_number, const std::string& posix_path,
                         ErrnoContext context = ErrnoContext::kFile);
BOOL FailWithPathErrno(int error_number, const std::string& posix_path,
                       ErrnoContext context = ErrnoContext::kFile);

// 0 when no handle of this process to the file (device, inode) forbids deleting or renaming it,
// else ERROR_SHARING_VIOLATION.
DWORD DeleteSharingConflict(unsigned long long device, unsigned long long inode);

// Win32 attributes of a file from its status; `name` is its last component (a leading dot hides).
DWORD AttributesFromStat(const struct stat& st, const std::string& name);

// A FILETIME (100 ns since 1601) from a POSIX time.
FILETIME FileTimeFromTimespec(const struct timespec& time);

}  // namespace platform
