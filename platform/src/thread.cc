// Threads: CreateThread runs a detached std::thread behind a thread object that is signalled when
// the routine returns; threads that started elsewhere get their object on first need.
#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "kernel_object.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "thread_state.h"

namespace platform {
namespace {

thread_local std::shared_ptr<ThreadObject> t_current;

// Thrown by ExitThread and caught only by the routine wrapper of the same thread.
struct ThreadExit {
  DWORD code;
};

DWORD OwnThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

// A thread that the platform did not start is signalled when its thread-local storage goes away.
struct ForeignThreadEnd {
  std::shared_ptr<ThreadObject> object;
  ~ForeignThreadEnd() {
    if (!object) return;
    std::lock_guard<std::mutex> lock(SyncLock());
    object->ended = true;
    object->exit_code = 0;
    WakeWaitersLocked(*object);
  }
};
thread_local ForeignThreadEnd t_foreign_end;

}  // namespace

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (!t_current) {
    t_current = std::make_shared<ThreadObject>();
    t_current->thread_id = OwnThreadId();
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

}  // namespace platform

using platform::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
  HANDLE handle = platform::InsertHandle(object, attributes && attributes->bInheritHandle);
  if (!handle) return nullptr;

  // The creator learns the thread id before CreateThread returns, as Win32 promises.
  std::mutex started_lock;
  std::condition_variable started_cv;
  bool started = false;
  try {
    std::thread([object, start, parameter, &started_lock, &started_cv, &started] {
      platform::t_current = object;
      object->thread_id = platform::OwnThreadId();
      {
        std::lock_guard<std::mutex> guard(started_lock);
        started = true;
        started_cv.notify_one();
      }
      {
        std::unique_lock<std::mutex> lock(platform::SyncLock());
        object->wait_block.cv.wait(lock, [&] { return object->suspend_count == 0; });
      }
      DWORD code;
      try {
        code = start(parameter);
      } catch (const platform::ThreadExit& exit) {
        code = exit.code;
      }
      std::lock_guard<std::mutex> lock(platform::SyncLock());
      object->exit_code = code;
      object->ended = true;
      platform::WakeWaitersLocked(*object);
    }).detach();
  } catch (const std::system_error& error) {
    CloseHandle(handle);
    SetLastError(platform::Win32FromErrno(error.code().value()));
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(started_lock);
  started_cv.wait(lock, [&] { return started; });
  if (thread_id) *thread_id = object->thread_id;
  return handle;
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
