// Private: the object model behind HANDLE. Objects are shared_ptr-owned; the handle table maps
// handle values to objects and counts the open handles of each object, so that an object can act
// when its last handle is closed (a pipe instance wakes its blocked accept, for example) even while
// an operation in progress still holds a reference.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/types.h"

namespace platform {

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  virtual ~KernelObject() = default;

  // Called once, outside the table lock, when the last handle to the object has been closed.
  virtual void OnLastHandleClosed() {}

  // Waitable objects override these three; each is called with SyncLock() held.
  virtual bool IsWaitable() const { return false; }
  virtual bool IsSignaledLocked() const { return false; }
  // A satisfied wait calls this: an auto-reset event resets, a thread or process does nothing.
  virtual void AcquireLocked() {}

  std::atomic<int> handle_count{0};

  // Threads blocked in a wait that includes this object (guarded by SyncLock()).
  std::vector<struct WaitBlock*> waiters;
};

// The one lock over the signal state of every waitable object and the APC queues. Waits sleep on
// per-thread condition variables under it, so nothing polls.
std::mutex& SyncLock();

// A thread's place in a wait: the condition variable it sleeps on.
struct WaitBlock {
  std::condition_variable cv;
};

// Wakes every thread that waits on `object`; call with SyncLock() held after its state changed.
// Every call also advances SignalGeneration().
void WakeWaitersLocked(KernelObject& object);

// Advances whenever any waitable object becomes signalled: a thread about to sleep in a wait
// watches it for a few microseconds first (see WaitOn), since a hand-over between two threads
// usually completes in less time than sleeping and being woken takes.
std::atomic<ULONGLONG>& SignalGeneration();

// Inserts a new handle for `object` and returns it; null (ERROR_NOT_ENOUGH_MEMORY) on failure.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, bool inheritable = false);

// The object behind a handle, or null with ERROR_INVALID_HANDLE. Pseudo-handles of the current
// thread resolve to the calling thread's object.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle);

// Whether a handle was created (or marked) inheritable.
bool IsHandleInheritable(HANDLE handle);

}  // namespace platform

#include "platform/error.h"

template <class T>
std::shared_ptr<T> platform::LookupHandleAs(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object) return nullptr;
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) SetLastError(ERROR_INVALID_HANDLE);
  return typed;
}
