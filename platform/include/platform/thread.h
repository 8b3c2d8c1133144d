// Threads behind thread handles. A thread handle is signalled when its thread ends; the exit code
// is what the thread routine returned (or gave to ExitThread) and STILL_ACTIVE while it runs.
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

// Starts `start(parameter)` on a new thread and returns its handle (and id in *thread_id).
// CREATE_SUSPENDED holds the thread before its routine until ResumeThread. Returns null with the
// last error when no thread can be made.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD thread_id);

// Ends the calling thread, which must have been made by CreateThread, with `exit_code`.
[[noreturn]] void ExitThread(DWORD exit_code);

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);

// Suspend counts of threads made with CREATE_SUSPENDED: ResumeThread returns the previous count
// (0xFFFFFFFF with the last error on failure) and lets the thread run when it reaches zero. A
// thread that is already running cannot be suspended again (SuspendThread fails with
// ERROR_NOT_SUPPORTED); process handles (CREATE_SUSPENDED processes) take the same calls.
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);

// Restricts `thread` to the processors of `mask`, which must be non-zero and lie within the
// process's mask (else ERROR_INVALID_PARAMETER). A thread made with CREATE_SUSPENDED that has not
// run yet takes the mask when it starts. Returns the previous mask, or 0 with the last error
// (ERROR_INVALID_HANDLE for a handle that is no thread or a thread that has ended). The mask lasts
// until the routine returns. The primary thread of a process made by CreateProcessA is accepted
// too (the mask applies to that process). Also found by name in the system module "kernel32".
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);

#pragma GCC visibility pop
