// Processes: CreateProcessA and the calls on the process and primary-thread handles it returns.
// A process handle is signalled when the process has ended and been reaped; its exit code, times
// and group stay readable through the handle afterwards. docs/platform.md (Processes) has the
// mapping onto Linux.
#pragma once

#include "platform/ntstatus.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// Creation flags.
#define DEBUG_PROCESS 0x00000001u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u

// Priority classes (also creation flags); each maps to a nice value (docs/platform.md).
#define IDLE_PRIORITY_CLASS 0x00000040u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u

// STARTUPINFO flags.
#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

#define SW_HIDE 0
#define SW_SHOWMINNOACTIVE 7

// Console control events.
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u

// The exit code of a process ended by a console control event (SIGINT, SIGTERM or SIGHUP here).
#define STATUS_CONTROL_C_EXIT 0xC000013Au

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program. `application_name` must be null: the program is the first word of
// `command_line` (Win32 splitting rules), found as a path (a drive prefix maps through the drive
// map, '\' separates like '/', relative to the caller's current directory) or, for a bare name, on
// the caller's PATH; a name that is not found is tried with ".exe" removed, or added when it has
// no extension. The names "cmd" and "cmd.exe" are the command interpreter (setting
// `commandinterpreter`, default /bin/sh): "cmd /c FILE ARGS..." runs "interpreter FILE ARGS...",
// "cmd" alone runs the interpreter reading its standard input.
// `flags`: CREATE_SUSPENDED (the process is made and parked before its program runs until
// ResumeThread on pi->hThread; a primary token may be assigned meanwhile), CREATE_NEW_PROCESS_GROUP
// (the process leads a group of its own, whose id is its process id) and at most one priority
// class; other flags are accepted and ignored. `environment`: a block of "NAME=value" strings
// each ended by a NUL, with one more NUL at the end; null gives the caller's environment.
// `current_directory`: null keeps the caller's. With STARTF_USESTDHANDLES and `inherit_handles`,
// the three standard handles of `startup` (inheritable file or pipe handles) become the child's
// descriptors 0, 1 and 2; a missing or unusable one is /dev/null. Without the flag the child
// shares the caller's descriptors 0 to 2. No other descriptor of the caller reaches the child.
// On success fills *pi (both handles are the caller's to close) and returns TRUE. Errors, all
// found before any process exists: ERROR_FILE_NOT_FOUND (no such program),
// ERROR_PATH_NOT_FOUND (a directory on its path is missing), ERROR_ACCESS_DENIED (not
// executable, or a directory), ERROR_BAD_EXE_FORMAT (neither a binary nor a "#!" script),
// ERROR_DIRECTORY (the current directory does not exist or is no directory),
// ERROR_INVALID_PARAMETER (no command line, an application name, two priority classes, a null
// `startup` or `pi`); ERROR_NO_PROC_SLOTS or ERROR_NOT_ENOUGH_MEMORY when no process can be made.
BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags,
                    LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup,
                    LPPROCESS_INFORMATION pi);

// Ends a process that has not ended: its whole process group when it leads one (made with
// CREATE_NEW_PROCESS_GROUP), else the process alone, with SIGKILL; its exit code becomes
// `exit_code`. Returns at once (wait on the handle for the end). ERROR_ACCESS_DENIED when the
// process has already ended, ERROR_INVALID_HANDLE for a handle that is not a process's.
BOOL TerminateProcess(HANDLE process, UINT exit_code);

// STILL_ACTIVE (259) while the process runs (or is suspended); afterwards its exit status, the
// code given to TerminateProcess, STATUS_CONTROL_C_EXIT when SIGINT, SIGTERM or SIGHUP ended it,
// 128 + the signal number for other signals, or the Win32 error of a process whose program could
// not be started after ResumeThread (a token that could not be adopted: ERROR_ACCESS_DENIED ...).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

// Creation time and, once the process has ended, exit time (UTC) and the kernel and user time of
// the process and its reaped descendants (100 ns units), from its resource usage at reaping; the
// exit, kernel and user times are 0 while it runs. GetCurrentProcess() reports the caller's own
// times so far. ERROR_INVALID_PARAMETER for a null pointer.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time,
                     LPFILETIME kernel_time, LPFILETIME user_time);

// The process id behind a process handle (0 with the last error for another handle).
DWORD GetProcessId(HANDLE process);

// Sends CTRL_C_EVENT (SIGINT) or CTRL_BREAK_EVENT (SIGTERM) to every process of process group
// `group` (the id of a process made with CREATE_NEW_PROCESS_GROUP). Group 0 (the caller's own
// console) is refused with ERROR_INVALID_PARAMETER, as are other events and a group that does not
// exist.
BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD group);

// Processor affinity of a process made by CreateProcessA (or GetCurrentProcess()): a mask that
// is 0 or not a subset of the system's fails with ERROR_INVALID_PARAMETER. GetProcessAffinityMask
// (system.h) and SetThreadAffinityMask (thread.h) also take such a process and its primary thread.
BOOL SetProcessAffinityMask(HANDLE process, DWORD_PTR mask);

// Anonymous pipes: *read_pipe and *write_pipe are the two ends (inheritable when `attributes`
// says so); reads return what is there, ERROR_BROKEN_PIPE once every write end is closed and the
// pipe is empty. `size` is a hint and ignored.
BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes,
                DWORD size);

// The native call that gives a suspended process its primary token.
typedef enum _PROCESSINFOCLASS { ProcessAccessToken = 9 } PROCESSINFOCLASS;

typedef struct _PROCESS_ACCESS_TOKEN {
  HANDLE Token;   // a primary token
  HANDLE Thread;  // the process's primary thread, or null
} PROCESS_ACCESS_TOKEN, *PPROCESS_ACCESS_TOKEN;

// With ProcessAccessToken and a PROCESS_ACCESS_TOKEN: the process, made with CREATE_SUSPENDED and
// not yet resumed, takes the Unix account of the primary token (its supplementary groups, gid and
// uid, set in that order by the child before its program runs; a child that cannot take them ends
// without running it, see GetExitCodeProcess). A later assignment replaces an earlier one.
// STATUS_UNSUCCESSFUL once the process has been resumed, STATUS_BAD_TOKEN_TYPE for an
// impersonation token, STATUS_INVALID_HANDLE for a handle that is not a process's (or a token's),
// STATUS_INFO_LENGTH_MISMATCH for a wrong `length`, STATUS_INVALID_INFO_CLASS for another class.
NTSTATUS NtSetInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, PVOID information,
                                 ULONG length);

namespace platform {

// The processes that the calling thread creates with CreateProcessA while `end` is TRUE end
// (SIGKILL) when this process ends, however it ends, even when it is killed. The mark is set in
// the child after its credentials and just before its program runs, and it holds for that program
// only: its own children, and a set-user-ID program it runs, do not inherit it. A child whose
// creator has already ended when the mark is set ends without running its program (exit code 1).
// Each such child keeps one thread of this process until it has ended. Returns the previous
// setting of the calling thread (FALSE at first).
BOOL SetChildrenEndWithProcess(BOOL end);

// What names a process group made with CREATE_NEW_PROCESS_GROUP beyond the life of its creator:
// the group's id, the account (uid) its processes run as, its leader's start (the kernel's clock
// ticks since boot) and the boot (its id's 16 bytes). 32 bytes without padding on every build, so
// that it may be stored as it is.
struct ProcessGroupMark {
  DWORD group;
  DWORD account;
  ULONGLONG leader_start;
  BYTE boot[16];
};
static_assert(sizeof(ProcessGroupMark) == 32, "stored as it is");

// The mark of a process that CreateProcessA made with CREATE_NEW_PROCESS_GROUP and that has not
// ended; `account` is the account it runs as once resumed (that of an assigned token, else this
// process's). FALSE with ERROR_INVALID_HANDLE for a handle that is not such a process's,
// ERROR_INVALID_PARAMETER for a process that leads no group, ERROR_ACCESS_DENIED once it ended.
BOOL GetProcessGroupMark(HANDLE process, ProcessGroupMark* mark);

// Ends (SIGKILL) what is left of the groups that `marks` name once their creator has ended (its
// children end with it, their own children do not): every process still in such a group that
// runs as the mark's account, was started on the mark's boot and no earlier than the group's
// leader. A group id can be used again only once its group is empty, so a process that passes
// these checks is one of the group's. Waits up to `milliseconds` for them to go and sets `*ended`
// to how many it ended. FALSE with ERROR_TIMEOUT when some were still there at the end.
BOOL EndProcessGroupRemnants(const ProcessGroupMark* marks, DWORD count, DWORD milliseconds,
                             DWORD* ended);

}  // namespace platform

#pragma GCC visibility pop
