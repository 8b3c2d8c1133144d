/*
 * Tests events, waits, user APCs, threads and critical sections together, since most of them can
 * be observed just by waiting. A wait with a timeout of 0 serves as a probe of an object's state,
 * though on an auto-reset event the probe also consumes the signal. Helper routines run on new
 * threads and share data with the test through a pointer to its stack. The test therefore waits
 * for the thread to end before it reads that data or returns.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Passed by address to SetAfterDelay, so it has to outlive the thread that reads it.
struct Delayed {
  HANDLE event;
  DWORD delay_ms;
};

DWORD WINAPI SetAfterDelay(LPVOID parameter) {
  auto* delayed = static_cast<Delayed*>(parameter);
  Sleep(delayed->delay_ms);
  SetEvent(delayed->event);
  return 0;
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Events, AutoResetReleasesExactlyOneWait) {
  // Auto-reset (second argument FALSE) and signalled from the start (third argument TRUE), so the
  // first wait succeeds without a SetEvent and takes the signal with it.
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Events, NamedEventsAreRefused) {
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\name"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Waits, SleepsUntilSignalledWithoutPolling) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Delayed delayed{event, 50};
  auto start = Clock::now();  // before the thread exists, so its sleep lies wholly after it
  HANDLE thread = CreateThread(nullptr, 0, SetAfterDelay, &delayed, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  // The 50 ms delay is checked against 40, which leaves 10 ms for coarse timers. A wait that
  // returned at once would fail here.
  EXPECT_GE(ElapsedMs(start), 40);
  // The thread still uses the event and the struct on this stack, so it must be finished before
  // either goes away.
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(event);
}

TEST(Waits, TimeOutAfterTheTimeGiven) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 55);
  CloseHandle(event);
}

TEST(Waits, AnyReturnsLowestSignalledIndexAndAllNeedsEvery) {
  HANDLE events[3];
  for (HANDLE& e : events) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  // Events 2 and 1 are both set, 2 first, and the answer is index 1: position in the array
  // decides, not the order of signalling.
  EXPECT_EQ(WaitForMultipleObjectsEx(3, events, FALSE, 0, FALSE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjectsEx(3, events, TRUE, 0, FALSE), WAIT_TIMEOUT);
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjectsEx(3, events, TRUE, 0, FALSE), WAIT_OBJECT_0);
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Waits, WaitAllConsumesAutoResetEventsOnlyWhenAllAreSignalled) {
  HANDLE a = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {a, b};
  // Only a is signalled, so the wait for both must time out without resetting a on the way.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a, 0),
            WAIT_OBJECT_0);  // still signalled: the failed wait took nothing
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Waits, SixtyFourHandlesAreTheLimit) {
  std::vector<HANDLE> events(65);
  for (HANDLE& e : events) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetEvent(events[63]);
  // Index 63 is the last one a full array of 64 can have, and the sole event set, so the wait has
  // to look at the whole array.
  EXPECT_EQ(WaitForMultipleObjectsEx(64, events.data(), FALSE, 0, FALSE), WAIT_OBJECT_0 + 63);
  EXPECT_EQ(WaitForMultipleObjectsEx(65, events.data(), FALSE, 0, FALSE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A count of 0 is refused as well, instead of being treated as a wait that is already satisfied.
  EXPECT_EQ(WaitForMultipleObjectsEx(0, events.data(), FALSE, 0, FALSE), WAIT_FAILED);
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Waits, ClosedOrBadHandleFails) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(event);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE live = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE mixed[] = {live, event};
  // The signalled handle comes first, yet the wait fails: one closed handle spoils the whole call,
  // so index 0 must not be returned before the rest are checked.
  EXPECT_EQ(WaitForMultipleObjectsEx(2, mixed, FALSE, 0, FALSE), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0),
            WAIT_FAILED);  // the process is not waitable
  CloseHandle(live);
}

std::atomic<int> g_apc_calls{0};  // written by the APC routine of the test below only
// Adds its parameter, so the total shows both that the routine ran and what it was given: one call
// with 7 leaves 7.
void CALLBACK CountApc(ULONG_PTR parameter) { g_apc_calls += static_cast<int>(parameter); }

struct ApcWaiter {
  HANDLE event;
  DWORD result = 0;
};

DWORD WINAPI WaitAlertably(LPVOID parameter) {
  auto* waiter = static_cast<ApcWaiter*>(parameter);
  // Nobody sets this event, so the wait can end just by an APC or after 10 seconds; the stored
  // result tells which.
  waiter->result = WaitForMultipleObjectsEx(1, &waiter->event, FALSE, 10000, TRUE);
  return 0;
}

TEST(Waits, AlertableWaitEndsWithIoCompletionWhenAnApcIsQueued) {
  g_apc_calls = 0;
  ApcWaiter waiter{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, WaitAlertably, &waiter, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Gives the new thread time to enter its wait, so that the APC arrives while it is blocked.
  Sleep(30);
  ASSERT_NE(QueueUserAPC(CountApc, thread, 7), 0u);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(waiter.result, WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apc_calls.load(), 7);
  CloseHandle(thread);
  CloseHandle(waiter.event);
}

TEST(Waits, ApcWaitsForAnAlertableWait) {
  g_apc_calls = 0;
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(QueueUserAPC(CountApc, self, 1), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // not alertable: the APC stays queued
  EXPECT_EQ(g_apc_calls.load(), 0);
  // The sleep is alertable, so the queued APC runs on this thread and the call returns early
  // instead of sleeping out its 1000 ms.
  EXPECT_EQ(SleepEx(1000, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(g_apc_calls.load(), 1);
  CloseHandle(event);
  CloseHandle(self);
}

// The number travels in the pointer value itself and nothing is dereferenced: 17 cast to LPVOID
// comes back as exit code 17.
DWORD WINAPI ReturnParameter(LPVOID parameter) {
  return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(parameter));
}

// ExitThread does not return, so 42 becomes the exit code without a return statement.
DWORD WINAPI ExitEarly(LPVOID) { ExitThread(42); }

DWORD WINAPI ReportOwnId(LPVOID parameter) {
  *static_cast<DWORD*>(parameter) = GetCurrentThreadId();
  return 0;
}

TEST(Threads, HandleIsSignalledAtEndWithTheExitCode) {
  HANDLE thread =
      CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(17), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 17u);
  CloseHandle(thread);

  thread = CreateThread(nullptr, 0, ExitEarly, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(thread);
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(5),
                               CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  // A thread that ran would end at once and signal its handle, so a timeout here shows that it is
  // still suspended.
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  // The result is the suspend count before the call: 1 means that this one resume brings it to 0
  // and lets the thread run.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

TEST(Threads, IdsAgreeAndDiffer) {
  DWORD seen = 0, reported = 0;
  // The id comes by two routes, from the thread itself into seen and from CreateThread into
  // reported. They are compared after the wait, when the thread has finished writing.
  HANDLE thread = CreateThread(nullptr, 0, ReportOwnId, &seen, 0, &reported);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(seen, reported);
  EXPECT_EQ(GetThreadId(thread), reported);
  EXPECT_NE(reported, GetCurrentThreadId());
  CloseHandle(thread);
  DWORD code;
  EXPECT_FALSE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The counter is a plain int and relies on the section for exclusion. The section must be
// initialized before the first thread starts and deleted after the last one has ended.
struct Shared {
  CRITICAL_SECTION section;
  int counter = 0;
};

DWORD WINAPI AddManyTimes(LPVOID parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  for (int i = 0; i < 10000; ++i) {
    EnterCriticalSection(&shared->section);
    EnterCriticalSection(&shared->section);  // recursive entry by the owner
    ++shared->counter;
    // Each entry needs its own leave; with just one, the owner would keep the section and the
    // other threads would block.
    LeaveCriticalSection(&shared->section);
    LeaveCriticalSection(&shared->section);
  }
  return 0;
}

TEST(CriticalSections, AreRecursiveAndExclusive) {
  Shared shared;
  InitializeCriticalSection(&shared.section);
  HANDLE threads[4];
  for (HANDLE& t : threads) t = CreateThread(nullptr, 0, AddManyTimes, &shared, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 10000), WAIT_OBJECT_0);
  // 4 threads times 10000 rounds give 40000; an increment lost to a race would leave less.
  EXPECT_EQ(shared.counter, 40000);
  for (HANDLE t : threads) CloseHandle(t);
  DeleteCriticalSection(&shared.section);
}

}  // namespace
