// The request table: one handler per request code, the contract every handler keeps, and the
// dispatcher that ServeConnection calls.
#pragma once

#include "platform/types.h"
#include "qclient/message_body.h"

// A handler gets the request body, the (empty) reply body to fill, the connected pipe (for access
// checks by impersonation and for copying files as the client) and the request's version (0 or 1,
// echoed in the reply, never changing the work). It returns 0 or an error code; with an error the
// reply is not sent.
typedef DWORD (*RequestHandler)(const MessageBody& request, MessageBody* reply, HANDLE pipe,
                                WORD version);

// Installs the handler of `code` (1 to 25, or 33: why a job is not running). Handlers are installed
// at start-up, before the first pipe instance exists, and not changed while requests are served.
void SetRequestHandler(DWORD code, RequestHandler handler);

// The handler installed for `code` (the one DispatchRequest runs); null for a code without one (0,
// 26 to 32, above 33, or one not installed yet).
RequestHandler GetRequestHandler(DWORD code);

// Runs the request: code 0 makes *reply share the request's storage (an echo; the caller then frees
// only the request); codes with a handler run it; every other code (no handler yet, 24 to 31, above
// 32) gives BATCH_ERR_NOT_SUPPORTED. Code 32, the file transfer, is not dispatched here: the
// connection thread runs its two phases (request/file_transfer.h).
DWORD DispatchRequest(DWORD code, const MessageBody& request, MessageBody* reply, HANDLE pipe,
                      WORD version);
