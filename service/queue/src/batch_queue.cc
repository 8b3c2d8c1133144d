// BatchQueue: construction, loading and creating its key, the attribute setters and getters, the
// state operations and the CPU-time totals. The shell list is shell_list.cc, the job lists
// queue_lists.cc.
#include "queue/batch_queue.h"

#include <cstring>

#include "host/event_report.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "qclient/protocol.h"
#include "queue/affinity.h"
#include "queue/registry_values.h"

namespace {

// RAII holder of one critical section.
class Hold {
 public:
  // A critical section can be entered again by the thread that owns it; RetireQueue depends on
  // this when it calls CanDeleteQueue.
  explicit Hold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~Hold() { LeaveCriticalSection(&lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

// Reads a number, or writes the in-memory default when it is missing or mistyped.
template <typename T>
void ReadOrRepair(HKEY key, const char* name, std::atomic<T>& field) {
  // The field must already hold its default, since that is what a failed read writes back. The
  // casts carry signed values through a DWORD: -5 is stored as 0xFFFFFFFB and reads back as -5.
  DWORD value = 0;
  if (regval::ReadDword(key, name, &value))
    field.store(static_cast<T>(value));
  else
    regval::WriteDword(key, name, static_cast<DWORD>(field.load()));
}

void ReadOrRepairTime(HKEY key, const char* name, std::atomic<ULONGLONG>& field) {
  ULONGLONG value = 0;
  if (regval::ReadTime(key, name, &value))
    field.store(value);
  else
    regval::WriteTime(key, name, field.load());
}

}  // namespace

// Tested by equality because the numbers do not follow rank: ValidateJobLimits places 64 below 32.
// A combination such as 96 is refused.
bool queue::IsPriorityClass(DWORD value) {
  return value == 32 || value == 64 || value == 128 || value == 256;
}

BatchQueue::BatchQueue(DWORD type) : type_(type) {
  InitializeCriticalSection(&attribute_lock_);
  InitializeCriticalSection(&list_lock_);
  // secured_ holds the addresses of members, so a descriptor assigned later is seen through it,
  // and the queue must stay at one address for its whole life.
  secured_.descriptor = &descriptor_;
  secured_.lock = &attribute_lock_;
}

// No lock is taken here, so no other thread may still be using the queue when it is destroyed.
BatchQueue::~BatchQueue() {
  if (descriptor_) DestroyPrivateObjectSecurity(&descriptor_);
  if (key_) RegCloseKey(key_);
  DeleteCriticalSection(&attribute_lock_);
  DeleteCriticalSection(&list_lock_);
  state_.store(queue::kStateUnset);
}

// Opens the key or creates it, then branches on which happened: a new key receives the in-memory
// defaults, an existing one supplies the values. After a failure past the open, the key stays open
// until the queue is destroyed, which is why LoadQueues drops the queue before deleting a damaged
// key.
BOOL BatchQueue::LoadOrCreateQueue(HKEY parent, const char* name, bool* damaged) {
  if (damaged) *damaged = false;
  if (!name) return platform::Fail(BATCH_ERR_BAD_NAME);
  name_ = name;
  DWORD disposition = 0;
  LONG result = RegCreateKeyExA(parent, name, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key_, &disposition);
  if (result != ERROR_SUCCESS) {
    // Keeps the destructor from closing a handle that was never opened.
    key_ = nullptr;
    return platform::Fail(static_cast<DWORD>(result));
  }
  // Must come before CreateValues and LoadExisting, as both pass secured_ to
  // ApplyStoredDescriptor.
  secured_.key = key_;
  created_new_ = disposition == REG_CREATED_NEW_KEY;
  if (created_new_) return CreateValues();
  // Only a type that is missing or not a queue's makes the key damaged; a read that fails (the
  // registry's own I/O) fails the load and leaves the key as it is.
  DWORD type = 0, value_type = 0, size = sizeof type;
  LONG read =
      RegQueryValueExA(key_, "qtype", nullptr, &value_type, reinterpret_cast<BYTE*>(&type), &size);
  // A missing value and one too large for a DWORD are let through to the damage test below. An
  // 8-byte value, for example, gives ERROR_MORE_DATA and so counts as damage, not as a failed
  // read.
  if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND && read != ERROR_MORE_DATA)
    return platform::Fail(static_cast<DWORD>(read));
  if (read != ERROR_SUCCESS || value_type != REG_DWORD || size != sizeof type ||
      (type != QueueTypeBatch && type != QueueTypeRouting)) {
    if (damaged) *damaged = true;
    return platform::Fail(ERROR_BAD_FORMAT);
  }
  // The stored type replaces the constructor's; LoadQueues relies on this and constructs each
  // queue with type 0.
  type_.store(type);
  return LoadExisting();
}

BOOL BatchQueue::CreateValues() {
  state_.store(queue::kStateNew);
  regval::WriteDword(key_, "qtype", type_.load());
  regval::WriteDword(key_, "state", state_.load());
  regval::WriteDword(key_, "qpri", priority_.load());
  regval::WriteDword(key_, "defaultpri", static_cast<DWORD>(default_priority_.load()));
  regval::WriteDword(key_, "runprilimit", run_priority_limit_.load());
  regval::WriteDword(key_, "sizelimit", size_limit_.load());
  regval::WriteDword(key_, "runlimit", run_limit_.load());
  regval::WriteDword(key_, "Affinity", affinity_.load());
  regval::WriteString(key_, "description", "");
  regval::WriteMulti(key_, "shelllist", std::string(2, '\0'));
  regval::WriteString(key_, "defaultshell", "");
  descriptor_ = security::BuildDefaultQueueSD();
  if (!descriptor_) return FALSE;
  if (!security::ApplyStoredDescriptor(secured_)) return FALSE;  // writes the default as pSD
  regval::WriteTime(key_, "system", 0);
  regval::WriteTime(key_, "user", 0);
  return TRUE;
}

// A missing or mistyped setting does not fail the load: it is replaced by a default, which is also
// written to the key. Only the descriptor steps at the end can make the result FALSE.
BOOL BatchQueue::LoadExisting() {
  DWORD state = 0;
  if (regval::ReadDword(key_, "state", &state)) {
    state_.store(state);
  } else {
    // The fallback is kStateNew rather than whatever state_ holds, so ReadOrRepair would not serve
    // here.
    state_.store(queue::kStateNew);
    regval::WriteDword(key_, "state", state_.load());
  }
  ReadOrRepair(key_, "qpri", priority_);
  ReadOrRepair(key_, "defaultpri", default_priority_);
  ReadOrRepair(key_, "runprilimit", run_priority_limit_);
  ReadOrRepair(key_, "sizelimit", size_limit_);
  ReadOrRepair(key_, "runlimit", run_limit_);
  ReadOrRepair(key_, "Affinity", affinity_);

  std::string text;
  bool present = false;
  if (regval::ReadString(key_, "description", &text, &present))
    description_ = present ? text : "";
  else
    regval::WriteString(key_, "description", "");
  if (regval::ReadString(key_, "defaultshell", &text, &present)) {
    // An empty string counts as no default shell, which matches the empty value CreateValues
    // writes for a new queue.
    has_default_shell_ = present && !text.empty();
    default_shell_ = has_default_shell_ ? text : "";
  } else {
    regval::WriteString(key_, "defaultshell", "");
  }
  std::string multi;
  if (regval::ReadMulti(key_, "shelllist", &multi, &present))
    shells_ = present ? regval::SplitMulti(multi) : std::vector<std::string>{};
  else
    regval::WriteMulti(key_, "shelllist", std::string());
  ReadOrRepairTime(key_, "system", system_time_);
  ReadOrRepairTime(key_, "user", user_time_);

  // The default is built first, as in CreateValues, so that descriptor_ is set before
  // ApplyStoredDescriptor works on it through secured_.
  descriptor_ = security::BuildDefaultQueueSD();
  if (!descriptor_) return FALSE;
  return security::ApplyStoredDescriptor(secured_);
}

// ---- Getters ----------------------------------------------------------------------------------

std::string BatchQueue::description() const {
  // The lock covers the copy because SetDescription may reassign the string from another thread.
  Hold hold(attribute_lock_);
  return description_;
}

std::vector<std::string> BatchQueue::shell_entries() const {
  Hold hold(attribute_lock_);
  return shells_;
}

bool BatchQueue::default_shell(std::string* shell) const {
  // A routing queue reports no default shell even if its key holds one. On a false return the
  // caller's string is left untouched.
  if (type_.load() == QueueTypeRouting) return false;
  Hold hold(attribute_lock_);
  if (!has_default_shell_) return false;
  *shell = default_shell_;
  return true;
}

PSECURITY_DESCRIPTOR BatchQueue::CopyDescriptor(DWORD* length) {
  return security::CopyObjectDescriptor(secured_, length);
}

BOOL BatchQueue::GetSystemTime(ULONGLONG* time) const {
  if (!time) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  Hold hold(attribute_lock_);
  *time = system_time_.load();
  return TRUE;
}

BOOL BatchQueue::GetUserTime(ULONGLONG* time) const {
  if (!time) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  // Taking the lock makes the reader wait for an AddTime in progress, including its registry
  // write.
  Hold hold(attribute_lock_);
  *time = user_time_.load();
  return TRUE;
}

// ---- Setters ----------------------------------------------------------------------------------

DWORD BatchQueue::SetPriority(DWORD priority) {
  // An out-of-range value changes nothing and sets no error; the caller sees the refusal only
  // because the returned value differs from the one passed. The numeric setters below answer the
  // same way.
  if (priority > queue::kMaxQueuePriority) return priority_.load();
  // Held over both the store and the registry write, so two concurrent setters cannot leave memory
  // and key with different values.
  Hold hold(attribute_lock_);
  priority_.store(priority);
  regval::WriteDword(key_, "qpri", priority);
  return priority;
}

LONG BatchQueue::SetDefaultPriority(LONG priority) {
  if (priority < queue::kMinJobPriority || priority > queue::kMaxJobPriority)
    return default_priority_.load();
  Hold hold(attribute_lock_);
  default_priority_.store(priority);
  regval::WriteDword(key_, "defaultpri", static_cast<DWORD>(priority));
  return priority;
}

DWORD BatchQueue::SetRunLimit(DWORD limit) {
  if (limit < 1 || limit > queue::kMaxRunLimit) return run_limit_.load();
  Hold hold(attribute_lock_);
  run_limit_.store(limit);
  regval::WriteDword(key_, "runlimit", limit);
  return limit;
}

DWORD BatchQueue::SetRunPriorityLimit(DWORD limit) {
  // A limit of 0, which ValidateJobLimits reads as the realtime class, cannot be set here.
  if (!queue::IsPriorityClass(limit)) return run_priority_limit_.load();
  Hold hold(attribute_lock_);
  run_priority_limit_.store(limit);
  regval::WriteDword(key_, "runprilimit", limit);
  return limit;
}

DWORD BatchQueue::SetSizeLimit(DWORD limit) {
  if (limit == 0) return size_limit_.load();
  Hold hold(attribute_lock_);
  size_limit_.store(limit);
  regval::WriteDword(key_, "sizelimit", limit);
  return limit;
}

DWORD BatchQueue::SetAffinity(DWORD mask) {
  // Zero is accepted, but a nonzero mask is refused until LoadAffinityFunctions has found both
  // routines.
  if (!queue::IsValidAffinityMask(mask)) return affinity_.load();
  Hold hold(attribute_lock_);
  affinity_.store(mask);
  regval::WriteDword(key_, "Affinity", mask);
  return mask;
}

void BatchQueue::SetDescription(const char* description) {
  Hold hold(attribute_lock_);
  description_ = description ? description : "";
  regval::WriteString(key_, "description", description_.c_str());
}

BOOL BatchQueue::SetQueueSD(PSECURITY_DESCRIPTOR sd, DWORD length) {
  return security::SetQueueSD(secured_, sd, length);
}

// ---- State operations -------------------------------------------------------------------------

void BatchQueue::WriteState() { regval::WriteDword(key_, "state", state_.load()); }

// The low byte of the state holds admission and the next byte the run state. The bits in keep
// survive and bits is merged in: state 0x0302 with keep ~0xFF and bits 0x01 becomes 0x0301,
// leaving the run state alone.
BOOL BatchQueue::ChangeState(DWORD keep, DWORD bits, DWORD event_id) {
  {
    // State changes use the list lock, not the attribute lock, because RemoveJobFromQueue and
    // MoveJobBetweenLists also change the state according to what the running list holds.
    Hold hold(list_lock_);
    state_.store((state_.load() & keep) | bits);
    WriteState();
  }
  // Reported after the block ends, so the list lock taken here is not held while the event is
  // written.
  ReportEventText(kDebugQueues, EVENTLOG_INFORMATION_TYPE, event_id, nullptr, 0, {name_.c_str()},
                  nullptr);
  return TRUE;
}

BOOL BatchQueue::OpenQueue() {
  return ChangeState(~0xFFu, queue::kAdmissionOpen, kEventQueueOpened);
}

BOOL BatchQueue::CloseQueue() {
  return ChangeState(~0xFFu, queue::kAdmissionClosed, kEventQueueClosed);
}

BOOL BatchQueue::StartQueue() {
  return ChangeState(~0xFF00u, queue::kRunStarted << 8, kEventQueueStarted);
}

BOOL BatchQueue::StopQueue() {
  {
    Hold hold(list_lock_);
    // The test and the store share one hold of the lock. Otherwise the last running job could
    // leave between them, and the queue would remain stopping with no departure left to finish the
    // stop.
    DWORD run =
        state_lists_[queue::kRunningList].empty() ? queue::kRunStopped : queue::kRunStopping;
    state_.store((state_.load() & ~0xFF00u) | (run << 8));
    WriteState();
  }
  ReportEventText(kDebugQueues, EVENTLOG_INFORMATION_TYPE, kEventQueueStopped, nullptr, 0,
                  {name_.c_str()}, nullptr);
  return TRUE;
}

BOOL BatchQueue::CanDeleteQueue() {
  Hold hold(list_lock_);
  DWORD state = state_.load();
  // A queue that is still stopping is refused as well; its last running job must have left first.
  if (queue::Admission(state) != queue::kAdmissionClosed ||
      queue::RunState(state) != queue::kRunStopped)
    return platform::Fail(BATCH_ERR_QUEUE_ACTIVE);
  if (!all_jobs_.empty()) return platform::Fail(BATCH_ERR_QUEUE_NOT_EMPTY);
  return TRUE;
}

BOOL BatchQueue::RetireQueue() {
  Hold hold(list_lock_);
  // The outer hold spans the check and the flag, so AddJobToQueue, which tests retired_ under the
  // same lock, cannot slip a job in between.
  if (!CanDeleteQueue()) return FALSE;
  retired_ = true;
  return TRUE;
}

// ---- CPU times --------------------------------------------------------------------------------

BOOL BatchQueue::AddTime(std::atomic<ULONGLONG>& total, const char* value, const ULONGLONG* time) {
  // A null time returns FALSE without setting an error.
  if (!time) return FALSE;
  Hold hold(attribute_lock_);
  // The load and the store are separate atomic steps, so the lock is what prevents a lost
  // addition. The key receives the new total, not the increment: 500 plus 20 writes 520.
  ULONGLONG sum = total.load() + *time;
  total.store(sum);
  regval::WriteTime(key_, value, sum);
  return TRUE;
}

BOOL BatchQueue::AddQueueSystemTime(const ULONGLONG* time) {
  return AddTime(system_time_, "system", time);
}

BOOL BatchQueue::AddQueueUserTime(const ULONGLONG* time) {
  return AddTime(user_time_, "user", time);
}
