// The queue set: finding, creating, deleting and loading queues, and the server's default queue.
#include "queue/queue_set.h"

#include <cstring>

#include "host/event_report.h"
#include "host/status_text.h"
#include "platform/error.h"
#include "platform/nls.h"
#include "qclient/protocol.h"
#include "queue/name_key.h"

namespace {

class Hold {
 public:
  explicit Hold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~Hold() { LeaveCriticalSection(&lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

// The set of a server that has one; read with the queue-set lock held.
QueueSet* SetOf(BatchServer* server) { return server ? server->queue_set.get() : nullptr; }

// Whether the server has its queue-set lock yet (made at start-up).
bool HasLocks(BatchServer* server) { return server && server->locks_initialised; }

bool IsValidQueueName(const char* name) {
  if (!name || !*name || std::strlen(name) > kMaxQueueNameLength) return false;
  for (const char* at = name; *at;) {
    if (*at == '\\' || *at == '@') return false;
    at = CharNextA(at);
  }
  return true;
}

std::shared_ptr<BatchQueue> FindLocked(QueueSet& set, const char* name) {
  auto it = set.by_key.find(queue::NameKey(name));
  return it == set.by_key.end() ? nullptr : it->second;
}

BOOL AddLocked(QueueSet& set, std::shared_ptr<BatchQueue> queue) {
  std::string key = queue::NameKey(queue->name().c_str());
  if (set.by_key.count(key)) return platform::Fail(BATCH_ERR_ALREADY_EXISTS);
  set.order.push_front(queue);
  set.by_key.emplace(std::move(key), std::move(queue));
  return TRUE;
}

void ReportNotLoaded(const char* name, DWORD error) {
  StatusText status;
  status.SetError(error);
  status.Report(0, EVENTLOG_ERROR_TYPE, kEventQueueNotLoaded, nullptr, 0, {name});
}

}  // namespace

std::shared_ptr<BatchQueue> FindQueue(const char* name) {
  BatchServer* server = TheServer();
  if (!name || !HasLocks(server)) return platform::FailWith(BATCH_ERR_NO_SUCH_QUEUE, nullptr);
  Hold hold(server->queue_set_lock);
  QueueSet* set = SetOf(server);
  if (!set) return platform::FailWith(BATCH_ERR_NO_SUCH_QUEUE, nullptr);
  std::shared_ptr<BatchQueue> queue = FindLocked(*set, name);
  if (!queue) SetLastError(BATCH_ERR_NO_SUCH_QUEUE);
  return queue;
}

std::shared_ptr<BatchQueue> CreateQueue(const char* name, DWORD type) {
  if (!IsValidQueueName(name)) return platform::FailWith(BATCH_ERR_BAD_NAME, nullptr);
  if (type != QueueTypeBatch && type != QueueTypeRouting)
    return platform::FailWith(BATCH_ERR_BAD_QUEUE_TYPE, nullptr);
  BatchServer* server = TheServer();
  if (!HasLocks(server)) return platform::FailWith(BATCH_ERR_SERVER_STOPPING, nullptr);
  Hold hold(server->queue_set_lock);
  QueueSet* set = SetOf(server);
  if (!set || !server->queues_key) return platform::FailWith(BATCH_ERR_SERVER_STOPPING, nullptr);
  if (FindLocked(*set, name)) return platform::FailWith(BATCH_ERR_ALREADY_EXISTS, nullptr);
  // A key of that name that no queue of the set holds is not taken over.
  HKEY existing = nullptr;
  if (RegOpenKeyExA(server->queues_key, name, 0, KEY_QUERY_VALUE, &existing) == ERROR_SUCCESS) {
    RegCloseKey(existing);
    return platform::FailWith(BATCH_ERR_ALREADY_EXISTS, nullptr);
  }
  auto queue = std::make_shared<BatchQueue>(type);
  if (!queue->LoadOrCreateQueue(server->queues_key, name)) return nullptr;
  if (!AddLocked(*set, queue)) return nullptr;
  return queue;
}

BOOL AddQueueToSet(std::shared_ptr<BatchQueue> queue) {
  BatchServer* server = TheServer();
  if (!HasLocks(server) || !queue) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  Hold hold(server->queue_set_lock);
  QueueSet* set = SetOf(server);
  if (!set) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  return AddLocked(*set, std::move(queue));
}

BOOL DeleteQueue(const char* name) {
  if (!name) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  BatchServer* server = TheServer();
  if (!HasLocks(server)) return platform::Fail(BATCH_ERR_NO_SUCH_QUEUE);
  std::shared_ptr<BatchQueue> queue = FindQueue(name);
  if (!queue) return FALSE;
  // The queue retires under its list lock alone, with the queue-set lock released: the scheduler
  // finds queues (the queue-set lock) while it holds a list lock, so the set lock is never held
  // while a list lock is taken. A retired queue takes no more jobs; a second deletion that meets
  // it below finds it gone.
  if (!queue->RetireQueue()) return FALSE;
  std::string deleted = queue->name();
  {
    Hold hold(server->queue_set_lock);
    QueueSet* set = SetOf(server);
    if (!set) return platform::Fail(BATCH_ERR_NO_SUCH_QUEUE);
    auto found = set->by_key.find(queue::NameKey(deleted.c_str()));
    if (found == set->by_key.end() || found->second != queue)
      return platform::Fail(BATCH_ERR_NO_SUCH_QUEUE);
    set->by_key.erase(found);
    for (auto it = set->order.begin(); it != set->order.end(); ++it) {
      if (*it == queue) {
        set->order.erase(it);
        break;
      }
    }
    RegDeleteKeyA(server->queues_key, deleted.c_str());
  }
  if (!server->default_queue().empty() &&
      queue::NameKey(server->default_queue().c_str()) == queue::NameKey(deleted.c_str()))
    SetDefaultQueue("");
  return TRUE;
}

BOOL LoadQueues() {
  BatchServer* server = TheServer();
  if (!HasLocks(server) || !server->queues_key) return platform::Fail(ERROR_INVALID_HANDLE);
  {
    Hold hold(server->queue_set_lock);
    if (!server->queue_set) server->queue_set = std::make_shared<QueueSet>();
  }
  std::vector<char> name(128);
  DWORD index = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(name.size() - 1);
    LONG result = RegEnumKeyExA(server->queues_key, index, name.data(), &size, nullptr, nullptr,
                                nullptr, nullptr);
    if (result == ERROR_MORE_DATA) {
      // A stored name longer than any queue name the service makes still loads or is reported.
      name.resize(name.size() * 2);
      continue;
    }
    if (result == ERROR_NO_MORE_ITEMS) return TRUE;
    if (result != ERROR_SUCCESS) return platform::Fail(static_cast<DWORD>(result));
    std::string key_name(name.data(), size);

    auto queue = std::make_shared<BatchQueue>(0);
    bool damaged = false;
    if (queue->LoadOrCreateQueue(server->queues_key, key_name.c_str(), &damaged)) {
      if (!AddQueueToSet(queue)) ReportNotLoaded(key_name.c_str(), GetLastError());
      ++index;
      continue;
    }
    DWORD error = GetLastError();
    ReportNotLoaded(key_name.c_str(), error);
    queue.reset();
    if (!damaged) return platform::Fail(error);
    // The key that moves into this index is examined next, unless the damaged one stays.
    if (RegDeleteKeyA(server->queues_key, key_name.c_str()) != ERROR_SUCCESS) ++index;
  }
}

void FreeQueues() {
  BatchServer* server = TheServer();
  if (!HasLocks(server)) return;
  std::shared_ptr<QueueSet> set;
  {
    Hold hold(server->queue_set_lock);
    set.swap(server->queue_set);
  }
  set.reset();  // the queues go without the lock held
}

std::vector<std::shared_ptr<BatchQueue>> QueueSnapshot() {
  BatchServer* server = TheServer();
  if (!HasLocks(server)) return {};
  Hold hold(server->queue_set_lock);
  QueueSet* set = SetOf(server);
  if (!set) return {};
  return {set->order.begin(), set->order.end()};
}

DWORD ForEachQueue(void (*routine)(BatchQueue*, void*), void* context) {
  std::vector<std::shared_ptr<BatchQueue>> queues = QueueSnapshot();
  for (const auto& queue : queues) routine(queue.get(), context);
  return static_cast<DWORD>(queues.size());
}

BOOL SetDefaultQueue(const char* name) {
  if (!name) return platform::Fail(BATCH_ERR_BAD_NAME);
  BatchServer* server = TheServer();
  if (!server) return platform::Fail(BATCH_ERR_SERVER_STOPPING);
  if (*name && !FindQueue(name)) return platform::Fail(BATCH_ERR_NO_SUCH_QUEUE);
  Hold hold(server->config_lock);
  server->default_queue_ = name;
  if (server->server_key)
    RegSetValueExA(server->server_key, "defaultqueue", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(server->default_queue_.c_str()),
                   static_cast<DWORD>(server->default_queue_.size() + 1));
  return TRUE;
}
