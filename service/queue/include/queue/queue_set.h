// The queue set: every BatchQueue of the server, newest first, mirrored by the subkeys of Queues.
// Names are unique ignoring case (NameKey). Lookups hand out shared ownership, so a queue found by
// one thread stays alive until that thread lets it go, even if it is deleted meanwhile. The set
// lives in the server object (BatchServer::queue_set) and is guarded by its queue-set lock, which
// is taken before a queue's own locks and never inside them.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/batch_server.h"
#include "queue/batch_queue.h"

// The longest queue name: a stored key must fit the 127-character name buffer of the start-up's
// enumeration with its NUL.
inline constexpr size_t kMaxQueueNameLength = 126;

class QueueSet {
 public:
  std::deque<std::shared_ptr<BatchQueue>> order;                        // newest first
  std::unordered_map<std::string, std::shared_ptr<BatchQueue>> by_key;  // by NameKey
};

// The queue of that name, compared ignoring case; null with BATCH_ERR_NO_SUCH_QUEUE (also for a
// null name or a server without queues).
std::shared_ptr<BatchQueue> FindQueue(const char* name);

// A new queue: the name must be non-empty, hold no backslash or at sign and fit
// kMaxQueueNameLength (else BATCH_ERR_BAD_NAME); the type 1 or 2 (else BATCH_ERR_BAD_QUEUE_TYPE);
// no queue of the name may be in the set nor its key in the registry (BATCH_ERR_ALREADY_EXISTS).
// The check, the key's creation and the entry into the set are one step under the queue-set
// lock. Null with the last error on failure.
std::shared_ptr<BatchQueue> CreateQueue(const char* name, DWORD type);

// Puts a loaded queue at the head of the set; FALSE (BATCH_ERR_ALREADY_EXISTS) for a name taken.
BOOL AddQueueToSet(std::shared_ptr<BatchQueue> queue);

// Deletes a closed, stopped and empty queue and its key; clears the default queue when it was
// that one. BATCH_ERR_INVALID_ARGUMENT for a null name, BATCH_ERR_NO_SUCH_QUEUE, or the error of
// CanDeleteQueue.
BOOL DeleteQueue(const char* name);

// Start-up: loads every subkey of the open queues key into a new set. A damaged key (qtype
// missing or mistyped) is reported (kEventQueueNotLoaded) and deleted, and the next keys still
// load. TRUE when the enumeration ended with ERROR_NO_MORE_ITEMS; FALSE with the last error when
// it ended otherwise or a queue failed to load for another reason (reported the same way).
BOOL LoadQueues();

// Shutdown: takes every queue out of the set and lets it go (keys stay), under the queue-set lock.
void FreeQueues();

// The queues in set order, taken under the queue-set lock.
std::vector<std::shared_ptr<BatchQueue>> QueueSnapshot();

// Calls routine(queue, context) for each queue of a snapshot of the set, without a lock held;
// returns how many.
DWORD ForEachQueue(void (*routine)(BatchQueue* queue, void* context), void* context);

// The server's default queue: a null name fails with BATCH_ERR_BAD_NAME; "" clears it; any other
// name must name a queue (else BATCH_ERR_NO_SUCH_QUEUE, looked up before the configuration lock
// is taken). Written to `defaultqueue` under the configuration lock.
BOOL SetDefaultQueue(const char* name);
