// The client's side of the administration requests' bodies: builders of the requests that carry
// settings (create and change a queue, set the server's configuration) and decoders of the
// information replies (queue list, one queue, server). Decoders walk the decoded sections and
// take only what is there: a count or a shell-entry figure the sections do not back is a bad
// reply, never a size to allocate by.
#pragma once

#include <vector>

#include "platform/types.h"
#include "qclient/admin_records.h"
#include "qclient/message_body.h"

// Fill an empty body; 0, or ERROR_NOT_ENOUGH_MEMORY (the body may then be partly filled; the
// caller frees it). For the change request `level` is 1 (priority and description) or 2
// (everything); any other level is sent as it is and refused by the server.
DWORD BuildCreateQueueRequest(const BatchQueueSettings& settings, MessageBody* body);
DWORD BuildSetQueueRequest(DWORD level, const BatchQueueSettings& settings, MessageBody* body);
DWORD BuildSetServerRequest(const BatchServerSettings& settings, MessageBody* body);

// Whether a sized reply is the server's "too small" answer: exactly the two numbers
// kReplyTooSmall and the size needed (stored in *needed), nothing else.
bool IsReplyTooSmall(const MessageBody& reply, DWORD* needed);

// Decode the records of a reply at `level` (1 or 2). 0, or BATCH_ERR_BAD_BODY when the sections
// do not hold exactly the records the reply's count and shell-entry figures announce (too few,
// or entries left over), or ERROR_INVALID_LEVEL for another level. The output is replaced only
// on success.
DWORD DecodeQueueList(const MessageBody& reply, DWORD level, std::vector<BatchQueueInfo>* queues);
// A one-queue reply: the count must be 1.
DWORD DecodeQueue(const MessageBody& reply, DWORD level, BatchQueueInfo* queue);
DWORD DecodeServer(const MessageBody& reply, BatchServerInfo* server);
