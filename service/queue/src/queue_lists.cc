// A queue's nine job lists: entering, removing, moving and finding jobs by id, walking a list,
// and the stopping-to-stopped step when the last running job leaves. Everything here runs under
// the list lock. Each job has one entry, reached by its id's NameKey; list 0 orders the entries
// by arrival (newest first), each state list by (priority, highest first; order of entry).
#include <cstring>

#include "platform/error.h"
#include "qclient/protocol.h"
#include "queue/batch_queue.h"
#include "queue/name_key.h"

namespace {

// Releases the lock on every way out of a scope, including the early failure returns below.
class Hold {
 public:
  explicit Hold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~Hold() { LeaveCriticalSection(&lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

// List 0 is excluded because it holds every job whatever its state, so a job cannot be entered in
// it or moved to it by choice.
bool IsStateList(DWORD list) { return list >= 1 && list <= queue::kLastList; }

}  // namespace

// The caller must hold the list lock. The result points into entries_, as do the pointers kept in
// the lists, and is good only until that entry is erased.
BatchQueue::Entry* BatchQueue::FindEntry(const char* id) {
  if (!id) return nullptr;
  auto it = entries_.find(queue::NameKey(id));
  return it == entries_.end() ? nullptr : &it->second;
}

// An entry already in a state list must be taken out first, because this overwrites the state and
// entry number needed to find it there. Negating the priority puts the highest first: 10 and 5
// become -10 and -5.
void BatchQueue::InsertIntoStateList(Entry& entry, DWORD state) {
  entry.state = state;
  entry.entered = next_order_++;
  state_lists_[state].emplace(StateKey{-entry.priority, entry.entered}, &entry);
}

BOOL BatchQueue::AddJobToQueue(BatchJob* job, const char* id, DWORD state, LONG priority) {
  if (!IsStateList(state) || !id) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  Hold hold(list_lock_);
  // Tested under the lock, so an addition either precedes RetireQueue's emptiness check or is
  // refused.
  if (retired_) return platform::Fail(BATCH_ERR_NO_SUCH_QUEUE);
  std::string key = queue::NameKey(id);
  if (entries_.count(key)) return platform::Fail(BATCH_ERR_ALREADY_EXISTS);
  try {
    Entry& entry = entries_[key];
    entry.job = job;
    entry.id = id;
    entry.priority = priority;
    entry.arrival = next_order_++;
    all_jobs_.emplace(entry.arrival, &entry);
    // Goes last so that a failed insertion here leaves no state-list record to undo.
    InsertIntoStateList(entry, state);
  } catch (const std::bad_alloc&) {
    // Leave the lists as they were.
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      all_jobs_.erase(it->second.arrival);
      entries_.erase(it);
    }
    return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
}

BOOL BatchQueue::RemoveJobFromQueue(const char* id, BOOL force) {
  if (!id) return platform::Fail(BATCH_ERR_NO_SUCH_JOB);
  Hold hold(list_lock_);
  Entry* entry = FindEntry(id);
  if (!entry) return platform::Fail(BATCH_ERR_NO_SUCH_JOB);
  // Copied because the entry is destroyed before the state is tested again below.
  DWORD state = entry->state;
  if (!force && (state == 2 || state == 5 || state == 6))
    return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  // Both list keys are rebuilt from fields of the entry, so the entry itself must be erased last.
  state_lists_[state].erase(StateKey{-entry->priority, entry->entered});
  all_jobs_.erase(entry->arrival);
  entries_.erase(queue::NameKey(id));
  // Completes a StopQueue that found jobs running. Only the run-state byte changes; admission is
  // kept.
  if (state == queue::kRunningList && state_lists_[state].empty() &&
      queue::RunState(state_.load()) == queue::kRunStopping) {
    state_.store((state_.load() & ~0xFF00u) | (queue::kRunStopped << 8));
    WriteState();
  }
  return TRUE;
}

BOOL BatchQueue::MoveJobBetweenLists(const char* id, DWORD from, DWORD to, LONG priority) {
  if (!IsStateList(from) || !IsStateList(to)) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  Hold hold(list_lock_);
  Entry* entry = FindEntry(id);
  // The lookup ignores letter case, but the id must also match the stored spelling exactly. A null
  // id finds no entry and so never reaches that comparison.
  if (!entry || entry->state != from || entry->id != id)
    return platform::Fail(BATCH_ERR_NO_SUCH_JOB);
  // Erased before the priority changes, since the old priority is part of the key. The move gives
  // a new entry number, so the job lines up behind others of equal priority, even when both lists
  // are the same.
  state_lists_[from].erase(StateKey{-entry->priority, entry->entered});
  entry->priority = priority;
  InsertIntoStateList(*entry, to);
  if (from == queue::kRunningList && state_lists_[from].empty() &&
      queue::RunState(state_.load()) == queue::kRunStopping) {
    state_.store((state_.load() & ~0xFF00u) | (queue::kRunStopped << 8));
    WriteState();
  }
  return TRUE;
}

// The lock covers only the lookup, not the caller's later use of the job.
BatchJob* BatchQueue::FindQueueJob(const char* id, DWORD list) {
  if (list > queue::kLastList) return platform::FailWith(BATCH_ERR_INVALID_ARGUMENT, nullptr);
  Hold hold(list_lock_);
  Entry* entry = FindEntry(id);
  if (!entry || (list != queue::kAllJobsList && entry->state != list))
    return platform::FailWith(BATCH_ERR_NO_SUCH_JOB, nullptr);
  return entry->job;
}

// The routine runs with the list lock held and during the walk itself, so it must not remove or
// move jobs of this queue.
DWORD BatchQueue::ForEachQueueJob(void (*routine)(BatchJob*, void*), void* argument, DWORD list) {
  if (list > queue::kLastList) return 0;
  Hold hold(list_lock_);
  DWORD count = 0;
  if (list == queue::kAllJobsList) {
    for (auto& [order, entry] : all_jobs_) {
      routine(entry->job, argument);
      ++count;
    }
  } else {
    for (auto& [order, entry] : state_lists_[list]) {
      routine(entry->job, argument);
      ++count;
    }
  }
  return count;
}

DWORD BatchQueue::QueueJobCount(DWORD list) {
  if (list > queue::kLastList) return 0;
  Hold hold(list_lock_);
  return static_cast<DWORD>(list == queue::kAllJobsList ? all_jobs_.size()
                                                        : state_lists_[list].size());
}

// Returns copies, so the caller can add, move or remove jobs while going through them.
std::vector<std::string> BatchQueue::QueueJobIds(DWORD list) {
  std::vector<std::string> ids;
  if (list > queue::kLastList) return ids;
  Hold hold(list_lock_);
  if (list == queue::kAllJobsList) {
    for (auto& [order, entry] : all_jobs_) ids.push_back(entry->id);
  } else {
    for (auto& [order, entry] : state_lists_[list]) ids.push_back(entry->id);
  }
  return ids;
}

bool BatchQueue::FirstQueueJobId(DWORD list, std::string* id) {
  if (list < 1 || list > queue::kLastList || !id) return false;
  Hold hold(list_lock_);
  if (state_lists_[list].empty()) return false;
  *id = state_lists_[list].begin()->second->id;
  return true;
}
