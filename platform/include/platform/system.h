// System information: computer name, version, directories, processor, the process environment,
// process and user identity. Values come from the instance's settings (platform/instance.h).
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define PROCESSOR_INTEL_386 386
#define PROCESSOR_INTEL_486 486
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_AMD_X8664 8664
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9

// Copies the computer name (setting "computername"). *size is the buffer's size in characters on
// entry and the length without the NUL on success; a buffer that is too small fails with
// ERROR_BUFFER_OVERFLOW and *size set to the size needed with the NUL.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// Major version in the low byte, minor in the next, the build in the high word (bit 31 clear:
// Windows NT). The reported version is the setting "version" (default 3.51, build 1057); the
// setting "platformid" = "win32s" sets bit 31 and makes GetVersionExA report VER_PLATFORM_WIN32s.
DWORD GetVersion();

typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

// Fails with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is sizeof(OSVERSIONINFOA).
BOOL GetVersionExA(LPOSVERSIONINFOA info);

// <root>/windows/system32 and <root>/windows. Return the length without the NUL, or, when the
// buffer is too small, the size needed with the NUL (nothing copied); 0 with the last error on
// failure.
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;  // the setting "processortype" (default 586)
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

void GetSystemInfo(LPSYSTEM_INFO info);

// The process environment is the platform's own table, read from the C library's environment at
// first use; names match without regard to case, as on Win32. Child processes get this table.
// GetEnvironmentVariableA returns the length without the NUL, or the size needed with the NUL
// when the buffer is too small, or 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
// A null value removes the variable. A name that is empty or holds '=' fails
// (ERROR_INVALID_PARAMETER).
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
// Replaces each %NAME% by its value (unknown names stay as written). Returns the size needed with
// the NUL; the result is copied only when it fits.
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
// A block of "NAME=value\0" entries ended by one more NUL, sorted by name ignoring case; free it
// with FreeEnvironmentStringsA.
LPSTR GetEnvironmentStringsA();
BOOL FreeEnvironmentStringsA(LPSTR block);

DWORD GetCurrentProcessId();

// The account name of the calling thread's user: the impersonated account while the thread
// impersonates, otherwise the process's effective user. *size is the buffer's size on entry and the
// length with the NUL on success; too small gives ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

// The processor masks of a process: *process_mask the processors the process may run on (as it
// started; a thread narrowed since does not narrow it), *system_mask every processor of the machine
// (bit n: processor n, at most 64). `process` is GetCurrentProcess() or a process made by
// CreateProcessA (its current mask; ERROR_INVALID_HANDLE for other handles). Also found by name in
// the system module "kernel32" (LoadLibraryA, GetProcAddress).
BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR process_mask, PDWORD_PTR system_mask);

#pragma GCC visibility pop
