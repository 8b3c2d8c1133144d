// Threads: CreateThread runs a detached std::thread behind a thread object that is signalled when
// the routine returns; threads that started elsewhere get their object on first need.
#include "platform/thread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/kernel_object.h"
#include "core/out_of_memory.h"
#include "core/thread_state.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/token.h"
#include "security/token_internal.h"

namespace platform {
namespace {

thread_local std::shared_ptr<ThreadObject> t_current;

// Thrown by ExitThread and caught only by the routine wrapper of the same thread.
struct ThreadExit {
  DWORD code;
};

// Thread ids are the platform's own, handed out in increasing multiples of 4 as Win32 does: a new
// thread's id is known before it runs, so CreateThread need not wait for the thread to start.
std::atomic<DWORD> g_next_thread_id{4};

struct LiveThreads {
  std::mutex lock;
  std::unordered_set<DWORD> ids;
};

LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads;
  return *live;
}

DWORD NewThreadId() {
  DWORD id = g_next_thread_id.fetch_add(4);
  if (id == 0) id = g_next_thread_id.fetch_add(4);  // after a wrap, 0 stays "no thread"
  LiveThreads& live = Live();
  std::lock_guard<std::mutex> guard(live.lock);
  live.ids.insert(id);
  return id;
}

void ThreadIdEnded(DWORD id) {
  LiveThreads& live = Live();
  std::lock_guard<std::mutex> guard(live.lock);
  live.ids.erase(id);
}

// A thread that the platform did not start is signalled when its thread-local storage goes away.
struct ForeignThreadEnd {
  std::shared_ptr<ThreadObject> object;
  ~ForeignThreadEnd() {
    if (!object) return;
    ThreadIdEnded(object->thread_id);
    std::lock_guard<std::mutex> lock(SyncLock());
    object->ended = true;
    object->exit_code = 0;
    WakeWaitersLocked(*object);
  }
};
thread_local ForeignThreadEnd t_foreign_end;

}  // namespace

bool IsLiveThreadId(DWORD id) {
  LiveThreads& live = Live();
  std::lock_guard<std::mutex> guard(live.lock);
  return live.ids.count(id) != 0;
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (!t_current) {
    t_current = std::make_shared<ThreadObject>();
    t_current->thread_id = NewThreadId();
    t_foreign_end.object = t_current;
  }
  return t_current;
}

DWORD ThreadObject::ResumeLocked() {
  DWORD previous = suspend_count;
  if (suspend_count > 0 && --suspend_count == 0) wait_block.cv.notify_all();
  return previous;
}

DWORD ThreadObject::SuspendLocked() {
  // Stopping a running thread at an arbitrary point is not offered: no caller needs it and it is
  // unsafe (the thread may hold any lock).
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0xFFFFFFFFu;
}

// ---- Workers ----------------------------------------------------------------------------------
// A thread routine runs on a worker: a system thread that, when its routine has ended, parks for
// the next CreateThread instead of ending (up to kMostIdleWorkers wait at once; parked workers
// sleep without a time-out, so an idle process does not wake). Starting a system thread costs tens
// of microseconds; the service starts one per pipe connection. Before a worker runs the next
// routine its thread-level state is reset: impersonation is reverted and the last error cleared, so
// that no routine sees what the one before it left behind.

namespace {

constexpr size_t kMostIdleWorkers = 64;

// How long a worker that just finished watches for its next routine before it sleeps: a busy
// process starts threads in quick succession, and a watching worker needs no wake-up call.
constexpr auto kWorkerWatch = std::chrono::microseconds(50);

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// One worker's mailbox. A start is handed to the worker that parked last (the one most likely
// still watching), written under the worker's own lock, and announced through `has_start`.
struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  ThreadStart start;  // guarded by lock
  std::atomic<bool> has_start{false};
  bool sleeping = false;  // guarded by lock
};

struct Workers {
  std::mutex lock;
  std::vector<Worker*> parked;  // the last parked is handed the next start
};

Workers& TheWorkers() {
  static Workers* workers = [] {
    auto* made = new Workers;
    made->parked.reserve(kMostIdleWorkers);  // parking never allocates, so it cannot fail
    return made;
  }();
  return *workers;
}

void RunRoutine(const ThreadStart& start) {
  const std::shared_ptr<ThreadObject>& object = start.object;
  t_current = object;
  DWORD_PTR pending = 0;
  {
    std::unique_lock<std::mutex> lock(SyncLock());
    if (start.suspended)
      object->wait_block.cv.wait(lock, [&] { return object->suspend_count == 0; });
    object->native_id = static_cast<long>(gettid());
    pending = object->pending_affinity;
  }
  if (pending) ApplyNativeAffinity(0, pending);
  DWORD code;
  try {
    code = start.routine(start.parameter);
  } catch (const ThreadExit& exit) {
    code = exit.code;
  }
  ThreadIdEnded(object->thread_id);
  std::lock_guard<std::mutex> lock(SyncLock());
  // A worker runs further routines: a mask given to this one ends with it.
  if (object->affinity_set || pending) ApplyNativeAffinity(0, ProcessAffinity());
  object->native_id = 0;
  object->exit_code = code;
  object->ended = true;
  WakeWaitersLocked(*object);
}

// Ends a routine's thread object without running the routine: its worker could not take the
// process's identity. The exit code says why.
void EndUnrun(const ThreadStart& start) {
  ThreadIdEnded(start.object->thread_id);
  std::lock_guard<std::mutex> lock(SyncLock());
  start.object->exit_code = ERROR_ACCESS_DENIED;
  start.object->ended = true;
  WakeWaitersLocked(*start.object);
}

void WorkerLoop(Worker* self, ThreadStart first) {
  if (!RestoreThreadIdentity()) {
    EndUnrun(first);
    delete self;
    return;
  }
  SetLastError(ERROR_SUCCESS);
  RunRoutine(first);
  first = ThreadStart{};
  for (;;) {
    t_current.reset();
    if (!RestoreThreadIdentity()) break;  // never parked, so never handed another routine
    SetLastError(ERROR_SUCCESS);
    {
      Workers& workers = TheWorkers();
      std::lock_guard<std::mutex> guard(workers.lock);
      if (workers.parked.size() >= kMostIdleWorkers) break;
      workers.parked.push_back(self);
    }
    auto until = std::chrono::steady_clock::now() + kWorkerWatch;
    while (!self->has_start.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until)
      Relax();
    ThreadStart next;
    {
      std::unique_lock<std::mutex> lock(self->lock);
      if (!self->has_start.load(std::memory_order_acquire)) {
        self->sleeping = true;
        self->wake.wait(lock, [&] { return self->has_start.load(std::memory_order_acquire); });
        self->sleeping = false;
      }
      next = std::move(self->start);
      self->start = ThreadStart{};
      self->has_start.store(false, std::memory_order_relaxed);
    }
    RunRoutine(next);
  }
  delete self;
}

}  // namespace

bool StartOnWorker(ThreadStart start) {
  Worker* worker = nullptr;
  {
    Workers& workers = TheWorkers();
    std::lock_guard<std::mutex> guard(workers.lock);
    if (!workers.parked.empty()) {
      worker = workers.parked.back();
      workers.parked.pop_back();
    }
  }
  if (worker) {
    std::lock_guard<std::mutex> guard(worker->lock);
    worker->start = std::move(start);
    worker->has_start.store(true, std::memory_order_release);
    // A watching worker takes it without a wake-up; only a sleeping one needs the call.
    if (worker->sleeping) worker->wake.notify_one();
    return true;
  }
  auto* fresh = new (std::nothrow) Worker;
  if (!fresh) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  try {
    std::thread(WorkerLoop, fresh, std::move(start)).detach();
  } catch (const std::system_error& error) {
    delete fresh;
    SetLastError(Win32FromErrno(error.code().value(), ErrnoContext::kThread));
    return false;
  } catch (const std::bad_alloc&) {
    delete fresh;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

}  // namespace platform

using platform::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::OrOutOfMemory<HANDLE>(nullptr, [&]() -> HANDLE {
    // Everything that allocates comes first, before the thread's id and handle are published.
    auto object = std::make_shared<ThreadObject>();
    object->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
    object->thread_id = platform::NewThreadId();
    HANDLE handle = platform::InsertHandle(object, attributes && attributes->bInheritHandle);
    if (!handle) {
      platform::ThreadIdEnded(object->thread_id);
      return nullptr;
    }
    if (!platform::StartOnWorker(
            platform::ThreadStart{object, start, parameter, (flags & CREATE_SUSPENDED) != 0})) {
      platform::ThreadIdEnded(object->thread_id);
      DWORD error = GetLastError();
      CloseHandle(handle);
      SetLastError(error);
      return nullptr;
    }
    if (thread_id) *thread_id = object->thread_id;
    return handle;
  });
}

void ExitThread(DWORD exit_code) { throw platform::ThreadExit{exit_code}; }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  if (!exit_code) return platform::Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::LookupHandleAs<ThreadObject>(thread);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  *exit_code = object->exit_code;
  return TRUE;
}

DWORD GetCurrentThreadId() { return platform::CurrentThreadObject()->thread_id; }

DWORD GetThreadId(HANDLE thread) {
  auto object = platform::LookupHandleAs<ThreadObject>(thread);
  return object ? object->thread_id : 0;
}

DWORD ResumeThread(HANDLE thread) {
  auto object = platform::LookupHandleAs<ThreadObject>(thread);
  if (!object) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  return object->ResumeLocked();
}

DWORD SuspendThread(HANDLE thread) {
  auto object = platform::LookupHandleAs<ThreadObject>(thread);
  if (!object) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  return object->SuspendLocked();
}
