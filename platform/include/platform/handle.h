// Handles to kernel-style objects: every object the platform hands out as a HANDLE (events,
// threads, processes, tokens, files, pipes, ...) is reference counted and closed by CloseHandle.
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define HANDLE_FLAG_INHERIT 0x00000001u

// Closes one handle. The object lives on while other handles (or operations in progress) use it.
// Fails with ERROR_INVALID_HANDLE for a handle that is not open (closed twice, never opened).
BOOL CloseHandle(HANDLE object);

// Makes a second handle to the same object. Only the current process (GetCurrentProcess()) is
// supported as source and target; a pseudo-handle of the current thread gives a real thread handle.
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD desired_access, BOOL inherit, DWORD options);

// Pseudo-handles that stand for the caller's process and thread; closing them does nothing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE object, LPDWORD flags);

#pragma GCC visibility pop
