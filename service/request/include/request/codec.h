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

// ReadHeader, then the body: one allocation of exactly bodyLength bytes, read whole and decoded
// into `body` (which must be empty). A body that cannot be allocated or decoded is
// BATCH_ERR_BAD_BODY; one that cannot be read completely is answered with the system's last error.
// TRUE when the request is ready; FALSE after the status was written (the body is then empty).
BOOL ReadRequest(HANDLE pipe, MessageBody* body, DWORD* code, WORD* version);

// Encodes `body` and writes the header {magic, version, 0, code, length} and the body: two writes.
// TRUE only when both went out whole. The encoded buffer is freed in every case.
BOOL WriteReply(HANDLE pipe, DWORD code, const MessageBody& body, WORD version);
