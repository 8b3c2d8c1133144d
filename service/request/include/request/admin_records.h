// The records of the queue and server information replies, built from plain values: the handlers
// fill a BatchQueueInfo or BatchServerInfo from the objects and these functions lay them out on
// the wire and add up the size a client needs. Pure functions of their arguments.
//
// A queue record in the reply's sections (level 1 / level 2):
//   numbers  type, state, priority, job count
//            / the same, default priority, run priority limit, run limit, size limit, affinity,
//              number of shell entries
//   strings  name, description / the same, default shell (empty when none), every shell entry
//   blobs    none / descriptor, system time (8 bytes), user time (8 bytes)
// A list reply begins with one number, the count of records; a one-queue reply with 1. The
// server record: numbers 1, state, debug mask; strings default queue, account file; blob the
// descriptor.
#pragma once

#include <vector>

#include "platform/types.h"
#include "qclient/admin_records.h"
#include "qclient/message_body.h"
#include "request/sized_reply.h"

// The size a client needs for one queue record at `level`: 28 plus each string with its NUL at
// level 1; 76, the strings with their NULs (nothing for a missing default shell), 4 per shell
// entry plus 7, the descriptor's length and 16 at level 2; 0 at any other level. These are the
// figures of a 32-bit client's records and stay so on every platform.
DWORD QueueRecordSize(const BatchQueueInfo& queue, DWORD level);

// The size a client needs for the server record: 24, both strings with their NULs and the
// descriptor's length.
DWORD ServerRecordSize(const BatchServerInfo& server);

// Appends one queue record at `level` and adds its size to the reply's figure; returns the size.
// Any other level appends nothing and returns 0.
DWORD AppendQueueInfo(const BatchQueueInfo& queue, DWORD level, SizedReply& reply);

// Appends the server record and adds its size; returns the size.
DWORD AppendServerInfo(const BatchServerInfo& server, SizedReply& reply);

// Whole replies into an empty `reply`, with the client's `buffer_size`: the list of queues
// (REQUEST_ENUM_QUEUES), one queue (REQUEST_GET_QUEUE), the server (REQUEST_GET_SERVER). Each
// returns 0 (the reply then holds the records, or kReplyTooSmall and the size needed),
// ERROR_INVALID_LEVEL for a level other than 1 or 2 (reply left empty), or
// ERROR_NOT_ENOUGH_MEMORY (reply emptied).
DWORD BuildQueueListReply(const std::vector<BatchQueueInfo>& queues, DWORD level, DWORD buffer_size,
                          MessageBody* reply);
DWORD BuildQueueReply(const BatchQueueInfo& queue, DWORD level, DWORD buffer_size,
                      MessageBody* reply);
DWORD BuildServerReply(const BatchServerInfo& server, DWORD buffer_size, MessageBody* reply);
