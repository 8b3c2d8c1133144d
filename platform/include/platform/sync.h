// Synchronisation: events, waits on up to 64 handles, asynchronous procedure calls and recursive
// critical sections. Waits sleep until a handle is signalled, an APC arrives (alertable waits) or
// the time-out passes; nothing polls.
#pragma once

#include "platform/error.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define MAXIMUM_WAIT_OBJECTS 64

// Creates an event; `manual_reset` events stay signalled until ResetEvent, auto-reset events are
// reset by the one wait they satisfy. Only unnamed events are supported: a name fails with
// ERROR_NOT_SUPPORTED. Returns null with the last error on failure.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Returns WAIT_OBJECT_0 when the handle is signalled, WAIT_TIMEOUT after `milliseconds`
// (INFINITE waits for ever), WAIT_FAILED with ERROR_INVALID_HANDLE for a closed or bad handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);

// Waits on 1 to 64 handles: for one (WAIT_OBJECT_0 + lowest signalled index) or for all at once
// (WAIT_OBJECT_0). An alertable wait runs the thread's queued APCs and returns WAIT_IO_COMPLETION.
// More than 64 handles, none, or a null array fail with ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable);

typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR parameter);

// Queues `function(parameter)` to run on the thread `thread` the next time it waits alertably
// (WaitFor...Ex with alertable TRUE, SleepEx with alertable TRUE). Returns 0 for a bad handle.
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter);

void Sleep(DWORD milliseconds);
// Returns 0 after the time, or WAIT_IO_COMPLETION when an alertable sleep ran APCs.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// A recursive lock owned by one thread at a time, as the Win32 critical section.
// The storage is opaque here so that callers need no system header.
typedef struct _CRITICAL_SECTION {
  alignas(8) unsigned char opaque[48];
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);

#pragma GCC visibility pop
