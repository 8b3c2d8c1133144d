// The file transfer request (code 32) as the connection thread runs it, in two phases around the
// status: phase one (the opener, registered by the transfer's own library) checks the request and
// opens the file, and its result is the status; only after a status of 0 does phase two move the
// raw bytes. What phase one holds (the open file, the job's id, the logon and the impersonation of
// the connection thread) is a FileTransfer object of the connection, never the reply's numbers.
#pragma once

#include <memory>

#include "platform/types.h"
#include "qclient/message_body.h"

class FileTransfer {
 public:
  // Releases whatever phase one took that Run has not released: the file, the connection
  // thread's impersonation, the logon record. Runs on the connection thread.
  virtual ~FileTransfer() = default;
  // Phase two, on the connection thread after the status 0 went out, outside the server gate (it
  // enters the gate itself for what it does to the service's state). 0 or an error code, which
  // only goes into the request's closing event.
  virtual DWORD Run(HANDLE pipe) = 0;
};

// Phase one: 0 with *transfer set, or the status (nothing then stays open or impersonated). Runs
// on the connection thread inside the server gate.
typedef DWORD (*FileTransferOpener)(const MessageBody& request, HANDLE pipe,
                                    std::unique_ptr<FileTransfer>* transfer);

// Installs the opener (at start-up, before the first pipe instance exists).
void SetFileTransferOpener(FileTransferOpener opener);

// Runs the installed opener; BATCH_ERR_NOT_SUPPORTED without one.
DWORD OpenFileTransfer(const MessageBody& request, HANDLE pipe,
                       std::unique_ptr<FileTransfer>* transfer);
