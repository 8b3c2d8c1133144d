// The file transfer request (code 32). With a path it reads or writes a file of this computer as
// the account the request's owner (host\user) maps to, logged on and impersonated on the
// connection thread for the whole transfer; without a path it receives the script of an arriving
// job that another server routed here and then activates the job.
//
// Who may ask (nothing a request merely states is believed):
//   - a path transfer: a client whose authenticated identity is the named owner itself, or an
//     authenticated peer server (the batch service of a computer of the host table) staging a
//     job's files; the file is opened only where the mapped account itself may open it, and a
//     logon or impersonation that fails fails the transfer;
//   - a script transfer: only the client whose routed submission made that job (the same peer
//     server, or this computer's service), never for a job submitted here.
//
// A copy that breaks off, in either direction, ends the connection abortively
// (platform::AbortPipeConnection), so the client never takes it for the whole file, and nothing
// received in part is kept (neither a path file nor a script).
#pragma once

#include <memory>

#include "platform/types.h"
#include "qclient/message_body.h"
#include "request/file_transfer.h"

namespace transfer {

// Installs the first phase in the request server. Called by the start-up.
void RegisterFileTransfer();

// Phase one (request/file_transfer.h): request numbers n[0] the direction (0: the service sends;
// any other value: the client sends), strings s[0] the job id, s[1] the path (empty: the job's
// script), s[2] the owner. Statuses: BATCH_ERR_BAD_REQUEST (fewer than 1 number or 3 strings),
// ERROR_ACCESS_DENIED (a client that may not ask for it), BATCH_ERR_BAD_USER (an owner that does
// not map), the logon's error, ERROR_CANNOT_IMPERSONATE, BATCH_ERR_INVALID_ARGUMENT (a script
// transfer without a job id, with direction 0, for a job that is not arriving or has no script
// path), BATCH_ERR_NO_SUCH_JOB, or the open's system error.
DWORD OpenFileTransferRequest(const MessageBody& request, HANDLE pipe,
                              std::unique_ptr<FileTransfer>* transfer);

// How much one read or write of phase two moves at most. The stream is unframed, so the size is
// seen by neither end; larger pieces cost fewer system calls.
inline constexpr DWORD kTransferPieceSize = 64 * 1024;

}  // namespace transfer
