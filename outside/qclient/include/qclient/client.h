// The client side of the batch pipe exchange: a connection to a server's pipe that carries one
// request (header and body), then the server's 4-byte status and, for status 0, its reply header
// and body, or for a file transfer (code 32) the raw stream that follows the status.
//
// Results are DWORD statuses: 0, the status the server sent, or a code for a fault the client met
// itself. The client's own codes:
//   - the Win32 error of the open: ERROR_FILE_NOT_FOUND when no server serves the pipe,
//     ERROR_BAD_NETPATH for a computer the instance's host table does not name or that cannot
//     be reached,
//     ERROR_ACCESS_DENIED when the pipe refuses this account, ERROR_PIPE_BUSY when the server
//     stays too busy to take the connection for kBusyWaitMs;
//   - the error of EncodeBody for a request that cannot be encoded (ERROR_INVALID_PARAMETER,
//     ERROR_NOT_ENOUGH_MEMORY, ERROR_ARITHMETIC_OVERFLOW);
//   - the error of the failed write (ERROR_NO_DATA when the server has closed) when the request
//     cannot be written and no status arrives either (a server that refuses a header answers and
//     closes before the body is written: its status is returned then);
//   - the error of the failed read, ERROR_BROKEN_PIPE when the server closed, for a status or a
//     reply body cut short;
//   - BATCH_ERR_SHORT_HEADER for a reply header cut short, BATCH_ERR_BAD_MAGIC for a reply header
//     with a wrong magic, BATCH_ERR_BAD_CODE for one that does not echo the request's code,
//     BATCH_ERR_BAD_BODY for a reply body that does not decode, ERROR_NOT_ENOUGH_MEMORY when the
//     reply body's buffer cannot be had.
// The BATCH_ERR_* codes name the same fault of the exchange whichever side detected it.
#pragma once

#include <string>

#include "platform/types.h"
#include "qclient/message_body.h"

namespace qclient {

// How long Connect goes on trying while every instance of the server's pipe is busy.
inline constexpr DWORD kBusyWaitMs = 10000;

// The batch pipe of `server`: `\\.\pipe\BatchPipe` for a null or empty name, otherwise
// `\\SERVER\pipe\BatchPipe`, with the server given as "NAME" or "\\NAME". This computer's own name
// and "." name the local pipe.
std::string BatchPipeName(const char* server);

// One connection to a server. Not shared between threads; the destructor closes the pipe.
class BatchConnection {
 public:
  BatchConnection() = default;
  ~BatchConnection();
  BatchConnection(const BatchConnection&) = delete;
  BatchConnection& operator=(const BatchConnection&) = delete;

  // Opens the batch pipe of `server` (see BatchPipeName). Returns 0, or the open's Win32 error;
  // ERROR_INVALID_PARAMETER when this connection is open already.
  DWORD Connect(const char* server);

  // Sends request `code` (with `version`) and reads the answer. For status 0 and a code other than
  // REQUEST_FILE_TRANSFER the reply is decoded into `reply`, which must be empty (or null to drop
  // it); on any other result `reply` is left empty. Returns the status or a client code (above).
  // The server serves one request per connection, so the connection is closed afterwards in every
  // case (a file transfer's stream is dropped: use BeginTransfer for it). ERROR_INVALID_PARAMETER
  // when the connection is not open or `reply` is not empty.
  DWORD Transact(DWORD code, WORD version, const MessageBody& request, MessageBody* reply);

  // The first phase of a file transfer: sends a REQUEST_FILE_TRANSFER request and reads its status.
  // With 0 the connection stays open and the raw file bytes flow on handle() until the end of the
  // stream; the caller goes on with ReadFile or WriteFile there and may then Close. Any other
  // result closes the connection.
  DWORD BeginTransfer(WORD version, const MessageBody& request);

  // The connected pipe, or INVALID_HANDLE_VALUE.
  HANDLE handle() const { return pipe_; }
  bool is_open() const { return pipe_ != INVALID_HANDLE_VALUE; }
  void Close();

 private:
  // Writes header and body and reads the status: returns the status or a client code.
  DWORD SendRequest(DWORD code, WORD version, const MessageBody& request);
  // Reads and checks the reply header and decodes the reply body.
  DWORD ReadReply(DWORD code, MessageBody* reply);

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// Connect, Transact and close: one request to `server`, with the results of both.
DWORD CallBatchServer(const char* server, DWORD code, WORD version, const MessageBody& request,
                      MessageBody* reply);

}  // namespace qclient
