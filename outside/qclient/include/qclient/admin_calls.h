// The public calls of queue and server administration (request codes 10 to 23). Each returns 0,
// the server's status (a BATCH_ERR_* code or a Win32 code such as ERROR_INVALID_LEVEL), or the
// client's own code for a fault of the exchange (qclient/client.h). `server` names the server as
// in qclient/batch_calls.h (null or empty: this computer). Any thread may call; each exchange
// makes its own connection. The rights the server checks: administer for create, delete, change
// and the configuration; operate for the state changes, the job sweeps and shutdown; none for
// reading.
#pragma once

#include <vector>

#include "platform/types.h"
#include "qclient/admin_records.h"

// Creates a queue (10) with every attribute of `settings`. The new queue is closed and stopped.
DWORD BatchCreateQueue(const BatchQueueSettings& settings, LPCSTR server);
// Deletes a queue (11); it must be closed, stopped and empty.
DWORD BatchDeleteQueue(LPCSTR queue, LPCSTR server);
// Admission and run state (13, 12, 15, 16).
DWORD BatchOpenQueue(LPCSTR queue, LPCSTR server);
DWORD BatchCloseQueue(LPCSTR queue, LPCSTR server);
DWORD BatchStartQueue(LPCSTR queue, LPCSTR server);
DWORD BatchStopQueue(LPCSTR queue, LPCSTR server);
// Aborts the queue's running (or routing) jobs (14); `restartable` 0 keeps them from going back
// to the queue, 1 leaves each job's own setting.
DWORD BatchAbortQueueJobs(LPCSTR queue, DWORD restartable, LPCSTR server);
// Deletes every job of the queue that is not running (or routing) (17).
DWORD BatchPurgeQueue(LPCSTR queue, LPCSTR server);

// The queues at `level` (18) or one queue (19). The reply is sized: the call asks with a
// buffer figure, and when the server answers that it needs more, asks again with the figure
// the server gave (a few times, as queues may grow in between; then ERROR_INSUFFICIENT_BUFFER).
DWORD BatchEnumQueues(DWORD level, LPCSTR server, std::vector<BatchQueueInfo>* queues);
DWORD BatchGetQueue(LPCSTR queue, DWORD level, LPCSTR server, BatchQueueInfo* info);
// Changes a queue (20) at `level`: 1 priority and description, 2 every attribute but the type.
// Values the server refuses keep the old value while the call still succeeds.
DWORD BatchSetQueue(DWORD level, const BatchQueueSettings& settings, LPCSTR server);

// Asks the server to shut down `delay_seconds` from now (21).
DWORD BatchShutdownServer(DWORD delay_seconds, LPCSTR server);
// The server's configuration (22, sized like the queue replies) and its change (23).
DWORD BatchGetServer(LPCSTR server, BatchServerInfo* info);
DWORD BatchSetServer(const BatchServerSettings& settings, LPCSTR server);

// The descriptors: read from the level-2 queue record or the server record; set by reading the
// record and sending it back whole with the new descriptor (a change made by someone else in
// between is overwritten).
DWORD BatchGetQueueSecurity(LPCSTR queue, LPCSTR server, std::vector<BYTE>* descriptor);
DWORD BatchSetQueueSecurity(LPCSTR queue, const std::vector<BYTE>& descriptor, LPCSTR server);
DWORD BatchGetServerSecurity(LPCSTR server, std::vector<BYTE>* descriptor);
DWORD BatchSetServerSecurity(const std::vector<BYTE>& descriptor, LPCSTR server);

namespace qclient {
// The buffer figure of a sized request's first try, and how many tries are made.
inline constexpr DWORD kFirstReplySize = 4096;
inline constexpr int kSizedAttempts = 4;
}  // namespace qclient
