// The wait list: up to 64 handles the main loop waits on, each with the action to run when it is
// signalled. Touched only on the main-loop thread, so it has no lock.
#pragma once

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/types.h"
#include "sched/timer_list.h"

namespace sched {

struct WaitAction {
  ActionRoutine routine = nullptr;
  ULONG_PTR context = 0;
  BOOL on_new_thread = FALSE;
  BOOL remove_after_run = FALSE;
};

class WaitList {
 public:
  WaitList() = default;
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Appends the pair; the list takes `action` (allocated with new) on success. Returns FALSE, and
  // does not take the action, when 64 entries are already registered.
  BOOL AddWait(HANDLE handle, WaitAction* action);

  // Removes entry `index` (ignored unless it is below the count): its action is freed (not its
  // context) and the last entry moves into its place, so the order of the rest is not kept.
  void RemoveWait(DWORD index);

  DWORD count() const { return count_; }
  const HANDLE* handles() const { return handles_; }
  WaitAction* action(DWORD index) const { return index < count_ ? actions_[index] : nullptr; }

 private:
  HANDLE handles_[MAXIMUM_WAIT_OBJECTS] = {};
  WaitAction* actions_[MAXIMUM_WAIT_OBJECTS] = {};
  DWORD count_ = 0;
};

// Runs `routine(context)`: on a thread of its own when `on_new_thread` (the thread's handle is
// closed at once), else inline, returning its result. With `remove_after_run`, entry `index` of
// `waits` is removed afterwards. `waits` is null for timers. When no thread can be made the routine
// is not run now and 0 is returned: with `retry_on`, it is put on that timer list (on a thread of
// its own, with its context) kThreadRetrySeconds from now, so it is never lost; without one, or
// when even that fails for memory, a timer's context, and that of a wait entry with
// remove_after_run, is freed with FreeContext. A wait entry with remove_after_run is removed either
// way; one that stays keeps its context.
inline constexpr DWORD kThreadRetrySeconds = 1;
DWORD RunAction(ActionRoutine routine, ULONG_PTR context, BOOL on_new_thread, BOOL remove_after_run,
                DWORD index, WaitList* waits, TimerList* retry_on = nullptr);

// Test seam: the call RunAction makes to start a thread on `start(parameter)`, returning its
// handle or null; CreateThread unless a test sets another (null sets CreateThread again).
typedef HANDLE (*ThreadStarter)(LPTHREAD_START_ROUTINE start, LPVOID parameter);
void SetThreadStarterForTesting(ThreadStarter starter);

}  // namespace sched
