// The controller's side of service control: manager and service handles, the database calls, and
// start, control, query and supervision of service processes. The status of a service is read from
// its status file and instance lock, so queries never wait for the service; controls go to the
// dispatcher's control socket and are answered after the service's handler has run.
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/kernel_object.h"
#include "core/syscall_table.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/service.h"
#include "scm/service_channel.h"
#include "scm/service_database.h"
#include "scm/service_process.h"

namespace platform {
namespace {

namespace channel = service_channel;

// The object behind a manager handle. It holds only the rights granted when the manager was
// opened, already mapped to specific bits and constant from then on. CreateServiceA tests them;
// OpenServiceA only needs the handle to be of this type.
class ScManager : public KernelObject {
 public:
  explicit ScManager(DWORD access) : access(access) {}
  const DWORD access;
};

// The object behind a service handle. The name and the rights are constant, so calls read them
// without the mutex. The mutex guards the subscription and the latest status, which belong to
// WaitForServiceStatusChange. Two handles to one service are two objects, each with its own
// subscription.
class ScService : public KernelObject {
 public:
  ScService(std::string name, DWORD access) : name(std::move(name)), access(access) {}
  const std::string name;
  const DWORD access;
  std::mutex lock;
  UniqueFd subscription;  // a subscribed connection to the dispatcher, for waits
  // The last status a wait on this handle took in. A wait that times out on an open subscription
  // returns it instead of reading the status file again.
  SERVICE_STATUS_PROCESS latest{};
};

// Service and manager handles live in the same table as other handles and are only cast to another
// type, so the kind of object has to be checked at lookup.
SC_HANDLE ToScHandle(HANDLE handle) { return reinterpret_cast<SC_HANDLE>(handle); }
HANDLE FromScHandle(SC_HANDLE handle) { return reinterpret_cast<HANDLE>(handle); }

// A DWORD_PTR-sized generic mapping of the service rights: GENERIC_ALL, READ, WRITE, EXECUTE.
DWORD MapServiceAccess(DWORD access) {
  if (access & 0x10000000u) access |= SERVICE_ALL_ACCESS;
  if (access & 0x80000000u)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & 0x40000000u) access |= SERVICE_CHANGE_CONFIG;
  if (access & 0x20000000u)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  // Drops the top byte, where the generic bits are, because LookupService compares specific rights
  // only. For example, 0x20000000 comes out as start, stop, pause/continue and user-defined
  // control, without the generic bit itself.
  return access & 0x00FFFFFFu;
}

// Same scheme as MapServiceAccess, except that the right to connect is added in every case: a
// request for 0 still yields SC_MANAGER_CONNECT.
DWORD MapManagerAccess(DWORD access) {
  if (access & 0x10000000u) access |= SC_MANAGER_ALL_ACCESS;
  if (access & 0x80000000u) access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (access & 0x40000000u) access |= SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE;
  if (access & 0x20000000u) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  return (access & 0x00FFFFFFu) | SC_MANAGER_CONNECT;
}

// A null or empty machine name means this computer. Otherwise the name, with or without two
// leading backslashes, must equal the configured computer name without regard to case.
bool IsLocalMachine(LPCSTR machine) {
  if (!machine || !*machine) return true;
  const char* name = machine;
  if (name[0] == '\\' && name[1] == '\\') name += 2;
  return strcasecmp(name, ComputerNameSetting().c_str()) == 0;
}

// Accepts 1 to 256 bytes. The name becomes part of a registry path and of file names, so both
// kinds of slash are refused, as are control characters. The cast to unsigned matters where char
// is signed: a byte such as 0xC3 would otherwise be negative, count as below 0x20 and be refused.
bool ValidServiceName(LPCSTR name) {
  if (!name || !*name) return false;
  size_t length = std::strlen(name);
  if (length > 256) return false;
  for (const char* c = name; *c; ++c)
    if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20) return false;
  return true;
}

// Resolves a handle and checks that every bit of `needed` was granted, not just one of them. The
// shared pointer keeps the object alive for the length of the call even if another thread closes
// the handle meanwhile.
std::shared_ptr<ScService> LookupService(SC_HANDLE handle, DWORD needed) {
  auto service = LookupHandleAs<ScService>(FromScHandle(handle));
  if (!service) return nullptr;
  if ((service->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return service;
}

// The status as controllers see it, from the status file and the instance lock.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& name) {
  // The lock is tested before the file is read. The process holds the lock for its life, so once
  // it is free the file has that process's last word. In the other order, a service that stopped
  // between the two steps would show an old running state with a free lock and be taken for
  // aborted.
  bool held = channel::LockHeld(name);
  SERVICE_STATUS status{};
  DWORD pid = 0;
  bool known = channel::ReadStatusFile(name, &status, &pid);
  SERVICE_STATUS_PROCESS out{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  if (held) {
    if (known) {
      // SERVICE_STATUS_PROCESS begins with the same fields in the same order as SERVICE_STATUS,
      // which is what makes this copy valid. The process id comes after them and is set
      // separately.
      std::memcpy(&out, &status, sizeof status);
      out.dwProcessId = pid;
    } else {
      // The lock is held but there is no readable status, as when a starter has taken the lock and
      // not yet written the file. The process id stays 0.
      out.dwCurrentState = SERVICE_START_PENDING;
    }
    return out;
  }
  // With the lock free the state is stopped whatever the file says; the file only decides the exit
  // code. The process id stays 0 on all these paths, which IsRunning relies on.
  out.dwCurrentState = SERVICE_STOPPED;
  if (!known) {
    out.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  } else if (status.dwCurrentState == SERVICE_STOPPED) {
    std::memcpy(&out, &status, sizeof status);
  } else {
    out.dwWin32ExitCode = ERROR_PROCESS_ABORTED;  // the process ended without saying it stopped
  }
  return out;
}

// A service that has reported SERVICE_STOPPED but whose process still holds the lock has a nonzero
// process id and counts as running. Its entry is then marked for delete rather than removed while
// the process is finishing.
bool IsRunning(const SERVICE_STATUS_PROCESS& status) {
  return status.dwCurrentState != SERVICE_STOPPED || status.dwProcessId != 0;
}

// Copies the leading fields the two structures share and leaves out the process id and flags. A
// null `out` is ignored.
void ToStatus(const SERVICE_STATUS_PROCESS& in, LPSERVICE_STATUS out) {
  if (out) std::memcpy(out, &in, sizeof *out);
}

// The service type and the flags are not compared. The process id is, so a restart that ends up in
// the same state still shows as a change.
bool Differs(const SERVICE_STATUS_PROCESS& a, const SERVICE_STATUS_PROCESS& b) {
  return a.dwCurrentState != b.dwCurrentState || a.dwCheckPoint != b.dwCheckPoint ||
         a.dwWaitHint != b.dwWaitHint || a.dwControlsAccepted != b.dwControlsAccepted ||
         a.dwWin32ExitCode != b.dwWin32ExitCode ||
         a.dwServiceSpecificExitCode != b.dwServiceSpecificExitCode ||
         a.dwProcessId != b.dwProcessId;
}

SERVICE_STATUS_PROCESS FromMessage(const channel::Message& message) {
  SERVICE_STATUS_PROCESS out{};
  std::memcpy(&out, &message.status, sizeof message.status);
  out.dwProcessId = message.pid;
  return out;
}

// Reads the configuration and takes the instance lock for a start: the lock, or none with the
// last error.
UniqueFd PrepareStart(const ScService& service, ServiceConfig* config) {
  // All checks on the configuration come before the lock is taken, so a refused start leaves the
  // lock and the status file as they were.
  DWORD error = ReadServiceConfig(service.name, config);
  if (error == ERROR_SUCCESS && config->delete_pending) error = ERROR_SERVICE_MARKED_FOR_DELETE;
  if (error == ERROR_SUCCESS && config->start == SERVICE_DISABLED) error = ERROR_SERVICE_DISABLED;
  if (error != ERROR_SUCCESS) return FailWith(error, UniqueFd());
  UniqueFd lock = channel::TakeLock(config->name);
  if (!lock.valid()) return lock;
  // Replaces the status of the previous run while the lock is held. Without this, controllers
  // would see the held lock together with the old status, such as a stop from last time, until the
  // new process reported. Process id 0 stands until the service reports its own.
  SERVICE_STATUS starting{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  // Giving up the lock makes the returned descriptor invalid, which is how callers see the
  // failure.
  if (!channel::WriteStatusFile(config->name, starting, 0)) lock.Reset();  // keeps the last error
  return lock;
}

// Overwrites the start-pending status written by PrepareStart. If that stayed in the file with the
// lock free, CurrentStatus would report ERROR_PROCESS_ABORTED; now a start that failed with error
// 2 shows as stopped with exit code 2.
void RecordFailedStart(const std::string& name, DWORD error) {
  SERVICE_STATUS failed{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, error, 0, 0, 0};
  channel::WriteStatusFile(name, failed, 0);
}

// Copies the arguments into owned strings. A null `argv` gives an empty list whatever `argc` says,
// and a null entry becomes an empty string, since a std::string cannot be built from null.
std::vector<std::string> Arguments(DWORD argc, LPCSTR* argv) {
  std::vector<std::string> arguments;
  for (DWORD i = 0; argv && i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  return arguments;
}

// Sends one control and reads the answer; see ControlService.
BOOL SendControl(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS* status) {
  // Each control uses its own connection, closed before returning. `*status` is filled in on every
  // path: from the reply if there is one, otherwise from the status file and the lock.
  UniqueFd fd = channel::Connect(name);
  if (!fd.valid()) {
    *status = CurrentStatus(name);
    // Nobody answers on the socket. If the process exists and has not reported a stop, for
    // instance while it is still starting, it cannot take controls now; otherwise the service is
    // not active.
    return Fail(IsRunning(*status) && status->dwCurrentState != SERVICE_STOPPED
                    ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                    : ERROR_SERVICE_NOT_ACTIVE);
  }
  channel::Message request;
  request.op = channel::kControl;
  request.control = control;
  channel::Message reply;
  // A failed send counts as 0, the same as a peer that closed, so both are handled below as a
  // dispatcher that went away.
  int rc = channel::Send(fd.get(), request)
               ? channel::Receive(fd.get(), &reply, channel::kRequestTimeoutMs)
               : 0;
  // Saved here because closing the socket and reading the current status may change the last
  // error. It is only used when Receive returned -1.
  DWORD receive_error = GetLastError();
  fd.Reset();
  if (rc == 1) {
    *status = FromMessage(reply);
    // A reply carries the service's status even when it reports an error, so the caller gets both.
    return reply.error == ERROR_SUCCESS ? TRUE : Fail(reply.error);
  }
  *status = CurrentStatus(name);
  // A timeout is an error even for a stop: the dispatcher still has the connection open and has
  // not answered within kRequestTimeoutMs, 30 seconds.
  if (rc < 0 && receive_error == ERROR_TIMEOUT) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  // The dispatcher went away while the control ran: a stop did what it was meant to.
  if (control == SERVICE_CONTROL_STOP) return TRUE;
  // For any other control a vanished dispatcher means no one confirmed it, so it fails.
  return Fail(ERROR_SERVICE_NOT_ACTIVE);
}

}  // namespace
}  // namespace platform

using platform::ScManager;
using platform::ScService;
namespace channel = platform::service_channel;

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD desired_access) {
  if (!platform::IsLocalMachine(machine)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  // A null database name means the active one, the only one there is.
  if (database && strcasecmp(database, SERVICES_ACTIVE_DATABASEA) != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  // Creates the services key if it is missing, so later calls through the manager find a database
  // to read.
  DWORD error = platform::OpenServiceDatabase();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  return platform::ToScHandle(platform::InsertHandle(
      std::make_shared<ScManager>(platform::MapManagerAccess(desired_access))));
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag_id,
                         LPCSTR dependencies, LPCSTR start_name, LPCSTR password) {
  auto scm = platform::LookupHandleAs<ScManager>(platform::FromScHandle(manager));
  if (!scm) return nullptr;
  if (!(scm->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!platform::ValidServiceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The interactive flag is masked out before the comparison: 0x110 (own process, interactive)
  // becomes 0x10 and passes, while a shared-process type or a driver type fails.
  bool bad_type = (service_type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS;
  bool bad_start = start_type != SERVICE_AUTO_START && start_type != SERVICE_DEMAND_START &&
                   start_type != SERVICE_DISABLED;
  // Groups, tags and dependencies are refused instead of being dropped silently; null or empty
  // strings count as not given. `error_control` is unsigned, so the upper bound alone covers its
  // range.
  if (bad_type || bad_start || error_control > SERVICE_ERROR_CRITICAL || !binary_path ||
      !*binary_path || (load_order_group && *load_order_group) || tag_id ||
      (dependencies && *dependencies)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (start_name && *start_name && strcasecmp(start_name, "LocalSystem") != 0) {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return nullptr;
  }
  platform::ServiceConfig config;
  config.name = name;
  config.display_name = display_name && *display_name ? display_name : name;
  config.image_path = binary_path;
  config.type = service_type;
  config.start = start_type;
  config.error_control = error_control;
  // A service marked for delete that has since stopped leaves now.
  platform::ServiceConfig old;
  // The result of the removal is not checked: if the entry is still there, CreateServiceEntry
  // finds it and reports it as marked for delete.
  if (platform::ReadServiceConfig(name, &old) == ERROR_SUCCESS && old.delete_pending &&
      !platform::IsRunning(platform::CurrentStatus(old.name)))
    platform::DeleteServiceEntry(old.name);
  DWORD error = platform::CreateServiceEntry(config);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  // The handle uses the name as given, which is also the stored spelling because the key was just
  // created with it.
  return platform::ToScHandle(platform::InsertHandle(
      std::make_shared<ScService>(config.name, platform::MapServiceAccess(desired_access))));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD desired_access) {
  auto scm = platform::LookupHandleAs<ScManager>(platform::FromScHandle(manager));
  if (!scm) return nullptr;
  if (!platform::ValidServiceName(name)) {
    // A missing name and a malformed one are reported as different errors.
    SetLastError(name && *name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  platform::ServiceConfig config;
  DWORD error = platform::ReadServiceConfig(name, &config);
  // A service marked for delete is removed here once it has stopped, and the caller is told it
  // does not exist. While it still runs it can be opened, so that it can be queried and stopped.
  if (error == ERROR_SUCCESS && config.delete_pending &&
      !platform::IsRunning(platform::CurrentStatus(config.name))) {
    platform::DeleteServiceEntry(config.name);
    error = ERROR_SERVICE_DOES_NOT_EXIST;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  // The handle takes the stored spelling from the configuration, not the caller's.
  return platform::ToScHandle(platform::InsertHandle(
      std::make_shared<ScService>(config.name, platform::MapServiceAccess(desired_access))));
}

BOOL DeleteService(SC_HANDLE handle) {
  auto service = platform::LookupService(handle, SERVICE_DELETE);
  if (!service) return FALSE;
  platform::ServiceConfig config;
  DWORD error = platform::ReadServiceConfig(service->name, &config);
  if (error != ERROR_SUCCESS) return platform::Fail(error);
  if (config.delete_pending) return platform::Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // The entry of a running service must stay, because controllers still look it up, so it is only
  // flagged. CreateServiceA or OpenServiceA removes it when they next meet it stopped.
  if (platform::IsRunning(platform::CurrentStatus(config.name)))
    error = platform::MarkServiceForDelete(config.name);
  else
    error = platform::DeleteServiceEntry(config.name);
  return error == ERROR_SUCCESS ? TRUE : platform::Fail(error);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  HANDLE object = platform::FromScHandle(handle);
  auto found = platform::LookupHandle(object);
  if (!found) return FALSE;
  // The lookup accepts any kind of handle, so the type is tested first; otherwise this call would
  // also close handles that belong to something else.
  if (!std::dynamic_pointer_cast<ScService>(found) && !std::dynamic_pointer_cast<ScManager>(found))
    return platform::Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(object);
}

BOOL StartServiceA(SC_HANDLE handle, DWORD argc, LPCSTR* argv) {
  auto service = platform::LookupService(handle, SERVICE_START);
  if (!service) return FALSE;
  platform::ServiceConfig config;
  platform::UniqueFd lock = platform::PrepareStart(*service, &config);
  if (!lock.valid()) return FALSE;
  platform::ServiceProcess process;
  bool started =
      platform::SpawnService(config, platform::Arguments(argc, argv), true, lock.get(), &process);
  // Taken before the lock is closed, which could overwrite it.
  DWORD error = GetLastError();
  // The service was handed this descriptor and keeps the instance lock through its own copy.
  // Closing ours leaves the lock tied to the life of the service process alone.
  lock.Reset();
  if (!started) {
    platform::RecordFailedStart(config.name, error);
    return platform::Fail(error);
  }
  return TRUE;
}

// Each control needs its own right on the handle, worked out before the handle is looked up, so an
// unknown control fails with ERROR_INVALID_PARAMETER whatever the handle is.
BOOL ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
  DWORD needed;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      needed = SERVICE_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      needed = SERVICE_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      needed = SERVICE_INTERROGATE;
      break;
    default:
      // Only 128 to 255 are user-defined: 200 passes, 127 and 256 do not. Standard controls not
      // listed above, such as shutdown, end up here and are refused too.
      if (control < 128 || control > 255) return platform::Fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!status) return platform::Fail(ERROR_INVALID_PARAMETER);
  auto service = platform::LookupService(handle, needed);
  if (!service) return FALSE;
  SERVICE_STATUS_PROCESS now{};
  BOOL ok = platform::SendControl(service->name, control, &now);
  DWORD error = GetLastError();
  // Filled in for failures as well, so a caller whose control was refused can see the state that
  // caused it.
  platform::ToStatus(now, status);
  // Success clears the error explicitly, since a stop can succeed after a failed receive that left
  // one behind.
  SetLastError(ok ? ERROR_SUCCESS : error);
  return ok;
}

BOOL QueryServiceStatus(SC_HANDLE handle, LPSERVICE_STATUS status) {
  if (!status) return platform::Fail(ERROR_INVALID_PARAMETER);
  auto service = platform::LookupService(handle, SERVICE_QUERY_STATUS);
  if (!service) return FALSE;
  platform::ToStatus(platform::CurrentStatus(service->name), status);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE handle, int level, LPBYTE buffer, DWORD size,
                          LPDWORD bytes_needed) {
  if (level != SC_STATUS_PROCESS_INFO || !bytes_needed) return platform::Fail(ERROR_INVALID_LEVEL);
  auto service = platform::LookupService(handle, SERVICE_QUERY_STATUS);
  if (!service) return FALSE;
  *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
  // The needed size is stored before this test, so a caller may pass a null buffer and size 0,
  // read the size from `bytes_needed` and call again.
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS))
    return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS now = platform::CurrentStatus(service->name);
  // Copied as bytes because the caller's buffer is a plain byte pointer with no promised
  // alignment.
  std::memcpy(buffer, &now, sizeof now);
  return TRUE;
}

// The log sits beside the service's lock, socket and status files and follows the same lower-case
// naming.
std::string platform::ServiceLogPath(const std::string& name) {
  return channel::FilePath(name, ".log");
}

// Returns once the status differs from `known`, or at once if the service is not running. Without
// a subscription it compares the current status and then subscribes; with one it reads messages
// until one differs. The subscription stays on the handle for the next wait.
BOOL platform::WaitForServiceStatusChange(SC_HANDLE handle, const SERVICE_STATUS_PROCESS& known,
                                          DWORD milliseconds, SERVICE_STATUS_PROCESS* status) {
  auto service = LookupService(handle, SERVICE_QUERY_STATUS);
  if (!service) return FALSE;
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  // One deadline covers the whole call, so retries and messages without news use up the same time
  // rather than starting it again. With INFINITE the deadline is computed but not consulted.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto remaining = [&]() -> int {
    if (milliseconds == INFINITE) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? static_cast<int>(left) : 0;
  };
  // Held for the whole wait, so waits on one handle run one after another. Threads that want to
  // wait at the same time need a handle each.
  std::lock_guard<std::mutex> guard(service->lock);
  for (;;) {
    if (!service->subscription.valid()) {
      SERVICE_STATUS_PROCESS now = CurrentStatus(service->name);
      // A stopped service returns even if it equals `known`, because no dispatcher is there to
      // report a change.
      if (Differs(now, known) || !IsRunning(now)) {
        *status = service->latest = now;
        return TRUE;
      }
      UniqueFd fd = channel::Connect(service->name);
      channel::Message subscribe;
      subscribe.op = channel::kSubscribe;
      // The dispatcher answers a subscription with the current status first, so a change between
      // the snapshot above and this request still arrives.
      if (fd.valid() && channel::Send(fd.get(), subscribe)) {
        service->subscription = std::move(fd);
      } else {
        // Between the process start and its dispatcher's listening there is nothing to wait on.
        int left = remaining();
        if (left == 0) {
          *status = now;
          return Fail(ERROR_TIMEOUT);
        }
        // Sleeps 20 ms, or less when less is left: with 7 ms left it sleeps 7, with no limit (-1)
        // it sleeps 20. The loop then takes a new snapshot.
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 20 ? 20 : left));
        continue;
      }
    }
    channel::Message message;
    int rc = channel::Receive(service->subscription.get(), &message, remaining());
    if (rc == 1) {
      service->latest = FromMessage(message);
      // The first answer to a subscription often just repeats what the caller knows; such messages
      // are passed over and the wait goes on.
      if (Differs(service->latest, known)) {
        *status = service->latest;
        return TRUE;
      }
      continue;
    }
    DWORD error = GetLastError();
    if (rc < 0 && error == ERROR_TIMEOUT) {
      *status = service->latest;
      return Fail(ERROR_TIMEOUT);
    }
    // The dispatcher is gone: the status file has the last word.
    service->subscription.Reset();
    *status = service->latest = CurrentStatus(service->name);
    // There is no comparison here: the caller gets the status as it now stands, even if it equals
    // `known`. The next wait starts again from a snapshot.
    return TRUE;
  }
}

// Starts the service as a child and supervises it until it has ended. One loop serves two sources:
// signals, read through a descriptor, and statuses from the service's channel. The optional
// callbacks in `events` hear of both, and the exit code is worked out at the end.
BOOL platform::RunService(SC_HANDLE handle, DWORD argc, LPCSTR* argv,
                          const ServiceRunEvents& events, DWORD* exit_code) {
  auto service = LookupService(handle, SERVICE_START);
  if (!service) return FALSE;
  if (!exit_code) return Fail(ERROR_INVALID_PARAMETER);
  sigset_t watched, previous;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGCHLD);
  // Blocking comes before the start so that the SIGCHLD of a child that ends at once is kept for
  // the descriptor. The mask applies to this thread only: other threads of the program must block
  // these signals as well, or they may receive them instead.
  pthread_sigmask(SIG_BLOCK, &watched, &previous);
  UniqueFd signals(sys::Signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  // Puts back the signal mask on every way out, keeping the last error.
  struct RestoreMask {
    sigset_t previous;
    ~RestoreMask() {
      DWORD error = GetLastError();
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      SetLastError(error);
    }
  } restore{previous};
  if (!signals.valid()) return FailWithErrno(errno);
  ServiceConfig config;
  UniqueFd lock = PrepareStart(*service, &config);
  if (!lock.valid()) return FALSE;
  ServiceProcess process;
  bool started = SpawnService(config, Arguments(argc, argv), false, lock.get(), &process);
  DWORD error = GetLastError();
  lock.Reset();
  if (!started) {
    RecordFailedStart(config.name, error);
    return Fail(error);
  }

  // The dispatcher sends every status it reports on the channel.
  UniqueFd link = std::move(process.channel);

  // Assumed until the first message arrives. A signal that comes this early therefore finds the
  // start-pending state and is held, not sent to a dispatcher that may not be listening yet.
  SERVICE_STATUS_PROCESS latest{};
  latest.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  latest.dwCurrentState = SERVICE_START_PENDING;
  latest.dwProcessId = static_cast<DWORD>(process.pid);
  // `stop_held`: a signal came during the start and waits. `stop_sent`: the service accepted a
  // stop. `ended`: the child has been reaped. `stopped`: the service reported SERVICE_STOPPED.
  bool stop_held = false, stop_sent = false, ended = false, stopped = false;
  int wait_status = 0;

  // Sends the stop over a separate connection and blocks until the handler has answered, up to the
  // request timeout. `stop_sent` stays false when the stop was refused, so the next signal tries
  // again instead of killing.
  auto stop = [&](int signal_number) {
    SERVICE_STATUS_PROCESS after{};
    BOOL ok = SendControl(config.name, SERVICE_CONTROL_STOP, &after);
    DWORD result = ok ? ERROR_SUCCESS : GetLastError();
    stop_sent = ok;
    if (events.signal) events.signal(signal_number, result);
  };
  auto take = [&](const channel::Message& message) {
    if (message.op != channel::kReply && message.op != channel::kStatus) return;
    latest = FromMessage(message);
    if (events.status) events.status(latest);
    if (latest.dwCurrentState == SERVICE_STOPPED) stopped = true;
    // Delivers a held stop as soon as the service has finished starting. The flag is cleared
    // first, so a stop that fails is not repeated at every later status.
    if (stop_held && !stop_sent &&
        (latest.dwCurrentState == SERVICE_RUNNING || latest.dwCurrentState == SERVICE_PAUSED)) {
      stop_held = false;
      stop(SIGTERM);
    }
  };

  // The end of the process is not enough: its last statuses may still be in the channel, so the
  // loop goes on until a stop was reported or the channel closed. A reported stop is not enough
  // either, since the child must still be reaped.
  while (!(ended && (stopped || !link.valid()))) {
    struct pollfd fds[2] = {{signals.get(), POLLIN, 0}, {link.get(), POLLIN, 0}};
    if (sys::Poll(fds, link.valid() ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, including a hang-up, so that Receive can find the peer closed. One message
    // is read per pass; poll returns at once if more are waiting.
    if (link.valid() && fds[1].revents) {
      channel::Message message;
      int rc = channel::Receive(link.get(), &message, 0);
      if (rc == 1) {
        take(message);
      } else if (rc == 0 || GetLastError() != ERROR_TIMEOUT) {
        link.Reset();
      }
    }
    if (fds[0].revents) {
      struct signalfd_siginfo info;
      // Reads until the nonblocking descriptor is empty, as several signals may have come since
      // the last pass.
      while (sys::Read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number == SIGCHLD) {
          pid_t done;
          // Waits for this child only, leaving other children of the caller alone. SIGCHLD may
          // concern one of those, in which case the result is 0 and nothing changes.
          while ((done = sys::Waitpid(process.pid, &wait_status, WNOHANG)) < 0 && errno == EINTR) {
          }
          if (done == process.pid) ended = true;
          continue;
        }
        DWORD state = latest.dwCurrentState;
        // The first Ctrl-C asks the service to stop; a second one while it is stopping ends it by
        // force. The negative id addresses the whole process group, so processes in the service's
        // group go with it.
        if (stop_sent || state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) {
          sys::Kill(-process.pid, SIGKILL);  // asked again while stopping: end it now
          if (events.signal) events.signal(signal_number, ERROR_PROCESS_ABORTED);
        } else if (state == SERVICE_START_PENDING) {
          stop_held = true;
          if (events.signal) events.signal(signal_number, ERROR_IO_PENDING);
        } else {
          stop(signal_number);
        }
      }
    }
  }
  // The loop can end with messages still unread; they are passed on before the channel is closed.
  // The timeout of 0 takes only what has already arrived.
  if (link.valid()) {
    channel::Message message;
    while (channel::Receive(link.get(), &message, 0) == 1) take(message);
    link.Reset();
  }
  // The process ended without reporting a stop, so one is made up for the listener, with the same
  // exit code CurrentStatus gives for this case.
  if (!stopped) {
    SERVICE_STATUS_PROCESS aborted{};
    aborted.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    aborted.dwCurrentState = SERVICE_STOPPED;
    aborted.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    if (events.status) events.status(aborted);
  }
  // An exit status is passed through, and an end by signal becomes 128 plus its number, as shells
  // do: exit 3 gives 3, SIGKILL (9) gives 137.
  if (WIFEXITED(wait_status))
    *exit_code = static_cast<DWORD>(WEXITSTATUS(wait_status));
  else if (WIFSIGNALED(wait_status))
    *exit_code = 128 + static_cast<DWORD>(WTERMSIG(wait_status));
  else
    *exit_code = 1;
  return TRUE;
}
