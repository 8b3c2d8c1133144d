// Why a job is not running, from its facts: every reason, and the order in which they are
// decided when several hold at once (a held job in a stopped queue is held first).
#include "control/not_running.h"

#include <gtest/gtest.h>

#include "job/batch_job.h"
#include "platform/time.h"
#include "queue/batch_queue.h"

namespace {

// FILETIME counts units of 100 ns, 10,000,000 to the second, so a minute is 600,000,000 of them.
constexpr ULONGLONG kMinute = 60ull * 10000000ull;

// A FILETIME of today at hh:mm local time.
ULONGLONG TodayAt(WORD hour, WORD minute) {
  // Today's date comes from the clock and only the time of day is replaced, so the results depend
  // on the day and time zone of the run, but their local hh:mm does not.
  SYSTEMTIME local{};
  GetLocalTime(&local);
  local.wHour = hour;
  local.wMinute = minute;
  local.wSecond = local.wMilliseconds = 0;
  FILETIME there{}, utc{};
  EXPECT_TRUE(SystemTimeToFileTime(&local, &there));
  EXPECT_TRUE(LocalFileTimeToFileTime(&there, &utc));
  return (static_cast<ULONGLONG>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
}

// The baseline each case alters: queued, in an existing batch queue with a run limit of 2. Left
// unchanged it must explain as next to start, so a case's result comes from its own change alone.
control::JobFacts Queued() {
  control::JobFacts facts;
  facts.state = JobQueued;
  facts.has_queue = true;
  facts.queue_type = QueueTypeBatch;
  facts.queue_state = 0x0202;
  facts.run_limit = 2;
  return facts;
}

TEST(NotRunning, EachReasonWithItsTextAndFigures) {
  // With now at noon, 14:00 and 14:05 are both still ahead and on the same day, which is why the
  // expected texts carry no date.
  const ULONGLONG now = TodayAt(12, 0);
  const ULONGLONG two = TodayAt(14, 0), five_past = TodayAt(14, 5);
  struct Case {
    const char* what;
    control::JobFacts facts;
    DWORD code;
    std::string text;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh Queued() and applies its change at once, so no change leaks into
  // the next case.
  auto add = [&](const char* what, auto change, DWORD code, std::string text) {
    control::JobFacts facts = Queued();
    change(facts);
    cases.push_back({what, facts, code, std::move(text)});
  };
  add(
      "running", [](auto& f) { f.state = JobRunning; }, kJobReasonRunning, "running");
  add(
      "exiting", [](auto& f) { f.state = JobExiting; }, kJobReasonExiting,
      "ending: its completion is under way");
  add(
      "arriving", [](auto& f) { f.state = JobArriving; }, kJobReasonArriving,
      "waiting for its script to arrive");
  add(
      "operator hold", [](auto& f) { f.state = JobHeld, f.holds = 2; }, kJobReasonHeldByOperator,
      "held by operator");
  add(
      "user hold", [](auto& f) { f.state = JobHeld, f.holds = 1; }, kJobReasonHeldByOwner,
      "held by its owner");
  // The value 3 combines the owner's 1 and the operator's 2 from the two cases before.
  add(
      "both holds in a stopped queue",
      [](auto& f) { f.state = JobHeld, f.holds = 3, f.queue_state = 0x0303; }, kJobReasonHeldByBoth,
      "held by its owner and by operator");
  add(
      "start time", [&](auto& f) { f.state = JobWaiting, f.start_time = two; },
      kJobReasonWaitingUntil, "waiting until 14:00");
  // Both times are still ahead, 14:00 and 14:05; the retry must be the one reported, although it
  // is the later.
  add(
      "retry before the start time",
      [&](auto& f) {
        f.state = JobWaiting, f.start_time = two, f.retry_time = five_past, f.retry_count = 3;
      },
      kJobReasonRetryAt, "retry 3 of 300 at 14:05");
  add(
      "next occurrence", [&](auto& f) { f.state = JobRecurring, f.start_time = two; },
      kJobReasonNextOccurrence, "waiting until 14:00 (next occurrence)");
  add(
      "queue stopped", [](auto& f) { f.queue_state = 0x0302; }, kJobReasonQueueStopped,
      "queue stopped");
  add(
      "queue stopping", [](auto& f) { f.queue_state = 0x0402; }, kJobReasonQueueStopping,
      "queue stopping");
  // Two active jobs against a limit of 2: the limit counts as reached at equality.
  add(
      "run limit", [](auto& f) { f.active = 2; }, kJobReasonRunLimit, "run limit 2 reached");
  // One active job leaves room under the limit of 2, so the jobs ahead decide.
  add(
      "jobs ahead", [](auto& f) { f.active = 1, f.ahead = 3; }, kJobReasonJobsAhead,
      "3 jobs ahead in the queue");
  add(
      "one job ahead", [](auto& f) { f.ahead = 1; }, kJobReasonJobsAhead,
      "1 job ahead in the queue");
  add(
      "next", [](auto&) {}, kJobReasonNextToStart, "next to start");
  add(
      "no queue", [](auto& f) { f.has_queue = false; }, kJobReasonNoQueue,
      "its queue does not exist");
  // The trace names the failing case, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BatchJobReason reason = control::ExplainJob(c.facts, now);
    EXPECT_EQ(reason.code, c.code);
    EXPECT_EQ(reason.text, c.text);
  }
  // The table compares only code and text; this checks the figures behind a retry: its number, the
  // maximum and the unformatted time.
  control::JobFacts retry = Queued();
  retry.state = JobWaiting;
  retry.retry_time = five_past;
  retry.retry_count = 7;
  BatchJobReason reason = control::ExplainJob(retry, now);
  EXPECT_EQ(reason.first, 7u);
  EXPECT_EQ(reason.second, job::kMaxRetries);
  EXPECT_EQ(reason.time, five_past);
}

TEST(NotRunning, ARetryTimeThatHasPassedNoLongerCounts) {
  const ULONGLONG now = TodayAt(12, 0);
  control::JobFacts facts = Queued();
  // One minute before now, with a retry count left set: the count alone must not produce a retry
  // reason.
  facts.retry_time = now - kMinute;
  facts.retry_count = 2;
  EXPECT_EQ(control::ExplainJob(facts, now).code, kJobReasonNextToStart);
}

TEST(NotRunning, ATimeOnAnotherDayShowsItsDate) {
  const ULONGLONG now = TodayAt(12, 0);
  const ULONGLONG later = now + 3ull * 24 * 60 * kMinute;
  std::string text = control::ReasonTime(later, now);
  // Ten characters of date and the six of " 12:00" make 16. ASSERT stops here on another length,
  // since substr(10) throws on a text shorter than 10.
  ASSERT_EQ(text.size(), 16u) << text;
  EXPECT_EQ(text.substr(10), " 12:00");
  EXPECT_EQ(text[4], '-');
}

}  // namespace
