// The administration calls: each builds its request, makes one exchange (two or more for a
// sized reply that did not fit, or a descriptor change) and decodes the reply.
#include "qclient/admin_calls.h"

#include "call_support.h"
#include "platform/error.h"
#include "qclient/admin_wire.h"
#include "qclient/client.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"

namespace {

using qclient::OwnedBody;
using qclient::SizedCall;

// Fixes the third argument of CallBatchServer at 0 for these calls. A caller that hands nothing
// but a status back passes a null reply.
DWORD Call(LPCSTR server, DWORD code, const MessageBody& request, MessageBody* reply) {
  return qclient::CallBatchServer(server, code, 0, request, reply);
}

// A request naming one queue, with `numbers` before the name.
DWORD QueueRequest(DWORD code, LPCSTR queue, std::initializer_list<DWORD> numbers, LPCSTR server) {
  // AddString would take a null name and append a null entry, which encodes as an empty string, so
  // the request would go out naming an empty queue. It is refused here before anything is sent.
  if (!queue) return ERROR_INVALID_PARAMETER;
  OwnedBody request;
  // The numbers keep the order of the list: BatchAbortQueueJobs sends {restartable} and then the
  // queue name, while an empty list leaves the numbers section with a count of 0.
  for (DWORD n : numbers)
    if (!AddNumber(n, request.get())) return ERROR_NOT_ENOUGH_MEMORY;
  if (!AddString(queue, request.get())) return ERROR_NOT_ENOUGH_MEMORY;
  return Call(server, code, *request, nullptr);
}

// Turns AddNumber's result (a new count, 0 for failure) into the opposite convention of 0 for
// success. Numbers added before a failure stay in the body, whose owner frees them.
DWORD AddNumbers(std::initializer_list<DWORD> numbers, MessageBody* body) {
  for (DWORD n : numbers)
    if (!AddNumber(n, body)) return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

}  // namespace

// The create request is the one that carries the queue's type; BatchSetQueue sends the other
// settings without it.
DWORD BatchCreateQueue(const BatchQueueSettings& settings, LPCSTR server) {
  OwnedBody request;
  if (DWORD error = BuildCreateQueueRequest(settings, request.get())) return error;
  return Call(server, REQUEST_CREATE_QUEUE, *request, nullptr);
}

DWORD BatchDeleteQueue(LPCSTR queue, LPCSTR server) {
  return QueueRequest(REQUEST_DELETE_QUEUE, queue, {}, server);
}
DWORD BatchOpenQueue(LPCSTR queue, LPCSTR server) {
  return QueueRequest(REQUEST_OPEN_QUEUE, queue, {}, server);
}
DWORD BatchCloseQueue(LPCSTR queue, LPCSTR server) {
  return QueueRequest(REQUEST_CLOSE_QUEUE, queue, {}, server);
}
DWORD BatchStartQueue(LPCSTR queue, LPCSTR server) {
  return QueueRequest(REQUEST_START_QUEUE, queue, {}, server);
}
DWORD BatchStopQueue(LPCSTR queue, LPCSTR server) {
  return QueueRequest(REQUEST_STOP_QUEUE, queue, {}, server);
}
DWORD BatchAbortQueueJobs(LPCSTR queue, DWORD restartable, LPCSTR server) {
  return QueueRequest(REQUEST_ABORT_QUEUE_JOBS, queue, {restartable}, server);
}
DWORD BatchPurgeQueue(LPCSTR queue, LPCSTR server) {
  return QueueRequest(REQUEST_PURGE_QUEUE, queue, {}, server);
}

// The level goes out as given, and DecodeQueueList answers ERROR_INVALID_LEVEL for a level it
// cannot decode. *queues is replaced only once the whole reply has been decoded.
DWORD BatchEnumQueues(DWORD level, LPCSTR server, std::vector<BatchQueueInfo>* queues) {
  if (!queues) return ERROR_INVALID_PARAMETER;
  return SizedCall(
      server, REQUEST_ENUM_QUEUES,
      [&](DWORD buffer, MessageBody* request) {
        // The buffer figure arrives as an argument, so the request can be built again with another
        // size when a reply did not fit.
        return AddNumbers({level, buffer}, request);
      },
      [&](const MessageBody& reply) { return DecodeQueueList(reply, level, queues); });
}

// Both pointers are checked before SizedCall because the lambdas use them unchecked: a null queue
// would be sent as an empty name, and a null info would be written through.
DWORD BatchGetQueue(LPCSTR queue, DWORD level, LPCSTR server, BatchQueueInfo* info) {
  if (!queue || !info) return ERROR_INVALID_PARAMETER;
  return SizedCall(
      server, REQUEST_GET_QUEUE,
      [&](DWORD buffer, MessageBody* request) -> DWORD {
        if (DWORD error = AddNumbers({level, buffer}, request)) return error;
        // AddString returns the section's new count, so non-zero must be mapped to 0, the success
        // value.
        return AddString(queue, request) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
      },
      [&](const MessageBody& reply) { return DecodeQueue(reply, level, info); });
}

// The level decides how much of `settings` travels: below the full level only priority, name and
// description are sent, and the rest is ignored.
DWORD BatchSetQueue(DWORD level, const BatchQueueSettings& settings, LPCSTR server) {
  OwnedBody request;
  if (DWORD error = BuildSetQueueRequest(level, settings, request.get())) return error;
  return Call(server, REQUEST_SET_QUEUE, *request, nullptr);
}

DWORD BatchShutdownServer(DWORD delay_seconds, LPCSTR server) {
  OwnedBody request;
  if (DWORD error = AddNumbers({delay_seconds}, request.get())) return error;
  return Call(server, REQUEST_SHUTDOWN, *request, nullptr);
}

// This request has no level, so its only number is the buffer size.
DWORD BatchGetServer(LPCSTR server, BatchServerInfo* info) {
  if (!info) return ERROR_INVALID_PARAMETER;
  return SizedCall(
      server, REQUEST_GET_SERVER,
      [&](DWORD buffer, MessageBody* request) { return AddNumbers({buffer}, request); },
      [&](const MessageBody& reply) { return DecodeServer(reply, info); });
}

DWORD BatchSetServer(const BatchServerSettings& settings, LPCSTR server) {
  OwnedBody request;
  if (DWORD error = BuildSetServerRequest(settings, request.get())) return error;
  return Call(server, REQUEST_SET_SERVER, *request, nullptr);
}

// Reads at the full level because a summary record ends before the descriptor. A null queue is
// refused by BatchGetQueue, and *descriptor is untouched on an error.
DWORD BatchGetQueueSecurity(LPCSTR queue, LPCSTR server, std::vector<BYTE>* descriptor) {
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  BatchQueueInfo info;
  if (DWORD error = BatchGetQueue(queue, kQueueLevelFull, server, &info)) return error;
  *descriptor = std::move(info.descriptor);
  return 0;
}

// A full-level change carries all the settings it covers, not just the descriptor, so the current
// ones are read first and sent back with the descriptor replaced. Sending default settings instead
// would reset limits, shells and description.
DWORD BatchSetQueueSecurity(LPCSTR queue, const std::vector<BYTE>& descriptor, LPCSTR server) {
  BatchQueueInfo info;
  if (DWORD error = BatchGetQueue(queue, kQueueLevelFull, server, &info)) return error;
  BatchQueueSettings settings = SettingsOf(info);
  settings.descriptor = descriptor;
  return BatchSetQueue(kQueueLevelFull, settings, server);
}

DWORD BatchGetServerSecurity(LPCSTR server, std::vector<BYTE>* descriptor) {
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  BatchServerInfo info;
  if (DWORD error = BatchGetServer(server, &info)) return error;
  *descriptor = std::move(info.descriptor);
  return 0;
}

// Works like BatchSetQueueSecurity: the server change also carries debug, default queue and
// account file, so these are read first and returned with the values they had at that read.
DWORD BatchSetServerSecurity(const std::vector<BYTE>& descriptor, LPCSTR server) {
  BatchServerInfo info;
  if (DWORD error = BatchGetServer(server, &info)) return error;
  BatchServerSettings settings = SettingsOf(info);
  settings.descriptor = descriptor;
  return BatchSetServer(settings, server);
}
