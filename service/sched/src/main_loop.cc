// The main loop: one round fires the due timer or waits for the next event and runs its action.
#include "sched/main_loop.h"

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "sched/filetime_math.h"

namespace sched {

// Holds the earliest timer in pending_, outside the list, and turns its due time into the timeout
// of each alertable sleep or wait. When time is up, FirePending runs that entry and takes the
// next; when a handle is signalled, RunAction runs the action stored beside it. RearmPendingTimer
// puts the held timer back and pops again, so that an earlier one added meanwhile goes first. An
// entry still held at destruction is freed with its context, since its routine has not run.
Scheduler::~Scheduler() { TimerList::FreeEntry(pending_, true); }

DWORD Scheduler::RearmPendingTimer(ULONG_PTR context) {
  auto* self = reinterpret_cast<Scheduler*>(context);
  if (TimerEntry* pending = self->pending_) {
    self->pending_ = nullptr;
    if (self->timers_.AddTimer(pending->due, pending->routine, pending->context,
                               pending->on_new_thread)) {
      TimerList::FreeEntry(pending, false);
    } else {
      self->pending_ = pending;  // memory is short: keep waiting for the one we had
      return 0;
    }
    // Reset before the pop, not after: a timer another thread adds in between is still found by
    // PopTimer, whereas a later reset could wipe out its signal unseen.
    ResetEvent(self->timers_.head_changed_event());
  }
  self->pending_ = self->timers_.PopTimer();
  return 0;
}

void Scheduler::FirePending() {
  TimerEntry* entry = pending_;
  pending_ = nullptr;
  RunAction(entry->routine, entry->context, entry->on_new_thread, FALSE, 0, nullptr, &timers_);
  TimerList::FreeEntry(entry, false);  // the routine owns the context now
  pending_ = timers_.PopTimer();
}

void Scheduler::Run(LoopHost& host) {
  host.LoopStarting();
  pending_ = timers_.PopTimer();
  while (!host.LoopShouldEnd()) {
    host.ParkWhilePaused();
    if (host.LoopShouldEnd()) break;
    BOOL too_far = FALSE;
    // A wait cut to the longest finite timeout sets too_far; when it runs out the timer is not due
    // yet, so the next round measures again.
    DWORD timeout = pending_ ? MillisecondsUntil(pending_->due, &too_far) : INFINITE;
    if (timeout == 0) {
      wakeups_.fetch_add(1);
      FirePending();
      continue;
    }
    if (waits_.count() == 0) {
      // Nothing to wait on but time: sleep alertably until the timer is due.
      current_wait_.store(timeout);
      DWORD slept = SleepEx(timeout, TRUE);
      current_wait_.store(kNotWaiting);
      wakeups_.fetch_add(1);
      if (slept == WAIT_IO_COMPLETION) continue;
      host.ParkWhilePaused();
      if (!too_far && pending_) FirePending();
      continue;
    }
    current_wait_.store(timeout);
    DWORD result = WaitForMultipleObjectsEx(waits_.count(), waits_.handles(), FALSE, timeout, TRUE);
    current_wait_.store(kNotWaiting);
    wakeups_.fetch_add(1);
    if (result == WAIT_IO_COMPLETION) continue;
    host.ParkWhilePaused();
    if (result == WAIT_TIMEOUT) {
      if (!too_far && pending_) FirePending();
      continue;
    }
    if (result == WAIT_FAILED) {
      host.WaitFailed(GetLastError());
      // DuplicateHandle serves as a probe: the first entry whose handle it refuses is removed, and
      // the next round waits on the rest.
      for (DWORD i = 0; i < waits_.count(); ++i) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), waits_.handles()[i], GetCurrentProcess(), &copy,
                             0, FALSE, DUPLICATE_SAME_ACCESS)) {
          waits_.RemoveWait(i);
          break;
        }
        CloseHandle(copy);
      }
      continue;
    }
    DWORD index = result - WAIT_OBJECT_0;
    if (index < waits_.count()) {
      WaitAction action = *waits_.action(index);
      RunAction(action.routine, action.context, action.on_new_thread, action.remove_after_run,
                index, &waits_, &timers_);
    }
  }
}

}  // namespace sched
