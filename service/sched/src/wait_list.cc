// The wait list and RunAction, which runs a timer's or a wait entry's routine inline or on a
// thread.
#include "sched/wait_list.h"

#include <atomic>
#include <new>

#include "platform/handle.h"
#include "platform/thread.h"
#include "sched/filetime_math.h"

namespace sched {
namespace {

struct ThreadStart {
  ActionRoutine routine;
  ULONG_PTR context;
};

DWORD WINAPI RunOnThread(LPVOID parameter) {
  ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  return start.routine(start.context);
}

HANDLE StartThread(LPTHREAD_START_ROUTINE start, LPVOID parameter) {
  return CreateThread(nullptr, 0, start, parameter, 0, nullptr);
}

std::atomic<ThreadStarter> g_thread_starter{StartThread};

}  // namespace

WaitList::~WaitList() {
  for (DWORD i = 0; i < count_; ++i) delete actions_[i];
}

BOOL WaitList::AddWait(HANDLE handle, WaitAction* action) {
  if (count_ >= MAXIMUM_WAIT_OBJECTS) return FALSE;
  handles_[count_] = handle;
  actions_[count_] = action;
  ++count_;
  return TRUE;
}

void WaitList::RemoveWait(DWORD index) {
  if (index >= MAXIMUM_WAIT_OBJECTS || index >= count_) return;
  --count_;
  delete actions_[index];
  if (index != count_) {
    handles_[index] = handles_[count_];
    actions_[index] = actions_[count_];
  }
  handles_[count_] = nullptr;
  actions_[count_] = nullptr;
}

DWORD RunAction(ActionRoutine routine, ULONG_PTR context, BOOL on_new_thread, BOOL remove_after_run,
                DWORD index, WaitList* waits, TimerList* retry_on) {
  DWORD result = 0;
  if (on_new_thread) {
    auto* start = new (std::nothrow) ThreadStart{routine, context};
    HANDLE thread = start ? g_thread_starter.load()(RunOnThread, start) : nullptr;
    if (!thread) {
      delete start;
      bool owned = !waits || remove_after_run;  // the routine owned the context from here on
      if (owned && retry_on) {
        // An end-of-job routine or a job timer that is dropped leaves its job waiting for ever: it
        // runs a moment later instead (its handle, if any, has been signalled and stays so).
        FILETIME due = Now();
        AddSecondsToFileTime(&due, kThreadRetrySeconds);
        if (retry_on->AddTimer(due, routine, context, TRUE)) owned = false;
      }
      if (owned) FreeContext(context);
      if (remove_after_run && waits) waits->RemoveWait(index);
      return 0;
    }
    CloseHandle(thread);
  } else {
    result = routine(context);
  }
  if (remove_after_run && waits) waits->RemoveWait(index);
  return result;
}

void SetThreadStarterForTesting(ThreadStarter starter) {
  g_thread_starter.store(starter ? starter : StartThread);
}

}  // namespace sched
