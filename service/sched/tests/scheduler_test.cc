/*
 * Tests the scheduler from its parts upwards: tick arithmetic, the ordered timer list, the table
 * of waited-on handles, then the running loop with timers, events and refused threads. In the loop
 * tests a Mark travels as the routine's context, RecordMark appends its id to the shared Recorder
 * and sets done at the expected count, and TestHost passes that flag on so that Run returns.
 * RegisterHeadChanged comes before other waits are added, so its entry holds position 0 and is the
 * one left at the end. A replaced thread starter stays in force until it is set back to null.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "sched/filetime_math.h"
#include "sched/main_loop.h"

namespace {

using sched::FromTicks;
using sched::Scheduler;
using sched::ToTicks;

FILETIME InMs(LONGLONG ms) {
  // A tick is 100 ns, so 1 ms is 10'000 ticks. A negative offset wraps in the unsigned cast and
  // again in the sum: InMs(-1000) lands 10'000'000 ticks, one second, in the past.
  return FromTicks(ToTicks(sched::Now()) + static_cast<ULONGLONG>(ms * 10000));
}

// Records which timers ran, in order, and ends the loop after the expected number.
struct Recorder {
  std::mutex lock;
  std::vector<int> fired;
  std::atomic<bool> done{false};
  // Set before a routine can run: left at 0, the first mark would already set done, as 1 >= 0.
  size_t expected = 0;
};

// Passed to RecordMark as an integer context. The tests keep marks on their stack, so a mark must
// outlive the loop that may run its routine.
struct Mark {
  Recorder* recorder;
  int id;
};

DWORD RecordMark(ULONG_PTR context) {
  auto* mark = reinterpret_cast<Mark*>(context);
  std::lock_guard<std::mutex> guard(mark->recorder->lock);
  mark->recorder->fired.push_back(mark->id);
  // Set under the lock and after the append, so whoever sees done finds the expected marks already
  // in fired.
  if (mark->recorder->fired.size() >= mark->recorder->expected) mark->recorder->done = true;
  return 0;
}

class TestHost : public sched::LoopHost {
 public:
  explicit TestHost(Recorder& recorder) : recorder_(recorder) {}
  void LoopStarting() override {}
  bool LoopShouldEnd() override { return recorder_.done.load(); }
  void ParkWhilePaused() override {}
  void WaitFailed(DWORD error) override { failed_with = error; }
  DWORD failed_with = 0;

 private:
  Recorder& recorder_;
};

struct LoopRun {
  Scheduler* scheduler;
  TestHost* host;
};

DWORD WINAPI RunLoop(LPVOID parameter) {
  auto* run = static_cast<LoopRun*>(parameter);
  run->scheduler->Run(*run->host);
  return 0;
}

// A scheduler with the head-changed entry at position 0, as the server registers it.
void RegisterHeadChanged(Scheduler& scheduler) {
  // The two FALSE flags keep the routine on the loop's own thread and the entry in the list after
  // its run, ready for the next new head. An accepted action belongs to the list.
  auto* action = new sched::WaitAction{Scheduler::RearmPendingTimer,
                                       reinterpret_cast<ULONG_PTR>(&scheduler), FALSE, FALSE};
  ASSERT_TRUE(scheduler.waits().AddWait(scheduler.timers().head_changed_event(), action));
}

TEST(MillisecondsUntil, RoundsUpAndCapsFarTimes) {
  struct Case {
    LONGLONG offset_ticks;
    // A range, because the clock moves on between computing due and the call. Sixty days are
    // 5'184'000'000 ms, more than 32 bits hold, hence the cap in the last row.
    DWORD min_ms, max_ms;
    BOOL too_far;
  } cases[] = {
      {-10'000'000, 0, 0, FALSE},                                 // in the past
      {0, 0, 0, FALSE},                                           // now
      {15'000, 2, 2, FALSE},                                      // 1.5 ms rounds up to 2
      {10'000'000, 990, 1000, FALSE},                             // one second
      {60LL * 86400 * 10'000'000, 0xFFFFFFFE, 0xFFFFFFFE, TRUE},  // 60 days ahead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset_ticks);
    FILETIME due = FromTicks(ToTicks(sched::Now()) + c.offset_ticks);
    // Neither TRUE nor FALSE, so a call that leaves the flag unset fails the check in every row.
    BOOL too_far = 7;
    DWORD ms = sched::MillisecondsUntil(due, &too_far);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
    EXPECT_EQ(too_far, c.too_far);
  }
}

// A DWORD wait of 0xFFFFFFFF means INFINITE and would not time out, so results that reach it are
// capped one lower and flagged as too far. One tick rounds up to 1 ms, so a wait does not end
// before its time.
TEST(MillisecondsUntil, NeverGivesTheInfiniteWait) {
  constexpr ULONGLONG kMs = 10'000;  // ticks
  struct Case {
    ULONGLONG ticks;
    DWORD ms;
    BOOL too_far;
  } cases[] = {
      {1, 1, FALSE},
      {0xFFFFFFFDull * kMs, 0xFFFFFFFD, FALSE},
      {0xFFFFFFFEull * kMs, 0xFFFFFFFE, FALSE},     // the longest wait that ends
      {0xFFFFFFFEull * kMs + 1, 0xFFFFFFFE, TRUE},  // rounds up to 0xFFFFFFFF
      {0xFFFFFFFFull * kMs, 0xFFFFFFFE, TRUE},      // exactly INFINITE ms away
      {0x100000000ull * kMs, 0xFFFFFFFE, TRUE},     // beyond 32 bits
  };
  // A fixed start instead of the clock makes the results exact to the tick, so rows can sit right
  // on the limit.
  const FILETIME now = FromTicks(0x01DB000000000000ull);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    BOOL too_far = 7;
    EXPECT_EQ(sched::MillisecondsBetween(now, FromTicks(ToTicks(now) + c.ticks), &too_far), c.ms);
    EXPECT_EQ(too_far, c.too_far);
  }
}

TEST(FileTimeMath, AddsDurationsAndSeconds) {
  // The low half is full, so one more tick has to carry: low becomes 0 and high becomes 1.
  FILETIME t = FromTicks(0xFFFFFFFFull);
  sched::AddFileTimeDuration(&t, FromTicks(1));
  EXPECT_EQ(ToTicks(t), 0x100000000ull);
  sched::AddSecondsToFileTime(&t, 2);
  EXPECT_EQ(ToTicks(t), 0x100000000ull + 20'000'000ull);
}

TEST(TimerList, SameDueTimersComeOutInReverseOrderOfAddition) {
  sched::TimerList timers;
  // Computed once, because two calls of InMs read the clock twice and could give different due
  // times.
  FILETIME due = InMs(1000);
  Recorder recorder;
  Mark first{&recorder, 1}, second{&recorder, 2}, earlier{&recorder, 3};
  timers.AddTimer(due, RecordMark, reinterpret_cast<ULONG_PTR>(&first), FALSE);
  timers.AddTimer(due, RecordMark, reinterpret_cast<ULONG_PTR>(&second), FALSE);
  timers.AddTimer(InMs(500), RecordMark, reinterpret_cast<ULONG_PTR>(&earlier), FALSE);
  std::vector<ULONG_PTR> order;
  // The list grows as 1, then 2 1, then 3 2 1, since a new timer goes in front of one with an
  // equal due time. Null marks the empty list, and a popped entry is the caller's to free.
  while (sched::TimerEntry* entry = timers.PopTimer()) {
    order.push_back(entry->context);
    sched::TimerList::FreeEntry(entry, false);
  }
  EXPECT_EQ(order, (std::vector<ULONG_PTR>{reinterpret_cast<ULONG_PTR>(&earlier),
                                           reinterpret_cast<ULONG_PTR>(&second),
                                           reinterpret_cast<ULONG_PTR>(&first)}));
}

TEST(TimerList, HeadChangedIsSetOnlyForANewHead) {
  sched::TimerList timers;
  timers.AddTimer(InMs(1000), RecordMark, 0, FALSE);
  EXPECT_EQ(WaitForSingleObject(timers.head_changed_event(), 0), WAIT_OBJECT_0);
  timers.AddTimer(InMs(2000), RecordMark, 0, FALSE);
  // This also needs the wait above to have reset the event: had it stayed signalled, the poll
  // would succeed although the 2000 ms timer went in behind the head.
  EXPECT_EQ(WaitForSingleObject(timers.head_changed_event(), 0), WAIT_TIMEOUT);
  timers.AddTimer(InMs(10), RecordMark, 0, FALSE);
  EXPECT_EQ(WaitForSingleObject(timers.head_changed_event(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(timers.Count(), 3u);
}

TEST(TimerList, DestroyingItFreesUnrunContexts) {
  // Run under the sanitizer build, a leak here would be reported.
  sched::TimerList timers;
  // Nothing pops this timer, so the list's destructor is what has to free the context.
  timers.AddTimer(InMs(1000), RecordMark, sched::MakeTextContext("12.HOST"), TRUE);
}

TEST(WaitList, SixtyFourEntriesRefuseTheSixtyFifth) {
  sched::WaitList waits;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(waits.AddWait(event, new sched::WaitAction{}));
  auto* extra = new sched::WaitAction{};
  EXPECT_FALSE(waits.AddWait(event, extra));
  // A refused action still belongs to the caller.
  delete extra;
  EXPECT_EQ(waits.count(), 64u);
  CloseHandle(event);
}

TEST(WaitList, RemoveMovesTheLastEntryIntoThePlace) {
  sched::WaitList waits;
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE c = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  waits.AddWait(a, new sched::WaitAction{});
  waits.AddWait(b, new sched::WaitAction{});
  waits.AddWait(c, new sched::WaitAction{});
  waits.RemoveWait(7);  // out of range: ignored
  // Entries a b c become c b, which keeps the handles contiguous for a wait on the whole array. An
  // index kept from before a removal may therefore name another entry.
  waits.RemoveWait(0);
  ASSERT_EQ(waits.count(), 2u);
  EXPECT_EQ(waits.handles()[0], c);
  EXPECT_EQ(waits.handles()[1], b);
  for (HANDLE h : {a, b, c}) CloseHandle(h);
}

TEST(MainLoop, PastTimersFireAtOnceAndSameDueInReverseOrder) {
  Scheduler scheduler;
  RegisterHeadChanged(scheduler);
  Recorder recorder;
  recorder.expected = 3;
  Mark one{&recorder, 1}, two{&recorder, 2}, three{&recorder, 3};
  FILETIME past = InMs(-60'000);
  scheduler.timers().AddTimer(past, RecordMark, reinterpret_cast<ULONG_PTR>(&one), FALSE);
  scheduler.timers().AddTimer(past, RecordMark, reinterpret_cast<ULONG_PTR>(&two), FALSE);
  // Due 59 seconds after the other two, so it runs last although it is overdue as well. With FALSE
  // the routines run on the loop's thread one after another, which makes the order exact.
  scheduler.timers().AddTimer(InMs(-1000), RecordMark, reinterpret_cast<ULONG_PTR>(&three), FALSE);
  TestHost host(recorder);
  scheduler.Run(host);
  EXPECT_EQ(recorder.fired, (std::vector<int>{2, 1, 3}));
}

TEST(MainLoop, AnEarlierTimerPreemptsThePendingOne) {
  Scheduler scheduler;
  RegisterHeadChanged(scheduler);
  Recorder recorder;
  recorder.expected = 2;
  Mark late{&recorder, 1}, early{&recorder, 2};
  scheduler.timers().AddTimer(InMs(400), RecordMark, reinterpret_cast<ULONG_PTR>(&late), FALSE);
  TestHost host(recorder);
  LoopRun run{&scheduler, &host};
  HANDLE loop = CreateThread(nullptr, 0, RunLoop, &run, 0, nullptr);
  Sleep(50);  // the loop now waits for the late timer
  // Due about 70 ms after the start, against 400 for the pending timer, so it becomes the head and
  // sets the head-changed event, which wakes the loop from another thread.
  scheduler.timers().AddTimer(InMs(20), RecordMark, reinterpret_cast<ULONG_PTR>(&early), FALSE);
  ASSERT_EQ(WaitForSingleObject(loop, 5000), WAIT_OBJECT_0);
  CloseHandle(loop);
  EXPECT_EQ(recorder.fired, (std::vector<int>{2, 1}));
}

DWORD WINAPI SignalLater(LPVOID event) {
  Sleep(30);
  SetEvent(static_cast<HANDLE>(event));
  return 0;
}

TEST(MainLoop, SignalledHandleRunsItsActionAndRemoveAfterRunDropsIt) {
  Scheduler scheduler;
  RegisterHeadChanged(scheduler);
  Recorder recorder;
  recorder.expected = 1;
  Mark mark{&recorder, 9};
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The event is manual-reset and stays signalled, so without the final TRUE, which drops the
  // entry after its run, a further wait would find it ready again.
  scheduler.waits().AddWait(
      event, new sched::WaitAction{RecordMark, reinterpret_cast<ULONG_PTR>(&mark), FALSE, TRUE});
  HANDLE signaller = CreateThread(nullptr, 0, SignalLater, event, 0, nullptr);
  TestHost host(recorder);
  scheduler.Run(host);
  EXPECT_EQ(recorder.fired, std::vector<int>{9});
  EXPECT_EQ(scheduler.waits().count(), 1u);
  // The signaller uses the event, so it has to end before the handle is closed.
  WaitForSingleObject(signaller, 5000);
  CloseHandle(signaller);
  CloseHandle(event);
}

TEST(MainLoop, AClosedHandleIsReportedAndTakenOut) {
  Scheduler scheduler;
  RegisterHeadChanged(scheduler);
  HANDLE doomed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // RecordMark would dereference the null context, so the entry has to go without being run.
  scheduler.waits().AddWait(doomed, new sched::WaitAction{RecordMark, 0, FALSE, FALSE});
  CloseHandle(doomed);
  Recorder recorder;
  recorder.expected = 1;
  Mark mark{&recorder, 1};
  // Ends the loop, and shows that it still serves timers after the failed wait.
  scheduler.timers().AddTimer(InMs(50), RecordMark, reinterpret_cast<ULONG_PTR>(&mark), FALSE);
  TestHost host(recorder);
  scheduler.Run(host);
  EXPECT_EQ(host.failed_with, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(scheduler.waits().count(), 1u);
  EXPECT_EQ(recorder.fired, std::vector<int>{1});
}

// ---- Routines that cannot get a thread -------------------------------------------------------

HANDLE NoThread(LPTHREAD_START_ROUTINE, LPVOID) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// A context big enough that the C library maps it on its own, so that whether it was freed shows
// in the bytes the allocator holds in mappings. (The sanitizer builds have allocators of their own,
// which these statistics do not see; the address sanitizer's leak check at exit reports a context
// never freed.)
constexpr size_t kBigContext = 64u << 20;
ULONG_PTR BigContext() { return reinterpret_cast<ULONG_PTR>(LocalAlloc(LMEM_FIXED, kBigContext)); }
// hblkhd counts the bytes in separately mapped blocks, so a live big context adds at least 64 MiB
// and freeing it takes them off again.
size_t MappedBytes() { return mallinfo2().hblkhd; }
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QARDEN_TEST_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(QARDEN_TEST_OWN_ALLOCATOR)
constexpr bool kAllocatorStatistics = false;
#else
constexpr bool kAllocatorStatistics = true;
#endif

class NoThreads : public testing::Test {
 protected:
  void SetUp() override { sched::SetThreadStarterForTesting(NoThread); }
  // TearDown runs even when an ASSERT leaves the test early, so the refusing starter does not
  // reach later tests.
  void TearDown() override { sched::SetThreadStarterForTesting(nullptr); }
};

DWORD NoOp(ULONG_PTR) { return 0; }

// Refuses the first `refusals` threads, then makes them.
std::atomic<int> g_refusals{0};
HANDLE ThreadAfterRefusals(LPTHREAD_START_ROUTINE start, LPVOID parameter) {
  // fetch_sub gives the value before the subtraction: starting from 2, two calls see 2 and 1 and
  // are refused, and the third sees 0 and gets a thread.
  if (g_refusals.fetch_sub(1) > 0) return NoThread(start, parameter);
  return CreateThread(nullptr, 0, start, parameter, 0, nullptr);
}

// A job timer or an end-of-job routine that cannot get a thread is not dropped (its job would
// wait, or stay exiting, for ever): it goes back on the timer list a moment later and runs then,
// on a thread, with its context. The wait entry of an end routine is removed all the same.
TEST(RoutinesWithoutAThread, RunAMomentLaterAndAreNeverDropped) {
  g_refusals = 2;
  sched::SetThreadStarterForTesting(ThreadAfterRefusals);
  Scheduler scheduler;
  RegisterHeadChanged(scheduler);
  Recorder recorder;
  recorder.expected = 2;
  Mark timer{&recorder, 1}, ended{&recorder, 2};
  scheduler.timers().AddTimer(InMs(-1000), RecordMark, reinterpret_cast<ULONG_PTR>(&timer), TRUE);
  HANDLE thread_end = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // a job thread that has ended
  scheduler.waits().AddWait(
      thread_end,
      new sched::WaitAction{RecordMark, reinterpret_cast<ULONG_PTR>(&ended), TRUE, TRUE});
  TestHost host(recorder);
  LoopRun run{&scheduler, &host};
  HANDLE loop = CreateThread(nullptr, 0, RunLoop, &run, 0, nullptr);
  ASSERT_NE(loop, nullptr);
  // Both run on threads of their own, however long the retries take; then the loop is woken to
  // see that it is done.
  for (int i = 0; i < 60000 && !recorder.done.load(); ++i) Sleep(1);
  EXPECT_TRUE(recorder.done.load());
  recorder.done = true;
  // The marks were recorded on other threads, which does not wake the loop; a timer due now does,
  // and the loop can then ask LoopShouldEnd again.
  scheduler.timers().AddTimer(InMs(0), NoOp, 0, FALSE);
  WaitForSingleObject(loop, INFINITE);
  CloseHandle(loop);
  sched::SetThreadStarterForTesting(nullptr);
  std::vector<int> fired = recorder.fired;
  // The routines run on separate threads and may record in either order.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_LE(g_refusals.load(), 0) << "both were refused a thread first";
  EXPECT_EQ(scheduler.waits().count(), 1u) << "the end routine's entry is gone";
  CloseHandle(thread_end);
}

TEST_F(NoThreads, AWaitEntryRemovedAfterItsRunTakesItsContextAlongAndOneThatStaysKeepsIt) {
  sched::WaitList waits;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  size_t before = MappedBytes();
  ULONG_PTR kept = BigContext(), dropped = BigContext();
  ASSERT_NE(kept, 0u);
  ASSERT_NE(dropped, 0u);
  waits.AddWait(event, new sched::WaitAction{RecordMark, kept, TRUE, FALSE});
  waits.AddWait(event, new sched::WaitAction{RecordMark, dropped, TRUE, TRUE});
  // The later entry goes first, so kept remains at index 0. With no thread to be had, RecordMark
  // does not run on this block, which holds no Mark, and the removal has to free it.
  EXPECT_EQ(sched::RunAction(RecordMark, dropped, TRUE, TRUE, 1, &waits), 0u);
  EXPECT_EQ(waits.count(), 1u);
  EXPECT_EQ(sched::RunAction(RecordMark, kept, TRUE, FALSE, 0, &waits), 0u);
  ASSERT_EQ(waits.count(), 1u);
  EXPECT_EQ(waits.action(0)->context, kept);
  if (kAllocatorStatistics) {
    EXPECT_GE(MappedBytes(), before + kBigContext);      // the one that stays
    // Together the bounds allow one live context: at least 64 MiB above the start, but less than
    // 128 MiB.
    EXPECT_LT(MappedBytes(), before + 2 * kBigContext);  // the one removed
  }
  sched::FreeContext(kept);
  CloseHandle(event);
}

}  // namespace
