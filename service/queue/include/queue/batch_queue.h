// BatchQueue: one named queue of the service. Its attributes live in memory and, value for value,
// in its key Queues\<name>; every setter writes its one value at once. It keeps the ids of its jobs
// in nine lists: list 0 holds every job (newest first), list s (1 to 8) the jobs in state s, by
// priority (highest first; among equals, the one that entered first stays first). The queue never
// reads a job: whoever adds or moves one hands over its id, state and priority.
//
// Locks: the attribute lock guards the attributes, the shell list and the descriptor with their
// registry writes; the list lock guards the lists, the state word and the state of the queue's
// jobs (a job's state change with its checks is one step under it). No operation of the queue
// holds both. Both are recursive.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "security/access_control.h"

class BatchJob;  // the lists point at jobs and never read them

enum QueueType : DWORD {
  QueueTypeBatch = 1,
  QueueTypeRouting = 2,
};

namespace queue {

// The state word: admission state in the low byte, run state in the second.
inline constexpr DWORD kAdmissionUnset = 1;
inline constexpr DWORD kAdmissionOpen = 2;
inline constexpr DWORD kAdmissionClosed = 3;
inline constexpr DWORD kRunUnset = 1;
inline constexpr DWORD kRunStarted = 2;
inline constexpr DWORD kRunStopped = 3;
inline constexpr DWORD kRunStopping = 4;
inline constexpr DWORD kStateUnset = 0x0101;
inline constexpr DWORD kStateNew = 0x0303;  // closed and stopped

inline constexpr DWORD Admission(DWORD state) { return state & 0xFF; }
inline constexpr DWORD RunState(DWORD state) { return (state >> 8) & 0xFF; }

inline constexpr DWORD kAllJobsList = 0;
inline constexpr DWORD kLastList = 8;
inline constexpr DWORD kRunningList = 2;

// Defaults of a queue and the ranges of its setters.
inline constexpr DWORD kDefaultQueuePriority = 10;
inline constexpr DWORD kMaxQueuePriority = 64;
inline constexpr LONG kDefaultJobPriority = 31;
inline constexpr LONG kMinJobPriority = -1024;
inline constexpr LONG kMaxJobPriority = 1023;
inline constexpr DWORD kDefaultRunPriorityLimit = 32;
inline constexpr DWORD kDefaultRunLimit = 1;
inline constexpr DWORD kMaxRunLimit = 60;
inline constexpr DWORD kDefaultSizeLimit = 1000000;

// Whether `value` is a process priority class a job or queue may name: 32, 64, 128 or 256.
bool IsPriorityClass(DWORD value);

}  // namespace queue

class BatchQueue {
 public:
  // The defaults of a queue of `type` (0 before loading: the stored type replaces it), state
  // 0x0101; opens nothing.
  explicit BatchQueue(DWORD type);
  // Frees the descriptor, closes the key and the locks; the jobs are not touched.
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Creates or opens Queues\<name> under `parent`. A new key gets state 0x0303 and every value
  // written in the order of the key's layout; an existing key must hold a REG_DWORD `qtype` of 1
  // or 2 (else the key is damaged: FALSE with ERROR_BAD_FORMAT and *damaged true), every missing
  // or mistyped value is written back from the default, and a stored pSD's DACL is applied over
  // the default descriptor. FALSE with the last error on any other failure (*damaged false).
  // A null name fails with BATCH_ERR_BAD_NAME.
  BOOL LoadOrCreateQueue(HKEY parent, const char* name, bool* damaged = nullptr);
  // Whether LoadOrCreateQueue made the key.
  bool created_new() const { return created_new_; }

  // ---- Attributes (read without a lock; strings are copies made under the attribute lock) ----
  const std::string& name() const { return name_; }  // fixed once loaded
  DWORD type() const { return type_.load(); }
  DWORD state() const { return state_.load(); }
  DWORD priority() const { return priority_.load(); }
  LONG default_priority() const { return default_priority_.load(); }
  DWORD run_priority_limit() const { return run_priority_limit_.load(); }
  DWORD run_limit() const { return run_limit_.load(); }
  DWORD size_limit() const { return size_limit_.load(); }
  DWORD affinity() const { return affinity_.load(); }
  std::string description() const;
  // The shell list's entries in order (empty when there is none).
  std::vector<std::string> shell_entries() const;
  // The default shell: false when there is none, and always for a routing queue.
  bool default_shell(std::string* shell) const;
  // A LocalAlloc copy of the descriptor and its length (for replies); null with the last error.
  PSECURITY_DESCRIPTOR CopyDescriptor(DWORD* length);
  // The descriptor as the access checks see it (descriptor, attribute lock, the queue's key).
  security::SecuredObject& secured() { return secured_; }
  // The CPU-time totals, under the attribute lock; FALSE with BATCH_ERR_INVALID_ARGUMENT for a null
  // place.
  BOOL GetSystemTime(ULONGLONG* time) const;
  BOOL GetUserTime(ULONGLONG* time) const;

  // ---- Setters: the value in force afterwards; a value out of range changes nothing ----------
  DWORD SetPriority(DWORD priority);             // 0 to 64, `qpri`
  LONG SetDefaultPriority(LONG priority);        // -1024 to 1023, `defaultpri`
  DWORD SetRunLimit(DWORD limit);                // 1 to 60, `runlimit`
  DWORD SetRunPriorityLimit(DWORD limit);        // 32, 64, 128 or 256, `runprilimit`
  DWORD SetSizeLimit(DWORD limit);               // non-zero, `sizelimit`
  DWORD SetAffinity(DWORD mask);                 // IsValidAffinityMask, `Affinity`
  void SetDescription(const char* description);  // null stores ""
  // Replaces the DACL with the filtered DACL of the `length` bytes at `sd` and writes pSD.
  BOOL SetQueueSD(PSECURITY_DESCRIPTOR sd, DWORD length);

  // ---- State operations: one step under the list lock, each reporting its event -------------
  BOOL OpenQueue();   // admission open
  BOOL CloseQueue();  // admission closed
  BOOL StartQueue();  // run started
  BOOL StopQueue();   // run stopping while jobs run, else stopped
  // TRUE when the queue is closed and stopped (else BATCH_ERR_QUEUE_ACTIVE) and has no job (else
  // BATCH_ERR_QUEUE_NOT_EMPTY).
  BOOL CanDeleteQueue();
  // CanDeleteQueue, and in the same step the queue stops taking jobs (AddJobToQueue then fails
  // with BATCH_ERR_NO_SUCH_QUEUE). For the queue set's deletion.
  BOOL RetireQueue();

  // ---- Shell list (under the attribute lock) ------------------------------------------------
  BOOL FindShellEntry(const char* entry) const;
  // Appends an entry (in a batch queue name=command); refuses a name already present.
  BOOL AddShell(const char* entry);
  void ClearShellList();
  // Batch queues only (else BATCH_ERR_INVALID_ARGUMENT); a non-empty name must be in the list
  // (else BATCH_ERR_INVALID_SETTING); null or empty clears it.
  BOOL SetDefaultShell(const char* name);
  // The command of the entry named exactly `name` (batch queues); false when there is none.
  bool LookupShellCommand(const char* name, std::string* command) const;
  // The next routing destination of a round-robin walk kept in *cursor; false when the list is
  // empty (the cursor becomes 0). A cursor at or past the end means entry 0.
  bool NextRoutingDestination(WORD* cursor, std::string* entry) const;

  // ---- Job lists (under the list lock) ------------------------------------------------------
  // Enters a job with its id, state (1 to 8, else BATCH_ERR_INVALID_ARGUMENT) and priority: first
  // in list 0, by priority in the list of its state. BATCH_ERR_ALREADY_EXISTS when the id is in
  // the queue, BATCH_ERR_NO_SUCH_QUEUE when the queue has been retired.
  BOOL AddJobToQueue(BatchJob* job, const char* id, DWORD state, LONG priority);
  // Takes a job out of both its lists (ids compared ignoring case). Without force a job in an
  // active state (2, 5 or 6) is refused with BATCH_ERR_JOB_ACTIVE; BATCH_ERR_NO_SUCH_JOB when it
  // is not there (or the id is null).
  BOOL RemoveJobFromQueue(const char* id, BOOL force);
  // Moves the job `id` (compared exactly) from list `from` to list `to` (each 1 to 8, else
  // BATCH_ERR_INVALID_ARGUMENT), entering it by `priority`. When the last job leaves the running
  // list of a stopping queue, the queue becomes stopped and `state` is written.
  BOOL MoveJobBetweenLists(const char* id, DWORD from, DWORD to, LONG priority);
  // The job of `list` with that id (ignoring case); BATCH_ERR_INVALID_ARGUMENT for a list above
  // 8, BATCH_ERR_NO_SUCH_JOB when it is not there.
  BatchJob* FindQueueJob(const char* id, DWORD list);
  // Calls routine(job, argument) for each job of `list` in list order, under the list lock (the
  // routine must not take the job-table lock); returns how many.
  DWORD ForEachQueueJob(void (*routine)(BatchJob* job, void* argument), void* argument, DWORD list);
  DWORD QueueJobCount(DWORD list);
  // The ids of `list` in list order, taken under the list lock, for sweeps that act afterwards.
  std::vector<std::string> QueueJobIds(DWORD list);
  // The id of the first job of state list `list` (1 to 8); false when the list is empty.
  bool FirstQueueJobId(DWORD list, std::string* id);

  // The list lock, for a job's state change that must be one step with its checks.
  void LockLists() { EnterCriticalSection(&list_lock_); }
  void UnlockLists() { LeaveCriticalSection(&list_lock_); }

  // ---- CPU times (under the attribute lock) --------------------------------------------------
  // Adds a duration to the total and writes `system` or `user`; FALSE for a null time.
  BOOL AddQueueSystemTime(const ULONGLONG* time);
  BOOL AddQueueUserTime(const ULONGLONG* time);

 private:
  struct Entry {
    BatchJob* job = nullptr;
    std::string id;
    DWORD state = 0;
    LONG priority = 0;
    ULONGLONG arrival = 0;  // order in list 0
    ULONGLONG entered = 0;  // order among equal priorities in the state list
  };
  // State lists by (priority, highest first; then order of entry).
  using StateKey = std::pair<LONG, ULONGLONG>;  // (-priority, entered)

  BOOL LoadExisting();
  BOOL CreateValues();
  void WriteState();
  BOOL ChangeState(DWORD mask_keep, DWORD bits, DWORD event_id);
  bool FindShellEntryLocked(const char* entry) const;
  void InsertIntoStateList(Entry& entry, DWORD state);
  Entry* FindEntry(const char* id);
  BOOL AddTime(std::atomic<ULONGLONG>& total, const char* value, const ULONGLONG* time);

  std::string name_;
  std::atomic<DWORD> type_;
  std::atomic<DWORD> state_{queue::kStateUnset};
  std::atomic<DWORD> priority_{queue::kDefaultQueuePriority};
  std::atomic<LONG> default_priority_{queue::kDefaultJobPriority};
  std::atomic<DWORD> run_priority_limit_{queue::kDefaultRunPriorityLimit};
  std::atomic<DWORD> run_limit_{queue::kDefaultRunLimit};
  std::atomic<DWORD> size_limit_{queue::kDefaultSizeLimit};
  std::string description_;                    // attribute lock
  std::vector<std::string> shells_;            // attribute lock; empty: no list
  bool has_default_shell_ = false;             // attribute lock
  std::string default_shell_;                  // attribute lock
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;  // attribute lock
  std::atomic<ULONGLONG> system_time_{0};
  std::atomic<ULONGLONG> user_time_{0};
  mutable CRITICAL_SECTION attribute_lock_{};
  HKEY key_ = nullptr;
  mutable CRITICAL_SECTION list_lock_{};
  std::unordered_map<std::string, Entry> entries_;                // list lock; by NameKey(id)
  std::map<ULONGLONG, Entry*, std::greater<>> all_jobs_;          // list lock; newest first
  std::map<StateKey, Entry*> state_lists_[queue::kLastList + 1];  // list lock; [1..8]
  ULONGLONG next_order_ = 1;                                      // list lock
  bool retired_ = false;                                          // list lock
  std::atomic<DWORD> affinity_{0};
  bool created_new_ = false;
  security::SecuredObject secured_;
};
