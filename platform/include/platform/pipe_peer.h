// The account at the far end of a connected server pipe instance, known from the moment the client
// connected (before it has sent anything), for servers that count or refuse connections per
// account. Impersonating the client (ImpersonateNamedPipeClient) still waits for its first data.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

namespace platform {

// Copies the SID of the account the client of the connected server instance `pipe` ran as when it
// connected (S-1-22-1-<uid>; SYSTEM for the superuser) into `sid`, which holds `size` bytes;
// *needed (when not null) gets the SID's length in every case. The client cannot choose it: it is
// the connecting process's peer credentials. FALSE with ERROR_INSUFFICIENT_BUFFER when `size` is
// too small (or `sid` null), ERROR_PIPE_LISTENING or ERROR_PIPE_NOT_CONNECTED without a client,
// ERROR_INVALID_HANDLE for a handle that is not a server instance. Any thread may call.
BOOL GetNamedPipeClientSid(HANDLE pipe, PSID sid, DWORD size, DWORD* needed);

// Who the client of a connected server instance proved to be: an account of this computer, or
// (through a remote pipe, \\HOST\pipe\NAME) an account of another computer of the host table,
// with whether it is that computer's batch service. Nothing a request says enters it.
struct PipeClientIdentity {
  BOOL remote;      // an account of another computer
  BOOL peerServer;  // remote, and the account the host table names as that computer's service
  CHAR host[64];    // remote: that computer's name as the host table writes it; else empty
  DWORD uid;        // the account's number (on its own computer when remote)
};

// Fills *identity. Known once data has been read from the client (a remote client proves itself
// before its first byte is taken): until then FALSE with ERROR_CANNOT_IMPERSONATE; also
// ERROR_PIPE_LISTENING or ERROR_PIPE_NOT_CONNECTED without a client, ERROR_INVALID_HANDLE for a
// handle that is not a server instance. Any thread.
BOOL GetNamedPipeClientIdentity(HANDLE pipe, PipeClientIdentity* identity);

// The client's side: ends the writing of the client pipe `pipe` (a handle from CreateFileA of a
// pipe) while it may still read, so that the server reads the end of the stream and the client
// can wait for the server to close. ERROR_INVALID_HANDLE for a handle that is not a client pipe.
BOOL EndPipeWrites(HANDLE pipe);

// Either side: ends the connection of `pipe` abortively, for a sender whose data broke off, so
// that the other end never takes what it got for the whole: its reads fail with
// ERROR_UNEXP_NET_ERR once they reach the abort (bytes it had not read by then may be lost with
// it), never with the ERROR_BROKEN_PIPE of a close. `pipe` is a connected server instance, which
// is disconnected as by DisconnectNamedPipe, or a client pipe, which is then good only for
// CloseHandle (over TCP the reset goes out when it closes). FALSE with ERROR_INVALID_HANDLE for
// any other handle, ERROR_PIPE_NOT_CONNECTED or ERROR_PIPE_LISTENING for an instance without a
// client, ERROR_NO_DATA when the other end has gone already (nothing is left to tell).
BOOL AbortPipeConnection(HANDLE pipe);

// AbortPipeConnection that never waits, for a thread that must not block on a client (the
// service's watcher of deadlines, a stop): over TCP the same reset; on the local socket the mark
// goes only when the other end's buffer has room for it now. When it has none, the connection is
// disconnected all the same and the call fails with ERROR_PIPE_BUSY: the other end then reads what
// it was sent and a close.
BOOL AbortPipeConnectionNow(HANDLE pipe);

}  // namespace platform

#pragma GCC visibility pop
