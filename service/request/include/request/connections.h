// The connections the request server holds: every connected instance from the moment
// OpenNextPipeInstance admits it until its connection thread lets it go. The table counts them per
// account (the pipe client's SID), so that one account cannot hold more than its share of the
// service, and it closes those whose deadline passes (a client that does not send its request, or
// does not take its reply, in time) and, at shutdown, all of them. It also bounds the connections
// of all accounts together (and so the connection threads), below which the per-account limit
// keeps any one account from taking them all. Closing is DisconnectNamedPipe
// from the table's watcher thread (or the shutdown), which wakes a connection thread blocked in a
// read or a write at once; the connection thread still closes the handle itself, after it has
// released the connection, so the table never touches a closed handle.
//
// A connection thread's life with the table: admitted (deadline: the request time-out) → request
// read → SetConnectionDeadline(INFINITE) while the handler runs inside the server gate →
// SetConnectionDeadline(request time-out) for the status and the reply (or the transfer's idle
// limit, renewed after every piece it moves) → ReleaseConnection → ClosePipeInstance.
#pragma once

#include "platform/types.h"

// Admits the connected instance `pipe`, whose deadline becomes the request time-out from now.
// Returns 0 when admitted; otherwise the status to refuse it with: ERROR_PIPE_BUSY when its account
// already holds the connections one account may, or the service all it may hold (each kind of
// refusal is reported as a warning event at most once a minute), BATCH_ERR_SERVER_STOPPING once
// CloseAllConnections has run, or the error of reading the client's account (the client has gone).
// Called on the main-loop thread.
DWORD AdmitConnection(HANDLE pipe);

// Sets when the admitted `pipe` is disconnected unless it is released first: `milliseconds` from
// now, or never with INFINITE. A connection the table has already disconnected stays so. Any
// thread; a pipe that is not admitted is ignored.
void SetConnectionDeadline(HANDLE pipe, DWORD milliseconds);

// Forgets the admitted `pipe`; its account may hold one more. Call before the handle is closed.
void ReleaseConnection(HANDLE pipe);

// The status and the reply of `pipe` are next: its deadline becomes `milliseconds` from now, and a
// shutdown spares it for a while (CloseWaitingConnections) so that a request answered just before
// the stop still reaches its client. Any thread; a pipe that is not admitted is ignored.
void BeginReply(HANDLE pipe, DWORD milliseconds);

// The data of a file transfer flows on `pipe` from now on: a cut by its deadline or a shutdown
// ends it abortively (platform::AbortPipeConnectionNow), so that a client receiving the file
// never takes a part for the whole. Any thread; a pipe that is not admitted is ignored.
void BeginTransferStream(HANDLE pipe);

// Shutdown, first step: refuses every later admission and disconnects every admitted connection
// that is not taking its reply.
void CloseWaitingConnections();

// Shutdown: refuses every later admission and disconnects every admitted connection.
void CloseAllConnections();

// Admits connections again (the start-up of a server).
void OpenConnections();
