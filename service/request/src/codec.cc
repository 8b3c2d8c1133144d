// Reading requests and writing replies on a connected pipe instance.
#include "request/codec.h"

#include "platform/error.h"
#include "platform/memory.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"

void WriteStatus(HANDLE pipe, DWORD status) {
  DWORD written = 0;
  WriteAll(pipe, &status, sizeof status, &written);
}

BOOL ReadHeader(HANDLE pipe, MessageHeader* header) {
  DWORD got = 0;
  BOOL read = ReadAll(pipe, header, sizeof *header, &got);
  DWORD status = 0;
  if (!read || got < sizeof *header)
    status = BATCH_ERR_SHORT_HEADER;
  else if (header->magic != qclient::kMessageMagic)
    status = BATCH_ERR_BAD_MAGIC;
  else if (header->version > qclient::kHighestVersion)
    status = BATCH_ERR_BAD_REQUEST;
  else if (header->code > qclient::kHighestRequestCode)
    status = BATCH_ERR_BAD_CODE;
  if (status == 0) return TRUE;
  WriteStatus(pipe, status);
  return FALSE;
}

BOOL ReadRequest(HANDLE pipe, MessageBody* body, DWORD* code, WORD* version) {
  MessageHeader header{};
  if (!ReadHeader(pipe, &header)) return FALSE;
  // One byte more when the body is empty, so that a zero-length request has a buffer as well.
  BYTE* raw = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, header.bodyLength ? header.bodyLength : 1));
  if (!raw) {
    WriteStatus(pipe, BATCH_ERR_BAD_BODY);
    return FALSE;
  }
  *code = header.code;
  *version = header.version;
  DWORD got = 0;
  BOOL read = ReadAll(pipe, raw, header.bodyLength, &got);
  if (!read || got < header.bodyLength) {
    // A short read with no error of its own (the client closed) reports the broken pipe.
    DWORD error = read ? ERROR_BROKEN_PIPE : GetLastError();
    LocalFree(raw);
    WriteStatus(pipe, error);
    return FALSE;
  }
  InitBody(body);
  BOOL decoded = DecodeBody(raw, header.bodyLength, body);
  LocalFree(raw);
  if (!decoded) {
    FreeBody(body);
    WriteStatus(pipe, BATCH_ERR_BAD_BODY);
    return FALSE;
  }
  return TRUE;
}

BOOL WriteReply(HANDLE pipe, DWORD code, const MessageBody& body, WORD version) {
  BYTE* encoded = nullptr;
  DWORD size = 0;
  if (!EncodeBody(body, &encoded, &size)) return FALSE;
  MessageHeader header{qclient::kMessageMagic, version, 0, code, size};
  DWORD written = 0;
  BOOL ok = WriteAll(pipe, &header, sizeof header, &written) && written == sizeof header;
  if (ok) ok = WriteAll(pipe, encoded, size, &written) && written == size;
  LocalFree(encoded);
  return ok;
}
