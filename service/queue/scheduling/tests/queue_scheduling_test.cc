// Queue scheduling against the real queues, jobs and main loop, with stand-ins of job execution's
// starts: which job a queue starts and when, the run limit, stopped queues and held jobs, retries
// after a failed start, routing rounds, and what the end of a job leads to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qclient/protocol.h"
#include "scheduling_test_support.h"

namespace {

using scheduling_test::FailedLaunch;
using scheduling_test::FakeExecution;
using scheduling_test::kNormalEnd;
using scheduling_test::kRestartableAbort;
using scheduling_test::WaitUntil;

class Scheduling : public scheduling_test::SchedulingFixture {
 protected:
  DWORD Running() { return work_->QueueJobCount(JobRunning); }
};

TEST_F(Scheduling, ARunLimitOfTwoStartsTwoOfFiveAndTheThirdWhenOneEnds) {
  work_->SetRunLimit(2);
  work_->StopQueue();
  std::vector<std::shared_ptr<BatchJob>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(ReadyJobIn("Work"));
  StartLoop();
  work_->StartQueue();
  Examine();
  EXPECT_EQ(Running(), 2u);
  ASSERT_EQ(fake_->starts(), (std::vector<std::string>{jobs[0]->id(), jobs[1]->id()}));
  Examine();  // another examination changes nothing at the limit
  EXPECT_EQ(fake_->start_count(), 2u);

  ASSERT_TRUE(fake_->ReleaseWhenStarted(jobs[0]->id(), kNormalEnd));
  ASSERT_TRUE(WaitUntil([&] { return fake_->start_count() == 3; }));
  EXPECT_EQ(fake_->starts().back(), jobs[2]->id());
  EXPECT_TRUE(WaitUntil([&] { return Gone(jobs[0]->id()); })) << "an ended job is deleted";
  Settle();
  EXPECT_EQ(Running(), 2u);
  EXPECT_EQ(work_->QueueJobCount(JobQueued), 2u);
}

TEST_F(Scheduling, EqualPrioritiesStartInArrivalOrderAndALaterHigherPriorityFirst) {
  work_->StopQueue();
  auto first = ReadyJobIn("Work", 5);
  auto second = ReadyJobIn("Work", 5);
  auto urgent = ReadyJobIn("Work", 9);
  StartLoop();
  work_->StartQueue();
  Examine();
  for (const auto& job : {urgent, first, second}) {
    SCOPED_TRACE(job->id());
    ASSERT_TRUE(
        WaitUntil([&] { return !fake_->starts().empty() && fake_->starts().back() == job->id(); }));
    ASSERT_TRUE(fake_->ReleaseWhenStarted(job->id(), kNormalEnd));
  }
  EXPECT_EQ(fake_->starts(), (std::vector<std::string>{urgent->id(), first->id(), second->id()}));
}

TEST_F(Scheduling, AStoppedQueueStartsNothingUntilItIsStartedAndExamined) {
  work_->StopQueue();
  auto job = ReadyJobIn("Work");
  StartLoop();
  Examine();
  EXPECT_EQ(fake_->start_count(), 0u);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  work_->StartQueue();
  Examine();
  EXPECT_EQ(fake_->starts(), std::vector<std::string>{job->id()});
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobRunning));
}

TEST_F(Scheduling, AHeldJobWhoseStartTimePassesStaysHeldAndStartsWhenReleased) {
  StartLoop();
  auto job = ReadyJobIn("Work");
  FILETIME soon = sched::Now();
  sched::AddSecondsToFileTime(&soon, 1);
  ASSERT_TRUE(job->SetStartTime(sched::ToTicks(soon)));
  ASSERT_EQ(job->state(), static_cast<DWORD>(JobWaiting));
  ASSERT_TRUE(job->HoldJob(job::kOperatorHold));
  ASSERT_TRUE(WaitUntil([&] { return sched::ToTicks(sched::Now()) > sched::ToTicks(soon); }));
  DWORD timers = server_.scheduler.timers().Count();
  EXPECT_EQ(scheduling::JobTimerRoutine(sched::MakeTextContext(job->id().c_str())), 1u);
  Settle();
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobHeld));
  EXPECT_EQ(server_.scheduler.timers().Count(), timers) << "a held job gets no new timer";
  EXPECT_EQ(fake_->start_count(), 0u);
  ASSERT_TRUE(job->ReleaseJob(job::kOperatorHold));
  Examine();
  EXPECT_EQ(fake_->starts(), std::vector<std::string>{job->id()});
}

TEST_F(Scheduling, AStartFailingForWantOfMemoryIsRetriedThreeHundredTimesThenDeleted) {
  StartLoop();
  fake_->FailStartsWith(ERROR_NOT_ENOUGH_MEMORY);
  auto job = ReadyJobIn("Work");
  const std::string id = job->id();
  size_t retried_before = EventCount(kEventJobRetriedLater);
  Examine();
  for (DWORD retry = 1; retry <= job::kMaxRetries; ++retry) {
    SCOPED_TRACE(retry);
    ASSERT_EQ(job->state(), static_cast<DWORD>(JobWaiting));
    ASSERT_EQ(job->retry_count(), retry);
    if (retry == 1) {
      // Five minutes from now, on the timer list.
      ULONGLONG wait = job->retry_time() - sched::ToTicks(sched::Now());
      EXPECT_GT(wait, 290 * sched::kTicksPerSecond);
      EXPECT_LE(wait, 300 * sched::kTicksPerSecond);
    }
    // The retry's timer comes: the job is queued again and its queue examined.
    EXPECT_EQ(scheduling::JobTimerRoutine(sched::MakeTextContext(id.c_str())), 1u);
    Settle();
  }
  EXPECT_TRUE(Gone(id)) << "the 301st failure deletes the job";
  EXPECT_EQ(fake_->start_count(), job::kMaxRetries + 1);
  EXPECT_EQ(EventCount(kEventJobRetriedLater) - retried_before, job::kMaxRetries);
}

TEST_F(Scheduling, APermanentStartFailureDeletesTheJob) {
  StartLoop();
  fake_->FailStartsWith(BATCH_ERR_BAD_SCRIPT);
  auto job = ReadyJobIn("Work");
  Examine();
  EXPECT_TRUE(Gone(job->id()));
  EXPECT_EQ(job->retry_count(), 0u);
}

// What the end of a job's thread leads to, by the state and exit status the launch left.
TEST_F(Scheduling, TheEndOfAJobsThreadRequeuesRetriesOrDeletesIt) {
  struct Case {
    const char* what;
    scheduling_test::Ending ending;
    bool started_again, waiting, deleted;
  } cases[] = {
      {"a normal end", kNormalEnd, false, false, true},
      {"a restartable termination", kRestartableAbort, true, false, false},
      // The launch failed on the thread for want of memory and left the job queued: it must wait
      // for its retry, not start again at once (and again, and again).
      {"a transient launch failure", FailedLaunch(ERROR_NOT_ENOUGH_MEMORY), false, true, false},
      {"a permanent launch failure", FailedLaunch(ERROR_BAD_EXE_FORMAT), false, false, true},
  };
  StartLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = ReadyJobIn("Work");
    const std::string id = job->id();
    size_t before = fake_->start_count();
    Examine();
    ASSERT_EQ(fake_->start_count(), before + 1);
    ASSERT_TRUE(fake_->ReleaseWhenStarted(id, c.ending));
    // The end routine has run once the job has left the running state and the loop has settled
    // what the routine asked for.
    ASSERT_TRUE(WaitUntil([&] {
      DWORD state = job->state();
      return Gone(id) || state == JobWaiting ||
             (c.started_again && fake_->start_count() > before + 1);
    }));
    EXPECT_TRUE(WaitUntil([&] { return scheduling::RoutinesInside() == 0; }));
    Settle();
    EXPECT_EQ(fake_->start_count() > before + 1, c.started_again);
    EXPECT_EQ(!Gone(id) && job->state() == JobWaiting, c.waiting);
    EXPECT_EQ(Gone(id), c.deleted);
    if (c.waiting) EXPECT_EQ(job->retry_count(), 1u);
    if (!Gone(id)) {
      // The run started again, if there is one: its stand-in thread may still be on its way, and
      // one left unreleased would hold the queue's only place through the next case.
      if (c.started_again) {
        ASSERT_TRUE(fake_->ReleaseWhenStarted(id, kNormalEnd));
      }
      // Its end routine must be over before the next case: a job still exiting holds a place of
      // the queue's run limit too.
      ASSERT_TRUE(WaitUntil([&] {
        DWORD state = job->state();
        return Gone(id) || (state != JobRunning && state != JobExiting);
      }));
      EXPECT_TRUE(WaitUntil([&] { return scheduling::RoutinesInside() == 0; }));
      Settle();
      if (!Gone(id)) DeleteJob(id.c_str(), TRUE);
      ASSERT_TRUE(WaitUntil([&] { return Gone(id); }));
    }
  }
}

TEST_F(Scheduling, ALaunchThatIsNotThereLeavesTheJobQueuedAndEndsThePass) {
  StartLoop();
  fake_->FailStartsWith(BATCH_ERR_NOT_SUPPORTED);
  auto first = ReadyJobIn("Work");
  auto second = ReadyJobIn("Work");
  work_->SetRunLimit(5);
  Examine();
  EXPECT_EQ(fake_->starts(), std::vector<std::string>{first->id()});
  EXPECT_EQ(first->state(), static_cast<DWORD>(JobQueued));
  EXPECT_EQ(second->state(), static_cast<DWORD>(JobQueued));
}

// ---- Routing queues ---------------------------------------------------------------------------

class Routing : public scheduling_test::SchedulingFixture {
 protected:
  void SetUp() override {
    SchedulingFixture::SetUp();
    route_ = CreateQueue("Route", QueueTypeRouting);
    ASSERT_NE(route_, nullptr);
    route_->OpenQueue();
    route_->StartQueue();
  }
  void TearDown() override {
    route_.reset();
    SchedulingFixture::TearDown();
  }
  std::shared_ptr<BatchQueue> route_;
};

TEST_F(Routing, AnEmptyDestinationListStartsNothing) {
  StartLoop();
  auto job = ReadyJobIn("Route");
  Examine("Route");
  EXPECT_TRUE(fake_->routings().empty());
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
}

// An attempt that leaves no error code changes nothing about the job, which is still first:
// the examination ends its pass instead of trying it again and again.
TEST_F(Routing, AnAttemptWithoutAnErrorCodeEndsThePass) {
  ASSERT_TRUE(route_->AddShell("Far@hostB"));
  ASSERT_TRUE(route_->AddShell("Other@hostC"));
  StartLoop();
  fake_->AnswerRouting("Far@hostB", 0);
  auto job = ReadyJobIn("Route");
  auto next = ReadyJobIn("Route");
  route_->SetRunLimit(5);
  Examine("Route");
  EXPECT_EQ(fake_->routings(), std::vector<std::string>{job->id() + ">Far@hostB"});
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  EXPECT_EQ(next->state(), static_cast<DWORD>(JobQueued));
}

TEST_F(Routing, ATransientFailureGoesOnToTheNextDestinationWhichTakesTheJob) {
  for (const char* destination : {"A@hostA", "B@hostB", "C@hostC"})
    ASSERT_TRUE(route_->AddShell(destination));
  StartLoop();
  fake_->AnswerRouting("A@hostA", ERROR_NOT_ENOUGH_MEMORY);
  fake_->AnswerRouting("B@hostB", FakeExecution::kAccept);
  auto job = ReadyJobIn("Route");
  const std::string id = job->id();
  Examine("Route");
  EXPECT_EQ(fake_->routings(), (std::vector<std::string>{id + ">A@hostA", id + ">B@hostB"}));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobRouting));
  ASSERT_TRUE(fake_->ReleaseWhenStarted(id, kNormalEnd));  // handed over: exit status 0
  EXPECT_TRUE(WaitUntil([&] { return Gone(id); }));
}

TEST_F(Routing, EveryDestinationFailingForGoodDeletesTheJobAfterOneRound) {
  for (const char* destination : {"A@hostA", "B@hostB"}) ASSERT_TRUE(route_->AddShell(destination));
  StartLoop();
  fake_->AnswerRouting("A@hostA", BATCH_ERR_JOB_ACTIVE);
  fake_->AnswerRouting("B@hostB", BATCH_ERR_JOB_ACTIVE);
  size_t failed_before = EventCount(kEventRoutingFailed);
  auto job = ReadyJobIn("Route");
  Examine("Route");
  EXPECT_EQ(fake_->routings().size(), 2u);
  EXPECT_TRUE(Gone(job->id()));
  EXPECT_EQ(EventCount(kEventRoutingFailed) - failed_before, 1u);
}

// A routing thread that failed for a transient reason with destinations left in the round: the
// next destination is tried two seconds later.
TEST_F(Routing, ARoutingThreadsTransientFailureTriesTheNextDestinationSoon) {
  for (const char* destination : {"A@hostA", "B@hostB"}) ASSERT_TRUE(route_->AddShell(destination));
  StartLoop();
  fake_->AnswerRouting("A@hostA", FakeExecution::kAccept);
  auto job = ReadyJobIn("Route");
  Examine("Route");
  ASSERT_EQ(job->state(), static_cast<DWORD>(JobRouting));
  // The routing thread leaves the job waiting with a transient error, as routing does.
  ASSERT_TRUE(fake_->ReleaseWhenStarted(job->id(), {JobWaiting, ERROR_NOT_ENOUGH_MEMORY}));
  ASSERT_TRUE(WaitUntil([&] { return job->retry_time() != 0; }));
  ULONGLONG wait = job->retry_time() - sched::ToTicks(sched::Now());
  EXPECT_LE(wait, 2 * sched::kTicksPerSecond);
  EXPECT_EQ(job->routing_cursor(), static_cast<DWORD>(MAKELONG(1, 1)))
      << "index 1 (the next destination), marked: a transient failure in this round";
}

}  // namespace
