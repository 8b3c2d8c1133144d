// Private: what a service process and its controllers share. Every service has, under
// <root>/services/, an instance lock (<name>.lock, held by the service's process for its life),
// a control socket (<name>.sock, on which the service's dispatcher answers controllers) and its
// last reported status (<name>.status). Messages are fixed-size records on SOCK_SEQPACKET sockets.
#pragma once

#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "platform/service.h"
#include "platform/types.h"

namespace platform {
namespace service_channel {

// Variables a service process finds in its environment.
inline constexpr const char kChannelVariable[] = "QARDEN_SERVICE_CHANNEL";  // inherited socket fd
inline constexpr const char kLockVariable[] = "QARDEN_SERVICE_LOCK";        // instance lock fd
inline constexpr const char kNameVariable[] = "QARDEN_SERVICE_NAME";

inline constexpr DWORD kMagic = 0x51534331;  // "QSC1"
inline constexpr int kRequestTimeoutMs = 30000;

enum Op : DWORD {
  kHello = 1,      // service -> starter: the dispatcher is connected (pid set)
  kArguments = 2,  // starter -> service: the start arguments follow the record
  kQuery = 3,      // controller -> service: reply with the status
  kSubscribe = 4,  // controller -> service: reply with the status, then send every change
  kControl = 5,    // controller -> service: run the handler for `control`, reply
  kReply = 6,      // service -> controller: `error` and the status after the request
  kStatus = 7,     // service -> subscriber: a status just reported
};

struct Message {
  DWORD magic = kMagic;
  DWORD op = 0;
  DWORD control = 0;
  DWORD error = 0;
  DWORD pid = 0;
  SERVICE_STATUS status{};
};

// <root>/services, and the files of service `name` in it (names are case-insensitive, so the files
// use the lower-case name).
std::string Directory();
std::string FilePath(const std::string& name, const char* suffix);
// Creates <root>/services (mode 0700) if needed. False with the last error.
bool EnsureDirectory();

// Sends one message (never blocks on a full peer when `dont_wait`). False with the last error.
bool Send(int fd, const Message& message, bool dont_wait = false);
// Receives one message within `timeout_ms` (-1: no limit). Returns 1 for a message, 0 when the
// peer closed, -1 with the last error (ERROR_TIMEOUT when the time passed).
int Receive(int fd, Message* message, int timeout_ms);

// Connects to the control socket of `name`: the descriptor, or none when no dispatcher listens
// there.
UniqueFd Connect(const std::string& name);

// Whether a process of the service holds its instance lock (without taking the lock).
bool LockHeld(const std::string& name);
// Opens the lock file and takes the instance lock: the descriptor (close-on-exec), or none with
// ERROR_SERVICE_ALREADY_RUNNING when a process of the service holds it, or another error.
UniqueFd TakeLock(const std::string& name);

// The status file: the last status the service reported and its process id.
bool WriteStatusFile(const std::string& name, const SERVICE_STATUS& status, DWORD pid);
bool ReadStatusFile(const std::string& name, SERVICE_STATUS* status, DWORD* pid);

// Packs the start arguments after a kArguments record, and reads them back.
std::vector<char> PackArguments(const std::vector<std::string>& arguments);
std::vector<std::string> UnpackArguments(const char* bytes, size_t size);

}  // namespace service_channel
}  // namespace platform
