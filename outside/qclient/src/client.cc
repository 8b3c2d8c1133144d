// BatchConnection: one request on a server's batch pipe, its status and its reply.
#include "qclient/client.h"

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"

namespace qclient {

namespace {

constexpr DWORD kBusyRetryMs = 20;

// The error of a ReadAll or WriteAll that stopped short: its own, or the pipe's end when the call
// itself succeeded with nothing more to move.
DWORD ShortTransferError(BOOL result, DWORD end_error) {
  return result ? end_error : GetLastError();
}

}  // namespace

std::string BatchPipeName(const char* server) {
  while (server && (*server == '\\' || *server == '/')) ++server;
  if (!server || !*server) return kBatchPipeName;
  return std::string("\\\\") + server + "\\pipe\\BatchPipe";
}

BatchConnection::~BatchConnection() { Close(); }

void BatchConnection::Close() {
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

DWORD BatchConnection::Connect(const char* server) {
  if (is_open()) return ERROR_INVALID_PARAMETER;
  const std::string name = BatchPipeName(server);
  DWORD waited = 0;
  for (;;) {
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      pipe_ = pipe;
      return 0;
    }
    DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY || waited >= kBusyWaitMs) return error;
    // The server is there but has not taken the waiting connections yet.
    if (!WaitNamedPipeA(name.c_str(), kBusyWaitMs - waited)) return GetLastError();
    Sleep(kBusyRetryMs);
    waited += kBusyRetryMs;
  }
}

DWORD BatchConnection::SendRequest(DWORD code, WORD version, const MessageBody& request) {
  BYTE* encoded = nullptr;
  DWORD size = 0;
  if (!EncodeBody(request, &encoded, &size)) return GetLastError();
  MessageHeader header{kMessageMagic, version, 0, code, size};
  DWORD written = 0;
  DWORD write_error = 0;
  BOOL ok = WriteAll(pipe_, &header, sizeof header, &written);
  if (written != sizeof header) {
    write_error = ShortTransferError(ok, ERROR_NO_DATA);
  } else {
    ok = WriteAll(pipe_, encoded, size, &written);
    if (written != size) write_error = ShortTransferError(ok, ERROR_NO_DATA);
  }
  LocalFree(encoded);
  // Read the status even after a failed write: a server that refuses the header answers and
  // closes without reading the body, and its status says why.
  DWORD status = 0;
  DWORD got = 0;
  ok = ReadAll(pipe_, &status, sizeof status, &got);
  if (got == sizeof status) return status;
  if (write_error) return write_error;
  return ShortTransferError(ok, ERROR_BROKEN_PIPE);
}

DWORD BatchConnection::ReadReply(DWORD code, MessageBody* reply) {
  MessageHeader header{};
  DWORD got = 0;
  BOOL ok = ReadAll(pipe_, &header, sizeof header, &got);
  if (got != sizeof header) return BATCH_ERR_SHORT_HEADER;
  if (header.magic != kMessageMagic) return BATCH_ERR_BAD_MAGIC;
  if (header.code != code) return BATCH_ERR_BAD_CODE;
  // One byte more when the body is empty, so that an empty reply has a buffer as well.
  BYTE* raw = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, header.bodyLength ? header.bodyLength : 1));
  if (!raw) return ERROR_NOT_ENOUGH_MEMORY;
  ok = ReadAll(pipe_, raw, header.bodyLength, &got);
  if (got != header.bodyLength) {
    DWORD error = ShortTransferError(ok, ERROR_BROKEN_PIPE);
    LocalFree(raw);
    return error;
  }
  MessageBody decoded;
  InitBody(&decoded);
  BOOL decodes = DecodeBody(raw, header.bodyLength, &decoded);
  LocalFree(raw);
  if (!decodes) {
    FreeBody(&decoded);
    return BATCH_ERR_BAD_BODY;
  }
  if (reply)
    *reply = decoded;
  else
    FreeBody(&decoded);
  return 0;
}

DWORD BatchConnection::Transact(DWORD code, WORD version, const MessageBody& request,
                                MessageBody* reply) {
  if (!is_open()) return ERROR_INVALID_PARAMETER;
  if (reply &&
      (reply->numberCount || reply->stringCount || reply->string2Count || reply->blobCount ||
       reply->numbers || reply->strings || reply->strings2 || reply->blobs))
    return ERROR_INVALID_PARAMETER;
  DWORD result = SendRequest(code, version, request);
  if (result == 0 && code != REQUEST_FILE_TRANSFER) result = ReadReply(code, reply);
  Close();
  return result;
}

DWORD BatchConnection::BeginTransfer(WORD version, const MessageBody& request) {
  if (!is_open()) return ERROR_INVALID_PARAMETER;
  DWORD result = SendRequest(REQUEST_FILE_TRANSFER, version, request);
  if (result != 0) Close();
  return result;
}

DWORD CallBatchServer(const char* server, DWORD code, WORD version, const MessageBody& request,
                      MessageBody* reply) {
  BatchConnection connection;
  DWORD result = connection.Connect(server);
  if (result != 0) return result;
  return connection.Transact(code, version, request, reply);
}

}  // namespace qclient
