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
// connected one, which is admitted (request/connections.h) and goes to a new connection thread.
// 1 when the next instance exists and the connected one was handed on or refused (it then got the
// refusal's status and was closed); 0 when the next instance could not be made (the event stays
// set, so it is tried again) or the connection thread could not be made (the connected instance
// got the thread's error as its status and was closed; the next instance listens).
DWORD OpenNextPipeInstance(ULONG_PTR context);

// The connection thread's routine (parameter: the connected, admitted instance): reads one
// request, dispatches it inside the server gate, writes the status and the reply outside it,
// reports the debug events, releases and closes the instance. A client that does not send its
// request, or take its reply, within the request time-out is disconnected by the connection table.
// 0 when the request could not be read, 1 otherwise.
DWORD WINAPI ServeConnection(LPVOID pipe);

// FlushFileBuffers, DisconnectNamedPipe, CloseHandle.
void ClosePipeInstance(HANDLE pipe);

// Shutdown's part: ends the listener thread without killing it (its instance is closed under it)
// and waits for it. Then refuses server access to connection threads that have not begun their
// request, disconnects every admitted connection (so no client can hold a thread in a read or a
// write), and waits until the threads inside the gate are done, so that none of them uses the
// server after it is destroyed. No client I/O happens inside the gate, so the wait does not depend
// on what clients do.
void EndListener(BatchServer& server);

// Connection threads call these around everything that touches the server, and never read from or
// write to their client in between (the file transfer streams outside the gate and enters it again
// for what it then does to the job). Enter fails (false) once EndListener has begun; every
// successful Enter is matched by one Leave.
bool EnterServerUse();
void LeaveServerUse();
// Opens the request server for the server being started (also a new one in the same process, as
// in tests): reads the request limits from its Server key (request/limits.h), admits connections
// and allows server use again.
void AllowServerUse();
