// The timer list, sorted by due time with same-due entries in reverse order of addition.
#include "sched/timer_list.h"

#include <cstring>
#include <new>

#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/time.h"

namespace sched {

// Keeps timers in a singly linked list under one lock, earliest due at the head. AddTimer finds
// the place and signals head_changed_ when the new entry lands first, so a waiter can shorten its
// wait; PopTimer unlinks the head and hands it to the caller, who ends with FreeEntry. Contexts
// are freed with LocalFree, which is why text is copied into LocalAlloc memory here.
ULONG_PTR MakeTextContext(const char* text) {
  size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, length));
  if (!copy) return 0;
  std::memcpy(copy, text, length);
  return reinterpret_cast<ULONG_PTR>(copy);
}

void FreeContext(ULONG_PTR context) {
  if (context) LocalFree(reinterpret_cast<HLOCAL>(context));
}

TimerList::TimerList() {
  InitializeCriticalSection(&lock_);
  head_changed_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

TimerList::~TimerList() {
  while (TimerEntry* entry = PopTimer()) FreeEntry(entry, true);
  if (head_changed_) CloseHandle(head_changed_);
  DeleteCriticalSection(&lock_);
}

TimerEntry* TimerList::AddTimer(const FILETIME& due, ActionRoutine routine, ULONG_PTR context,
                                BOOL on_new_thread) {
  TimerEntry* entry = new (std::nothrow) TimerEntry;
  if (!entry) return nullptr;
  entry->routine = routine;
  entry->context = context;
  entry->on_new_thread = on_new_thread;
  entry->due = due;
  bool became_head;
  EnterCriticalSection(&lock_);
  // link is the address of the pointer to change, so inserting at the head needs no case of its
  // own.
  TimerEntry** link = &head_;
  while (*link && CompareFileTime(&(*link)->due, &due) == -1) link = &(*link)->next;
  entry->next = *link;
  *link = entry;
  // Decided under the lock: once that is released, another thread may pop and free the entry.
  became_head = head_ == entry;
  LeaveCriticalSection(&lock_);
  if (became_head) SetEvent(head_changed_);
  return entry;
}

TimerEntry* TimerList::PopTimer() {
  EnterCriticalSection(&lock_);
  TimerEntry* entry = head_;
  if (entry) {
    head_ = entry->next;
    entry->next = nullptr;
  }
  LeaveCriticalSection(&lock_);
  return entry;
}

void TimerList::FreeEntry(TimerEntry* entry, bool with_context) {
  if (!entry) return;
  if (with_context) FreeContext(entry->context);
  delete entry;
}

DWORD TimerList::Count() {
  DWORD count = 0;
  EnterCriticalSection(&lock_);
  for (TimerEntry* entry = head_; entry; entry = entry->next) ++count;
  LeaveCriticalSection(&lock_);
  return count;
}

}  // namespace sched
