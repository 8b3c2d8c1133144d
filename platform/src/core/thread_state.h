// Private: the per-thread record behind thread handles, APC queues and suspended starts.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "core/kernel_object.h"

namespace platform {

// One per thread that the platform knows: created by CreateThread, or on first need for a thread
// that started elsewhere (the process's main thread, a std::thread). Process-creation code may
// derive from it for the primary thread of a suspended process.
class ThreadObject : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return ended; }

  // ResumeThread and SuspendThread on this object, with SyncLock() held; they return the previous
  // suspend count, or 0xFFFFFFFF with the last error set.
  virtual DWORD ResumeLocked();
  virtual DWORD SuspendLocked();

  DWORD thread_id = 0;
  bool ended = false;                      // guarded by SyncLock()
  DWORD exit_code = STILL_ACTIVE;          // guarded by SyncLock()
  DWORD suspend_count = 0;                 // guarded by SyncLock()
  std::deque<std::function<void()>> apcs;  // guarded by SyncLock()
  WaitBlock wait_block;                    // where this thread sleeps in a wait
  long native_id = 0;                      // guarded by SyncLock(); the system's id once it runs
  DWORD_PTR pending_affinity = 0;          // guarded by SyncLock(); a mask set before it ran
  bool affinity_set = false;               // guarded by SyncLock(); restored when the routine ends
};

// Applies `mask` to the running system thread `native_id`; the previous mask, or 0 with the last
// error.
DWORD_PTR ApplyNativeAffinity(long native_id, DWORD_PTR mask);

// The processors the process may run on, as it started.
DWORD_PTR ProcessAffinity();

// The calling thread's object, created on first use.
std::shared_ptr<ThreadObject> CurrentThreadObject();

// Whether `id` is the id of a thread that has not ended.
bool IsLiveThreadId(DWORD id);

// A thread routine with its thread object, as CreateThread hands it to a worker.
struct ThreadStart {
  std::shared_ptr<ThreadObject> object;
  DWORD(WINAPI* routine)(LPVOID) = nullptr;
  LPVOID parameter = nullptr;
  bool suspended = false;  // created with CREATE_SUSPENDED: wait for ResumeThread first
};

// Runs `start` on an idle worker, or on a new system thread when none is idle. FALSE with the last
// error when no thread can be had.
bool StartOnWorker(ThreadStart start);

}  // namespace platform
