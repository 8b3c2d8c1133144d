// Synchronisation: events, waits on up to 64 handles, asynchronous procedure calls and recursive
// critical sections. Waits sleep until a handle is signalled, an APC arrives (alertable waits) or
// the time-out passes; nothing polls.
#pragma once

#include "platform/error.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define MAXIMUM_WAIT_OBJECTS 64

// ---- Events ----

// Creates an event: `manual_reset` events stay signalled until ResetEvent, auto-reset events are
// reset by the one wait they satisfy; `initial_state` TRUE starts it signalled. Of `attributes`
// only bInheritHandle is used (the descriptor is ignored). Only unnamed events exist: a non-empty
// name fails with ERROR_NOT_SUPPORTED. Returns a new handle, which the caller owns and closes with
// CloseHandle, and sets the last error to ERROR_SUCCESS; null with ERROR_NOT_ENOUGH_MEMORY when no
// handle could be made.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
// Signals the event, waking every thread whose wait it satisfies (an auto-reset event releases one
// wait and is reset by it; with no waiter it stays signalled until a wait takes it). Signalling a
// signalled event changes nothing. ResetEvent makes the event unsignalled. Both return TRUE and
// leave the last error as it was, or FALSE with ERROR_INVALID_HANDLE for a closed handle or one
// that is not an event. Any thread may call them.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- Waits ----
// The waitable objects are events and threads (a thread is signalled once it has ended). A wait
// holds its own reference to each object, so a handle closed by another thread during the wait
// does not end it. Any thread may wait, threads the platform did not start included. Time-outs are
// in milliseconds on a monotonic clock; 0 only tests the state, INFINITE waits for ever. A
// successful wait leaves the last error as it was.

// Returns WAIT_OBJECT_0 when the handle is signalled (an auto-reset event is reset by it),
// WAIT_TIMEOUT after `milliseconds`, and WAIT_FAILED with ERROR_INVALID_HANDLE for a closed handle
// or an object that cannot be waited on (a file, a key, the current-process pseudo-handle).
// The Ex form with `alertable` TRUE first runs the APCs queued to the calling thread, in the order
// queued and on the calling thread, and then returns WAIT_IO_COMPLETION without looking at the
// handle; an APC queued during the wait ends it the same way.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);

// Waits on 1 to 64 handles: for any one (WAIT_OBJECT_0 + the lowest index signalled, and only that
// object is taken) or, with `wait_all`, for all at once (WAIT_OBJECT_0, taking every object in one
// step; none is taken while any is unsignalled). WAIT_TIMEOUT, WAIT_FAILED with
// ERROR_INVALID_HANDLE (any bad handle fails the whole call before waiting) and alertable waits as
// for WaitForSingleObjectEx. More than 64 handles, none, or a null array fail with
// ERROR_INVALID_PARAMETER. The same handle may appear more than once. WAIT_ABANDONED_0 is never
// returned (there are no mutexes).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable);

// ---- Asynchronous procedure calls ----

typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR parameter);

// Queues `function(parameter)` to run on the thread `thread` the next time it waits alertably
// (WaitFor...Ex or SleepEx with alertable TRUE); a thread that never does so never runs it. Any
// thread may queue, to itself too (GetCurrentThread()). Returns non-zero when queued; 0 with
// ERROR_INVALID_PARAMETER for a null function and ERROR_INVALID_HANDLE for a handle that is not a
// thread or a thread that has ended.
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter);

// Sleeps for `milliseconds` (INFINITE: never returns); APCs do not interrupt it.
void Sleep(DWORD milliseconds);
// Sleeps as Sleep when `alertable` is FALSE and returns 0. An alertable sleep runs the calling
// thread's queued APCs as an alertable wait does and returns WAIT_IO_COMPLETION, or 0 when the
// time passed first; SleepEx(0, TRUE) runs what is queued and returns at once.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// ---- Critical sections ----

// A recursive lock owned by one thread at a time, as the Win32 critical section.
// The storage is opaque here so that callers need no system header.
typedef struct _CRITICAL_SECTION {
  alignas(8) unsigned char opaque[48];
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

// Initialize before any other use and Delete once no thread holds or waits for the section; the
// storage must not be copied or moved in between. Neither reports a failure.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
// Enter waits until the calling thread owns the section; the owner may enter again and must leave
// once per entry. TryEnter enters without waiting: TRUE when the caller now owns the section (also
// when it already did), FALSE when another thread owns it. Leave by a thread that does not own the
// section is ignored. None of them touches the last error.
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// ---- Interlocked operations ----
// Atomic and sequentially consistent on a naturally aligned LONG, from any thread. Increment and
// Decrement return the new value, Exchange the previous one; CompareExchange stores `exchange`
// only when the value equals `comparand` and returns the value it found.
LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);

#pragma GCC visibility pop
