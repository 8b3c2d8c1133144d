// The handle table: handle values are multiples of 4 handed out in increasing order, so a closed
// handle value is not soon given to another object and a second close fails as it should. The
// table is split into shards by handle value, each with its own lock, so that threads working on
// different handles (every ReadFile, WriteFile and wait looks its handle up) do not queue on one
// lock.
#include "platform/handle.h"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/kernel_object.h"
#include "core/thread_state.h"
#include "platform/error.h"

namespace platform {
namespace {

// Maps handle values to shared KernelObjects and owns the lock and counter that waits rely on.
// InsertHandle draws a value and stores the object in that value's shard; LookupHandle hands back
// a shared reference, which stays good after the shard lock is released; CloseHandle removes the
// entry and tells the object when its last handle goes. DuplicateHandle is built from those three.
// Shard locks guard the entries only, while signal state and waiter lists belong to SyncLock.
constexpr ULONG_PTR kCurrentProcess = static_cast<ULONG_PTR>(-1);
// Neither pseudo-handle is a multiple of 4, so no value drawn from the counter can equal one.
constexpr ULONG_PTR kCurrentThread = static_cast<ULONG_PTR>(-2);

struct Entry {
  std::shared_ptr<KernelObject> object;
  bool inheritable = false;
};

// Aligned to 64 bytes, the usual cache line, so that threads locking neighbouring shards do not
// contend for the same line.
struct alignas(64) HandleTable {
  std::mutex lock;
  std::unordered_map<ULONG_PTR, Entry> entries;
};

constexpr size_t kShards = 32;

struct ShardedTable {
  std::array<HandleTable, kShards> shards;
  // Starts at 4 because 0 would read as a null handle.
  std::atomic<ULONG_PTR> next{4};
};

ShardedTable& Tables() {
  static ShardedTable* tables = new ShardedTable;  // never destroyed: handles outlive static order
  return *tables;
}

// The shard that holds a handle value.
HandleTable& Table(ULONG_PTR value) { return Tables().shards[(value >> 2) % kShards]; }

}  // namespace

std::mutex& SyncLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::atomic<ULONGLONG>& SignalGeneration() {
  static std::atomic<ULONGLONG> generation{0};
  return generation;
}

// One notify_one per block is enough, since each WaitBlock is one thread's place in a wait. The
// generation moves first, so a thread still watching the counter can notice without having gone to
// sleep.
void WakeWaitersLocked(KernelObject& object) {
  SignalGeneration().fetch_add(1, std::memory_order_release);
  for (WaitBlock* waiter : object.waiters) waiter->cv.notify_one();
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, bool inheritable) {
  if (!object) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // 2^62 values at 4 apart: the counter does not wrap in practice.
  ULONG_PTR value = Tables().next.fetch_add(4);
  HandleTable& table = Table(value);
  std::lock_guard<std::mutex> guard(table.lock);
  // Counted before the entry becomes visible: the shard lock keeps CloseHandle from finding the
  // handle until both steps are done.
  object->handle_count.fetch_add(1);
  table.entries.emplace(value, Entry{std::move(object), inheritable});
  return reinterpret_cast<HANDLE>(value);
}

// The returned reference keeps the object alive even if another thread closes the handle straight
// afterwards. It does not add to handle_count, so it does not delay OnLastHandleClosed.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle);
  if (value == kCurrentThread) return CurrentThreadObject();
  HandleTable& table = Table(value);
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.entries.find(value);
  if (it == table.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.object;
}

// An unknown handle simply answers false; unlike LookupHandle, this leaves the last error alone.
bool IsHandleInheritable(HANDLE handle) {
  HandleTable& table = Table(reinterpret_cast<ULONG_PTR>(handle));
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.entries.find(reinterpret_cast<ULONG_PTR>(handle));
  return it != table.entries.end() && it->second.inheritable;
}

}  // namespace platform

using platform::KernelObject;

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(platform::kCurrentProcess); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(platform::kCurrentThread); }

BOOL CloseHandle(HANDLE handle) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle);
  if (value == platform::kCurrentProcess || value == platform::kCurrentThread) return TRUE;
  std::shared_ptr<KernelObject> object;
  {
    auto& table = platform::Table(value);
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.entries.find(value);
    if (it == table.entries.end()) return platform::Fail(ERROR_INVALID_HANDLE);
    // Moved out so that OnLastHandleClosed, and perhaps the destructor, run after the shard lock
    // is released; either could otherwise deadlock by using a handle in the same shard.
    object = std::move(it->second.object);
    table.entries.erase(it);
  }
  // fetch_sub returns the count before the subtraction, so 1 means this was the last handle, and
  // only one closing thread can see it.
  if (object->handle_count.fetch_sub(1) == 1) object->OnLastHandleClosed();
  return TRUE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD desired_access, BOOL inherit, DWORD options) {
  if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess())
    return platform::Fail(ERROR_INVALID_HANDLE);
  if (!target) return platform::Fail(ERROR_INVALID_PARAMETER);
  // The current thread's pseudo-handle resolves to its object here, so duplicating it yields a
  // real handle that other threads can use.
  std::shared_ptr<KernelObject> object = platform::LookupHandle(source);
  if (!object) return FALSE;
  HANDLE copy = platform::InsertHandle(object, inherit != FALSE);
  if (!copy) return FALSE;
  // The source is closed only after the copy exists: a count of 1 goes to 2 and back to 1, so
  // OnLastHandleClosed does not run in between.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  *target = copy;
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  auto& table = platform::Table(reinterpret_cast<ULONG_PTR>(handle));
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.entries.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == table.entries.end()) return platform::Fail(ERROR_INVALID_HANDLE);
  // The mask selects what changes and flags gives the new value: with HANDLE_FLAG_INHERIT in the
  // mask and flags 0, the handle stops being inheritable.
  if (mask & HANDLE_FLAG_INHERIT) it->second.inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
  return TRUE;
}

BOOL GetHandleInformation(HANDLE handle, LPDWORD flags) {
  if (!flags) return platform::Fail(ERROR_INVALID_PARAMETER);
  auto& table = platform::Table(reinterpret_cast<ULONG_PTR>(handle));
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.entries.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == table.entries.end()) return platform::Fail(ERROR_INVALID_HANDLE);
  *flags = it->second.inheritable ? HANDLE_FLAG_INHERIT : 0;
  return TRUE;
}
