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

}  // namespace platform

#pragma GCC visibility pop
