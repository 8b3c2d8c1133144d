// The reason a job is not running, from its facts.
#include "control/not_running.h"

#include <cstdio>

#include "job/batch_job.h"
#include "platform/time.h"
#include "queue/batch_queue.h"

namespace control {

namespace {

// Turns a set of job facts into one reason by testing the possible causes in a fixed order, where
// the first that applies is the answer. States that need no further explanation come first, then
// holds, a pending retry, a start time, and last the queue's own obstacles. Reordering the tests
// changes what users are told when several causes apply at once. ReasonTime supplies the times
// inside the texts, and Reason packs code, text, figures and time together.
FILETIME ToFileTime(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

bool LocalTime(ULONGLONG ticks, SYSTEMTIME* local) {
  FILETIME utc = ToFileTime(ticks), there{};
  return FileTimeToLocalFileTime(&utc, &there) && FileTimeToSystemTime(&there, local);
}

// The meaning of first and second depends on the code: a retry gives its count and the maximum, a
// run limit gives the limit and the active jobs, and jobs ahead gives their number. Reasons
// without figures leave them 0.
BatchJobReason Reason(DWORD code, std::string text, DWORD first = 0, DWORD second = 0,
                      ULONGLONG time = 0) {
  BatchJobReason reason;
  reason.code = code;
  reason.text = std::move(text);
  reason.first = first;
  reason.second = second;
  reason.time = time;
  return reason;
}

}  // namespace

std::string ReasonTime(ULONGLONG time, ULONGLONG now) {
  SYSTEMTIME at{}, today{};
  if (!LocalTime(time, &at)) return "?";
  // Large enough for any field values: five WORDs of up to 5 digits, 4 separators and the
  // terminator make 30 bytes.
  char text[32];
  // Both times are compared as local dates, since the UTC day can differ from the local one. If
  // `now` cannot be converted, the long form is used.
  if (LocalTime(now, &today) && at.wYear == today.wYear && at.wMonth == today.wMonth &&
      at.wDay == today.wDay)
    std::snprintf(text, sizeof text, "%02u:%02u", at.wHour, at.wMinute);
  else
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", at.wYear, at.wMonth, at.wDay,
                  at.wHour, at.wMinute);
  return text;
}

BatchJobReason ExplainJob(const JobFacts& facts, ULONGLONG now) {
  switch (facts.state) {
    case JobRunning:
      return Reason(kJobReasonRunning, "running");
    case JobExiting:
      return Reason(kJobReasonExiting, "ending: its completion is under way");
    case JobRouting:
      return Reason(kJobReasonRouting, "being handed to its destination");
    case JobArriving:
      return Reason(kJobReasonArriving, "waiting for its script to arrive");
    default:
      break;
  }
  const DWORD holds = facts.holds & (job::kUserHold | job::kOperatorHold);
  // Hold bits count even when the state is not JobHeld. A job in JobHeld with neither bit set
  // falls through to the owner's text.
  if (facts.state == JobHeld || holds) {
    if (holds == (job::kUserHold | job::kOperatorHold))
      return Reason(kJobReasonHeldByBoth, "held by its owner and by operator");
    if (holds == job::kOperatorHold) return Reason(kJobReasonHeldByOperator, "held by operator");
    return Reason(kJobReasonHeldByOwner, "held by its owner");
  }
  // A retry time equal to or before `now` no longer holds the job back, so the later tests decide.
  // Standing before the start time test, a pending retry wins for a waiting job.
  if (facts.retry_time && facts.retry_time > now)
    return Reason(kJobReasonRetryAt,
                  "retry " + std::to_string(facts.retry_count) + " of " +
                      std::to_string(job::kMaxRetries) + " at " + ReasonTime(facts.retry_time, now),
                  facts.retry_count, job::kMaxRetries, facts.retry_time);
  if (facts.state == JobRecurring || facts.state == JobWaiting) {
    bool recurring = facts.state == JobRecurring;
    std::string text = "waiting until " + ReasonTime(facts.start_time, now);
    if (recurring) text += " (next occurrence)";
    return Reason(recurring ? kJobReasonNextOccurrence : kJobReasonWaitingUntil, text, 0, 0,
                  facts.start_time);
  }
  if (!facts.has_queue) return Reason(kJobReasonNoQueue, "its queue does not exist");
  const DWORD run = queue::RunState(facts.queue_state);
  if (run == queue::kRunStopping) return Reason(kJobReasonQueueStopping, "queue stopping");
  if (run != queue::kRunStarted) return Reason(kJobReasonQueueStopped, "queue stopped");
  // A limit of 0 means no limit. With a limit of 2, both 2 and 3 active jobs count as reached.
  if (facts.run_limit && facts.active >= facts.run_limit)
    return Reason(kJobReasonRunLimit, "run limit " + std::to_string(facts.run_limit) + " reached",
                  facts.run_limit, facts.active);
  // FactsOf fills `ahead` only for a queued job; otherwise it stays 0 and this test is passed
  // over.
  if (facts.ahead > 0)
    return Reason(
        kJobReasonJobsAhead,
        std::to_string(facts.ahead) + (facts.ahead == 1 ? " job" : " jobs") + " ahead in the queue",
        facts.ahead);
  return Reason(kJobReasonNextToStart, "next to start");
}

}  // namespace control
