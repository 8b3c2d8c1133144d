// Private: the per-thread record behind thread handles, APC queues and impersonation.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "kernel_object.h"

namespace platform {

// One per thread that the platform knows: created by CreateThread, or on first need for a thread
// that started elsewhere (the process's main thread, a std::thread).
class ThreadObject : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return ended; }

  DWORD thread_id = 0;
  bool ended = false;                   // guarded by SyncLock()
  DWORD exit_code = STILL_ACTIVE;       // guarded by SyncLock()
  std::deque<std::function<void()>> apcs;  // guarded by SyncLock()
  bool alertable_wait = false;          // guarded by SyncLock()
  WaitBlock wait_block;                 // the calling thread's sleeping place
};

// The calling thread's object, created on first use.
std::shared_ptr<ThreadObject> CurrentThreadObject();

}  // namespace platform
