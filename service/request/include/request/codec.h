// The service's side of the wire exchange: reading one request (header checks, body decode) and
// writing the status and the reply. Each fault of a request is answered with the status naming it.
#pragma once

#include "platform/types.h"
#include "qclient/message_body.h"

// Writes the 4-byte status; whether it arrived is not checked (the client may have gone).
void WriteStatus(HANDLE pipe, DWORD status);

// Reads and checks the 16-byte header: too short BATCH_ERR_SHORT_HEADER, wrong magic
// BATCH_ERR_BAD_MAGIC, version above 1 BATCH_ERR_BAD_REQUEST, code above 32 BATCH_ERR_BAD_CODE,
// checked in that order. On a fault the status is written and FALSE returned.
BOOL ReadHeader(HANDLE pipe, MessageHeader* header);

// ReadHeader, then the body, decoded into `body` (which must be empty). A body announced above the
// protocol maximum in force (CurrentRequestLimits, request/limits.h) is refused with
// BATCH_ERR_BAD_BODY before any of it is read; otherwise its buffer grows as the bytes arrive, so
// an announcement costs nothing until it is sent. A body that cannot be held or decoded is
// BATCH_ERR_BAD_BODY; one that cannot be read completely is answered with the read's error
// (ERROR_BROKEN_PIPE when the client closed). TRUE when the request is ready; FALSE after the
// status was written (the body is then empty).
BOOL ReadRequest(HANDLE pipe, MessageBody* body, DWORD* code, WORD* version);

// Writes the header {magic, version, 0, code, length} and the body in the wire encoding, encoding
// as it writes (pieces of 64 KiB; large strings and blobs straight from the body), so the reply is
// never held a second time. TRUE only when everything went out. FALSE with
// ERROR_INVALID_PARAMETER or ERROR_ARITHMETIC_OVERFLOW (nothing written) for a body that does not
// encode, or the write's error.
BOOL WriteReply(HANDLE pipe, DWORD code, const MessageBody& body, WORD version);
