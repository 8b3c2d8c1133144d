// Events, waits, APCs and critical sections. All signal state lives under SyncLock(); a waiting
// thread registers its wait block with every object it waits on and sleeps on its own condition
// variable until an object changes state, an APC is queued to it, or its time-out passes.
#include "platform/sync.h"

#include <pthread.h>

#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/kernel_object.h"
#include "core/thread_state.h"
#include "platform/error.h"

namespace platform {
namespace {

class EventObject : public KernelObject {
 public:
  EventObject(bool manual_reset, bool signaled)
      : manual_reset_(manual_reset), signaled_(signaled) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return signaled_; }
  void AcquireLocked() override {
    if (!manual_reset_) signaled_ = false;
  }
  void SetLocked(bool signaled) {
    signaled_ = signaled;
    if (signaled) WakeWaitersLocked(*this);
  }

 private:
  const bool manual_reset_;
  bool signaled_;
};

using Clock = std::chrono::steady_clock;

// Runs every APC queued to `self`; called and returns with `lock` held.
void RunApcsLocked(ThreadObject& self, std::unique_lock<std::mutex>& lock) {
  while (!self.apcs.empty()) {
    std::function<void()> apc = std::move(self.apcs.front());
    self.apcs.pop_front();
    lock.unlock();
    apc();
    lock.lock();
  }
}

// Removes `block` from every object's waiter list; SyncLock() held.
void UnregisterLocked(const std::vector<std::shared_ptr<KernelObject>>& objects, WaitBlock* block) {
  for (const auto& object : objects) {
    auto& list = object->waiters;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == block) {
        list.erase(it);
        break;
      }
    }
  }
}

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a thread about to sleep in a wait watches for a signal first.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Releases the lock, watches the signal generation until it moves, the watch time or `deadline`
// passes, and takes the lock again.
void SpinForSignal(std::unique_lock<std::mutex>& lock,
                   const std::optional<Clock::time_point>& deadline) {
  ULONGLONG seen = SignalGeneration().load(std::memory_order_acquire);
  lock.unlock();
  Clock::time_point until = Clock::now() + kSpinBeforeSleep;
  if (deadline && *deadline < until) until = *deadline;
  while (SignalGeneration().load(std::memory_order_acquire) == seen && Clock::now() < until)
    Relax();
  // The signaller still holds the lock for a moment after the signal: wait for it the same way, so
  // that neither side has to go through the kernel for the lock.
  for (int tries = 0; tries < 1000; ++tries) {
    if (lock.try_lock()) return;
    Relax();
  }
  lock.lock();
}

// The one wait loop behind every wait call. `objects` may be empty (an alertable sleep).
DWORD WaitOn(const std::vector<std::shared_ptr<KernelObject>>& objects, bool wait_all,
             DWORD milliseconds, bool alertable) {
  std::shared_ptr<ThreadObject> self = CurrentThreadObject();
  std::optional<Clock::time_point> deadline;
  if (milliseconds != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);

  std::unique_lock<std::mutex> lock(SyncLock());
  bool registered = false;
  bool spun = false;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (alertable && !self->apcs.empty()) {
      RunApcsLocked(*self, lock);
      result = WAIT_IO_COMPLETION;
      break;
    }
    if (!objects.empty()) {
      if (wait_all) {
        bool all = true;
        for (const auto& object : objects) all = all && object->IsSignaledLocked();
        if (all) {
          for (const auto& object : objects) object->AcquireLocked();
          result = WAIT_OBJECT_0;
          break;
        }
      } else {
        bool satisfied = false;
        for (size_t i = 0; i < objects.size(); ++i) {
          if (objects[i]->IsSignaledLocked()) {
            objects[i]->AcquireLocked();
            result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
            satisfied = true;
            break;
          }
        }
        if (satisfied) break;
      }
    }
    if (deadline && Clock::now() >= *deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (!registered) {
      // Before sleeping, watch briefly for a signal: a partner thread that hands work over usually
      // signals within microseconds, and catching that saves both threads a sleep and a wake-up.
      // The watch is bounded, so an idle wait still sleeps at once in practice.
      if (!spun && !objects.empty()) {
        spun = true;
        SpinForSignal(lock, deadline);
        continue;
      }
      for (const auto& object : objects) object->waiters.push_back(&self->wait_block);
      registered = true;
    }
    if (deadline)
      self->wait_block.cv.wait_until(lock, *deadline);
    else
      self->wait_block.cv.wait(lock);
  }
  if (registered) UnregisterLocked(objects, &self->wait_block);
  return result;
}

DWORD WaitForHandles(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                     BOOL alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<KernelObject> object = LookupHandle(handles[i]);
    if (!object || !object->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return WaitOn(objects, wait_all != FALSE, milliseconds, alertable != FALSE);
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= 8);

pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
  return reinterpret_cast<pthread_mutex_t*>(section->opaque);
}

}  // namespace
}  // namespace platform

using platform::EventObject;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
  if (name && *name) {
    // Named events would be shared between processes; nothing in the system needs that.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto event = std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE);
  HANDLE handle = platform::InsertHandle(event, attributes && attributes->bInheritHandle);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  auto object = platform::LookupHandleAs<EventObject>(event);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  object->SetLocked(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = platform::LookupHandleAs<EventObject>(event);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  object->SetLocked(false);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return platform::WaitForHandles(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return platform::WaitForHandles(1, &handle, FALSE, milliseconds, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  return platform::WaitForHandles(count, handles, wait_all, milliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable) {
  return platform::WaitForHandles(count, handles, wait_all, milliseconds, alertable);
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter) {
  if (!function) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto object = platform::LookupHandleAs<platform::ThreadObject>(thread);
  if (!object) return 0;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  if (object->ended) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  object->apcs.push_back([function, parameter] { function(parameter); });
  object->wait_block.cv.notify_all();
  return 1;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  DWORD result = platform::WaitOn({}, false, milliseconds, true);
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(platform::MutexOf(section), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_destroy(platform::MutexOf(section));
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_lock(platform::MutexOf(section));
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(platform::MutexOf(section)) == 0;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_unlock(platform::MutexOf(section));
}

LONG InterlockedIncrement(LONG volatile* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
