// The hand-over that ends a submission: a queued job asks for its queue's examination, a job
// waiting for its start time or its next occurrence gets its timer at that time with its id, a
// held job gets neither; with no routine registered nothing is handed over.
#include <gtest/gtest.h>

#include <string>

#include "admin/submit_job.h"
#include "host/queue_examination.h"
#include "job/job_hooks.h"
#include "job_test_support.h"
#include "platform/time.h"

namespace {

// Activates real jobs on the fixture's server, passes them to HandOverSubmittedJob and reads the
// result from the scheduler's timer list. The two routines here do no work; their addresses are
// what a timer entry is compared with to tell which hand-over was made. SetUp registers them and
// Submitted brings a job to its final state, so both must come before the hand-over. The second
// test takes the registrations away again and expects the list to keep its length.
DWORD Examine(ULONG_PTR) { return 0; }
DWORD JobTimer(ULONG_PTR) { return 0; }

// FILETIME ticks are 100 ns long: 3600 s times 10,000,000 ticks gives 36,000,000,000.
constexpr ULONGLONG kHour = 36000000000ull;
constexpr DWORD kHourly = 0x010000;

ULONGLONG Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The braces widen the high half to 64 bits before the shift; shifting the 32-bit DWORD itself
  // by 32 would be undefined.
  return ULONGLONG{now.dwHighDateTime} << 32 | now.dwLowDateTime;
}

class SubmitHandOver : public job_test::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    SetQueueExaminationRoutine(Examine);
    job::SetJobTimerRoutine(JobTimer);
  }
  void TearDown() override {
    // The routines are registered through free functions rather than on the fixture, so they are
    // cleared here to keep them from reaching a later test.
    SetQueueExaminationRoutine(nullptr);
    job::SetJobTimerRoutine(nullptr);
    JobFixture::TearDown();
  }

  // A job of "Work" with its script in place, activated as a committed submission is.
  std::shared_ptr<BatchJob> Submitted(ULONGLONG start, DWORD flags, DWORD hold) {
    auto job = CreateJob(0, "Work", nullptr, TRUE);
    // EXPECT and an explicit return, because gtest's ASSERT macros only work in functions that
    // return void; callers must test the result for null.
    EXPECT_NE(job, nullptr);
    if (!job) return nullptr;
    // The hold is placed while the job is still arriving and leaves it in that state; ActivateJob
    // then has to settle on JobHeld.
    if (hold) job->HoldJob(hold);
    job->SetFlags(flags);
    EXPECT_TRUE(job->SetScriptName("run.cmd"));
    job->SetStartTime(start);
    EXPECT_TRUE(job_test::WriteTextFile(job->script(), "echo hello\n"));
    EXPECT_TRUE(job->RecordScriptSize(job->script().c_str()));
    EXPECT_EQ(job->state(), static_cast<DWORD>(JobArriving)) << "arriving until activated";
    EXPECT_TRUE(job->ActivateJob());
    return job;
  }
};

TEST_F(SubmitHandOver, EachStateGoesWhereItsTurnComes) {
  const ULONGLONG later = Now() + kHour;
  struct Case {
    const char* what;
    ULONGLONG start;
    DWORD flags, hold, state;
    sched::ActionRoutine routine;  // null: nothing is handed over
    bool on_new_thread;
  };
  const Case cases[] = {
      {"at once", 0, 0, 0, JobQueued, Examine, false},
      {"a start time ahead", later, 0, 0, JobWaiting, JobTimer, true},
      {"recurring", later, kHourly, 0, JobRecurring, JobTimer, true},
      {"held", 0, 0, 1, JobHeld, nullptr, false},
  };
  sched::TimerList& timers = server_.scheduler.timers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = Submitted(c.start, c.flags, c.hold);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->state(), c.state);
    // Counts are compared with this reading, so entries already in the list do not matter.
    const DWORD before = timers.Count();
    admin::HandOverSubmittedJob(*job, "Work");
    if (!c.routine) {
      EXPECT_EQ(timers.Count(), before);
      continue;
    }
    ASSERT_EQ(timers.Count(), before + 1);
    // Popping takes the entry out of the list, so the next case does not meet it; the test then
    // owns it and frees it below, after its last use of the context.
    sched::TimerEntry* entry = timers.PopTimer();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->routine, c.routine);
    EXPECT_EQ(entry->on_new_thread != FALSE, c.on_new_thread);
    const char* context = reinterpret_cast<const char*>(entry->context);
    ASSERT_NE(context, nullptr);
    if (c.routine == Examine) {
      EXPECT_STREQ(context, "Work");
      // The OR of both halves is zero only when each half is zero.
      EXPECT_EQ(entry->due.dwLowDateTime | entry->due.dwHighDateTime, 0u) << "due at once";
    } else {
      // One side is a std::string, so this compares the characters of the id, not the pointers.
      EXPECT_EQ(context, job->id());
      ULONGLONG due = ULONGLONG{entry->due.dwHighDateTime} << 32 | entry->due.dwLowDateTime;
      EXPECT_EQ(due, job->start_time());
      EXPECT_GE(due, later - kHour) << "the job's own start time, not now";
    }
    sched::TimerList::FreeEntry(entry, true);
  }
}

TEST_F(SubmitHandOver, NothingIsHandedOverWithoutTheRoutines) {
  SetQueueExaminationRoutine(nullptr);
  job::SetJobTimerRoutine(nullptr);
  sched::TimerList& timers = server_.scheduler.timers();
  // Read before the jobs are made, so the final comparison also covers any entry that activation
  // itself might add.
  const DWORD before = timers.Count();
  auto queued = Submitted(0, 0, 0);
  auto waiting = Submitted(Now() + kHour, 0, 0);
  ASSERT_NE(queued, nullptr);
  ASSERT_NE(waiting, nullptr);
  admin::HandOverSubmittedJob(*queued, "Work");
  admin::HandOverSubmittedJob(*waiting, "Work");
  EXPECT_EQ(timers.Count(), before);
}

}  // namespace
