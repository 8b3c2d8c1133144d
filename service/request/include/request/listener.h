// The pipe listener: exactly one instance of \\.\pipe\BatchPipe listens at any time. The listener
// thread waits for a client on it; the main loop, told through clientConnectedEvent, puts the next
// instance in its place and hands the connected one to a connection thread of its own, which serves
// one request and closes it.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

class BatchServer;

// Creates a pipe instance with the service's parameters: duplex, byte mode, blocking, unlimited
// instances, 4096-byte buffers, the 10 000 s default time-out, and a descriptor with a NULL DACL
// (any local account may connect; each request's rights are checked by its handler). Returns
// INVALID_HANDLE_VALUE with the last error on failure.
HANDLE CreateBatchPipeInstance();
// The same with a descriptor the caller built (BuildPipeDescriptor) and keeps.
HANDLE CreateBatchPipeInstanceWith(PSECURITY_DESCRIPTOR descriptor);

// The listener thread's routine (parameter: the server). It ends when the listening instance is
// closed by EndListener.
DWORD WINAPI ListenForClients(LPVOID server);

// The action on clientConnectedEvent, on the main-loop thread: the next instance replaces the
// connected one, which goes to a new connection thread. 1 when handed on, 0 when the next instance
// could not be made (the event stays set, so it is tried again).
DWORD OpenNextPipeInstance(ULONG_PTR context);

// The connection thread's routine (parameter: the connected instance): reads one request,
// dispatches it, writes the status and the reply, reports the debug events, closes the instance.
// 0 when the request could not be read, 1 otherwise.
DWORD WINAPI ServeConnection(LPVOID pipe);

// FlushFileBuffers, DisconnectNamedPipe, CloseHandle.
void ClosePipeInstance(HANDLE pipe);

// Shutdown's part: ends the listener thread without killing it (its instance is closed under it),
// waits for it, and closes the listening instance and both events. Then refuses server access to
// connection threads that have not begun their request and waits until those that have are done,
// so that none of them uses the server after it is destroyed.
void EndListener(BatchServer& server);

// Connection threads call these around everything that touches the server. Enter fails (false)
// once EndListener has begun; every successful Enter is matched by one Leave.
bool EnterServerUse();
void LeaveServerUse();
// Allows server use again (start-up of a new server in the same process, e.g. in tests).
void AllowServerUse();
