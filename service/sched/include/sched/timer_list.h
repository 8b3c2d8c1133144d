// The timer list: entries sorted by due time, earliest first, guarded by its own lock, with an
// auto-reset event that is set whenever a new entry becomes the head (so the main loop can take it
// up). Any thread may add timers; the main loop pops them.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

namespace sched {

// What a timer or a wait entry runs. The context is owned by the routine once it runs (as a rule a
// heap string made with MakeTextContext); unrun contexts are freed with FreeContext.
typedef DWORD (*ActionRoutine)(ULONG_PTR context);

// A heap copy of `text` as a context, or 0 when memory is short. FreeContext(0) does nothing.
ULONG_PTR MakeTextContext(const char* text);
void FreeContext(ULONG_PTR context);

struct TimerEntry {
  ActionRoutine routine = nullptr;
  ULONG_PTR context = 0;
  BOOL on_new_thread = FALSE;
  BOOL remove_after_run = FALSE;  // always FALSE for timers
  FILETIME due{};
  TimerEntry* next = nullptr;
};

class TimerList {
 public:
  TimerList();
  // Frees every entry with its context and closes the event.
  ~TimerList();
  TimerList(const TimerList&) = delete;
  TimerList& operator=(const TimerList&) = delete;

  // Inserts a timer before the first entry due at the same time or later (so same-due timers run
  // in reverse order of addition) and sets the head-changed event when it became the head. Returns
  // the entry, or null when memory is short (the context is then not taken).
  TimerEntry* AddTimer(const FILETIME& due, ActionRoutine routine, ULONG_PTR context,
                       BOOL on_new_thread);

  // Takes the first entry out of the list; null when it is empty. The caller owns the entry.
  TimerEntry* PopTimer();

  // Frees an entry taken out of the list, with its context when `with_context`.
  static void FreeEntry(TimerEntry* entry, bool with_context);

  HANDLE head_changed_event() const { return head_changed_; }

  // Number of entries (for tests and diagnostics).
  DWORD Count();

 private:
  TimerEntry* head_ = nullptr;
  CRITICAL_SECTION lock_;
  HANDLE head_changed_ = nullptr;
};

}  // namespace sched
