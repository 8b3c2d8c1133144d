// The scheduler: the timer list, the wait list, the pending timer and the loop that serves them.
// The loop sleeps until the earliest timer is due or a wait-list handle is signalled (alertably),
// never polling; it runs on one thread, the main-loop thread, which alone touches the wait list and
// the pending timer.
#pragma once

#include <atomic>

#include "sched/timer_list.h"
#include "sched/wait_list.h"

namespace sched {

// What the loop needs from the server that owns it.
class LoopHost {
 public:
  virtual ~LoopHost() = default;
  // Called once before the first round (the server becomes running and says so).
  virtual void LoopStarting() = 0;
  // Tested at the top of every round; the loop returns once it is true.
  virtual bool LoopShouldEnd() = 0;
  // Called before anything is run in a round; blocks while the service is paused.
  virtual void ParkWhilePaused() = 0;
  // A wait failed with `error` (before the loop drops the bad handle).
  virtual void WaitFailed(DWORD error) = 0;
};

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();  // frees the pending timer with its context
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  TimerList& timers() { return timers_; }
  WaitList& waits() { return waits_; }
  TimerEntry* pending_timer() const { return pending_; }

  // The routine registered on the timer list's head-changed event, with this scheduler as context:
  // puts the pending timer back into the list and takes the earliest entry instead.
  static DWORD RearmPendingTimer(ULONG_PTR scheduler);

  // What the loop is doing, for tests and diagnostics (any thread may read): how many times it has
  // woken (a wait or sleep returned, or a timer was due without one), and the timeout in
  // milliseconds of the wait it is in now, kNotWaiting while it is not waiting.
  static constexpr DWORD kNotWaiting = 0;
  ULONGLONG wakeups() const { return wakeups_.load(); }
  DWORD current_wait() const { return current_wait_.load(); }

  // Runs rounds until host.LoopShouldEnd(). Each round fires the pending timer when it is due, or
  // waits for it and the wait-list handles and runs the action of the handle signalled.
  void Run(LoopHost& host);

 private:
  void FirePending();

  TimerList timers_;
  WaitList waits_;
  TimerEntry* pending_ = nullptr;
  std::atomic<ULONGLONG> wakeups_{0};
  std::atomic<DWORD> current_wait_{kNotWaiting};
};

}  // namespace sched
