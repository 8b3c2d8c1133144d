// Services: the service control manager's database in the registry
// (HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>), the controller's calls that
// create, start, control and query services, and the service process's side: the control
// dispatcher, the control handler and status reports. A service process reaches its controller
// through a channel it inherits from the process that started it; a running service answers
// controls from any process (see docs/platform.md, "Service control").
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

// Service types. Only own-process services exist here.
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u

// Start types.
#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u

// Error control.
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_ERROR_SEVERE 0x00000002u
#define SERVICE_ERROR_CRITICAL 0x00000003u

// Current states.
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

// Controls. 128 to 255 are the service's own.
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u

// Controls accepted.
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u

// Access rights of the manager's handle and of service handles.
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_DELETE 0x00010000u  // the standard DELETE right
#define SERVICE_ALL_ACCESS 0x000F01FFu

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"
#define SC_STATUS_PROCESS_INFO 0

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef VOID(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef VOID(WINAPI* LPHANDLER_FUNCTION)(DWORD control);

typedef struct _SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

// ---- The service process's side ----
// A service process calls StartServiceCtrlDispatcherA from its main thread (the controller waits
// 30 seconds for it); the service's main routine then registers its control handler and reports
// its states with SetServiceStatus until it reports SERVICE_STOPPED.

// Connects the process to its controller and serves controls on the calling thread until the
// service has reported SERVICE_STOPPED. `table` ends with a null entry; the entry whose name is the
// service being started (names compare without regard to case) is run, and a table of one entry
// serves any name. Its main routine runs on a thread of its own with argc/argv: argv[0] is the
// service's name as created, then the start arguments of StartServiceA; argv stays valid for the
// life of the process. The dispatcher's thread then calls the control handler for every control
// that the service's reported state accepts (see ControlService), one at a time, and answers the
// controller with the status reported by then. Returns TRUE once the service has reported
// SERVICE_STOPPED (the main routine's thread may still run; the process decides when to exit).
// Fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started as a
// service (no controller channel, as when run from a shell); ERROR_SERVICE_ALREADY_RUNNING when
// called a second time; ERROR_SERVICE_NOT_IN_EXE when the table lacks the service;
// ERROR_INVALID_PARAMETER for an empty table; the socket's error when the control socket cannot be
// made. The channel, the instance lock and the variables that name them are not inherited by
// programs the service starts.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Registers the control handler of service `name` (the service's name, compared without regard to
// case), normally from the service's main routine. The handler is called on the dispatcher's
// thread for every control the service accepts and for SERVICE_CONTROL_INTERROGATE; it reports any
// change with SetServiceStatus before it returns. A second registration replaces the handler.
// Returns the status handle, which needs no closing, or null: ERROR_SERVICE_DOES_NOT_EXIST for a
// name other than the service's, ERROR_INVALID_PARAMETER when no dispatcher runs in the process or
// `name` or `handler` is null. Any thread may call it.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler);

// Reports the service's status: it becomes the status every controller queries, is sent to every
// process that waits for the service's status to change, and decides which controls the dispatcher
// lets through. Any thread may call it; the dispatcher answers a control only after its handler
// has returned. Returns TRUE and leaves the last error as it was, or FALSE with
// ERROR_INVALID_HANDLE for a handle not from RegisterServiceCtrlHandlerA (or before it) and after
// SERVICE_STOPPED was reported, ERROR_INVALID_DATA for a null status or a state outside
// SERVICE_STOPPED .. SERVICE_PAUSED (the other fields are taken as given). Reporting
// SERVICE_STOPPED ends the dispatcher: StartServiceCtrlDispatcherA returns, and that status is kept
// with no accepted controls, whatever dwControlsAccepted says.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// ---- The controller's side ----

// Opens the service control manager of `machine` (null, empty or this computer; any other
// computer: RPC_S_SERVER_UNAVAILABLE) and `database` (null or SERVICES_ACTIVE_DATABASEA, else
// ERROR_DATABASE_DOES_NOT_EXIST). ERROR_ACCESS_DENIED when the caller may not read the registry.
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD desired_access);

// Creates service `name` (at most 256 characters, no '/' or '\') with the program and arguments of
// the command line `binary_path` (a program path quoted when it holds blanks). Only
// SERVICE_WIN32_OWN_PROCESS services and the start types auto, demand and disabled exist; load
// order groups, tags, dependencies and accounts other than LocalSystem are refused
// (ERROR_INVALID_PARAMETER, ERROR_INVALID_SERVICE_ACCOUNT). ERROR_SERVICE_EXISTS,
// ERROR_DUPLICATE_SERVICE_NAME (the display name is another service's name or display name),
// ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_INVALID_NAME.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag_id,
                         LPCSTR dependencies, LPCSTR start_name, LPCSTR password);

// Opens service `name` (names match without regard to case). ERROR_SERVICE_DOES_NOT_EXIST.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD desired_access);

// Deletes the service from the database; a running service is marked and removed once it has
// stopped (ERROR_SERVICE_MARKED_FOR_DELETE for a second delete).
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);

// Starts the service's process and returns once its dispatcher has connected (the service is then
// SERVICE_START_PENDING or later). ERROR_SERVICE_ALREADY_RUNNING while a process of the service
// runs; ERROR_SERVICE_DISABLED; ERROR_SERVICE_MARKED_FOR_DELETE; the program's own error when it
// cannot be run (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...); ERROR_PROCESS_ABORTED when the
// process ends before its dispatcher connects (its output is in ServiceLogPath(name));
// ERROR_SERVICE_REQUEST_TIMEOUT when it does not connect within 30 seconds (it is then killed).
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);

// Sends `control` to the running service and returns its status after the handler ran. Errors:
// ERROR_SERVICE_NOT_ACTIVE (no process runs), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (the state is
// stopped, start pending or stop pending), ERROR_INVALID_SERVICE_CONTROL (the service does not
// accept it), ERROR_INVALID_PARAMETER (SERVICE_CONTROL_SHUTDOWN, reserved codes),
// ERROR_SERVICE_REQUEST_TIMEOUT (no answer within 30 seconds). On those errors *status still holds
// the latest status.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

// The latest status the service reported. A service with no process is SERVICE_STOPPED, with
// ERROR_SERVICE_NEVER_STARTED before its first start and ERROR_PROCESS_ABORTED as Win32 exit code
// when its process ended without reporting SERVICE_STOPPED.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Level SC_STATUS_PROCESS_INFO: a SERVICE_STATUS_PROCESS with the process id (0 when none runs).
BOOL QueryServiceStatusEx(SC_HANDLE service, int level, LPBYTE buffer, DWORD size,
                          LPDWORD bytes_needed);

namespace platform {

// The registry key (under HKEY_LOCAL_MACHINE) that holds one subkey per service.
inline constexpr const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// The file that receives the standard output and error of the service's process when
// StartServiceA started it (<root>/services/<name in lower case>.log).
std::string ServiceLogPath(const std::string& name);

// Waits until the service's status differs from `known` (state, checkpoint, wait hint, controls or
// exit codes) or its process ends, and stores the new status. Returns FALSE with ERROR_TIMEOUT
// (and the unchanged status) when `milliseconds` pass first. Needs SERVICE_QUERY_STATUS.
BOOL WaitForServiceStatusChange(SC_HANDLE service, const SERVICE_STATUS_PROCESS& known,
                                DWORD milliseconds, SERVICE_STATUS_PROCESS* status);

// What RunService tells its caller, on the calling thread.
struct ServiceRunEvents {
  // Every status the service reports, and a final SERVICE_STOPPED (Win32 exit code
  // ERROR_PROCESS_ABORTED) when its process ends without having reported it.
  std::function<void(const SERVICE_STATUS_PROCESS&)> status;
  // A SIGTERM or SIGINT received, with the result of the stop control it became (0 when sent).
  std::function<void(int signal_number, DWORD result)> signal;
};

// Starts the service as a child of this process and supervises it until it has reported
// SERVICE_STOPPED and its process has ended; *exit_code is the process's exit code (128 + the
// signal number when a signal ended it). SIGTERM and SIGINT sent to this process become a stop
// control (held back while the service is start pending and sent once it runs); one more such
// signal while the stop is under way kills the service's process. The service runs in a process
// group of its own, so a terminal's signals reach only this supervisor. Errors are those of
// StartServiceA. Call it from a process's main thread before other threads exist: it blocks
// SIGTERM, SIGINT and SIGCHLD while it runs.
BOOL RunService(SC_HANDLE service, DWORD argc, LPCSTR* argv, const ServiceRunEvents& events,
                DWORD* exit_code);

}  // namespace platform

#pragma GCC visibility pop
