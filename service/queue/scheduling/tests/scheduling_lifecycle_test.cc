// Scheduling around its locks, the idle service and shutdown: an occurrence created under the
// queue's list lock while other threads find, create and delete jobs and queues (the thread
// sanitizer's lock-order checks watch the same run); a main loop that sleeps without waking while
// no timer is due, with and without 10,000 jobs waiting for their start times; and a shutdown that
// waits for job and routing threads (with a bound) and for the routines still running.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scheduling_test_support.h"

namespace {

using scheduling_test::FakeExecution;
using scheduling_test::kNormalEnd;
using scheduling_test::WaitUntil;

class Lifecycle : public scheduling_test::SchedulingFixture {};

// StartNextJob holds the list lock of Work while the occurrence is created (the queue-set lock to
// find the queue, the job-table lock to reserve and enter the id, the list lock again to enter
// it); meanwhile another thread takes the same locks its own ways: creating and deleting jobs,
// finding them, and trying to delete the queue (which retires it under its list lock alone). Any
// two of these taking two locks in opposite orders is what the thread sanitizer's lock-order
// checks report (scripts/test runs this program under it); in any build a deadlock would hang here.
TEST_F(Lifecycle, AnOccurrenceMadeUnderTheListLockMeetsTheOtherLockTakersWithoutDeadlock) {
  StartLoop();
  fake_->MakeOccurrences();
  work_->SetRunLimit(60);
  auto recurring = ReadyJobIn("Work");
  ASSERT_TRUE(recurring->SetFlags(sched::kRecurDaily));
  ASSERT_TRUE(recurring->SetRecurrence(1));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      auto job = CreateJob(0, "Work", nullptr, FALSE);
      if (job) {
        FindJob(job->id().c_str());
        job->HoldJob(job::kUserHold);
        DeleteJob(job->id().c_str());
      }
      EXPECT_FALSE(DeleteQueue("Work"));  // open, started and not empty
      QueueSnapshot();
    }
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    size_t before = fake_->start_count();
    ASSERT_TRUE(recurring->SetStartTime(0));  // due again
    Examine();
    // The recurring job went to StartOccurrence, and the occurrence it made was started.
    ASSERT_EQ(fake_->start_count(), before + 2);
    EXPECT_EQ(fake_->starts()[before], recurring->id());
    EXPECT_NE(fake_->starts()[before + 1].find('_'), std::string::npos);
    EXPECT_EQ(recurring->state(), static_cast<DWORD>(JobRecurring));
  }
  stop = true;
  other.join();
}

// The loop's wake-ups are counted; once it waits for a timer a day ahead (or for nothing), it does
// not wake again by itself, however many timers are on the list behind the first.
TEST_F(Lifecycle, TheLoopSleepsWithoutWakingWhileNoTimerIsDue) {
  struct Case {
    const char* what;
    DWORD jobs;
  } cases[] = {{"no job", 0}, {"10,000 jobs waiting for their start times", 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.jobs) {
      // One job waiting a day, stored as the service stores it; the others are copies of its
      // key; then the queues and jobs load again as at a start-up, with the jobs' timers.
      auto model = ReadyJobIn("Work");
      FILETIME tomorrow = sched::Now();
      sched::AddSecondsToFileTime(&tomorrow, 86400);
      ASSERT_TRUE(model->SetStartTime(sched::ToTicks(tomorrow)));
      HKEY model_key = nullptr;
      ASSERT_EQ(RegOpenKeyExA(server_.jobs_key, model->id().c_str(), 0, KEY_READ, &model_key),
                ERROR_SUCCESS);
      for (DWORD i = 1; i < c.jobs; ++i) CopyKey(model_key, std::to_string(i) + ".copy");
      RegCloseKey(model_key);
      model.reset();
      work_.reset();
      FreeQueues();
      FreeJobs();
      ASSERT_TRUE(LoadQueues());
      ASSERT_TRUE(LoadJobs());
      work_ = FindQueue("Work");
      ASSERT_EQ(JobSnapshot().size(), c.jobs);
      ASSERT_EQ(server_.scheduler.timers().Count(), c.jobs) << "each waiting job has its timer";
    }
    StartLoop();
    ASSERT_TRUE(WaitUntil([&] {
      DWORD wait = server_.scheduler.current_wait();
      return c.jobs ? wait != sched::Scheduler::kNotWaiting && wait > 23 * 3600 * 1000u
                    : wait == INFINITE;
    })) << "waits "
        << server_.scheduler.current_wait() << " ms";
    ULONGLONG wakeups = server_.scheduler.wakeups();
    DWORD wait = server_.scheduler.current_wait();
    Sleep(500);  // time in which an idle loop must not wake (nothing is asked of it)
    EXPECT_EQ(server_.scheduler.wakeups(), wakeups);
    EXPECT_EQ(server_.scheduler.current_wait(), wait);
    StopLoop();
  }
}

class Shutdown : public scheduling_test::SchedulingFixture {
 protected:
  void SetUp() override {
    SchedulingFixture::SetUp();
    route_ = CreateQueue("Route", QueueTypeRouting);
    ASSERT_NE(route_, nullptr);
    route_->OpenQueue();
    route_->StartQueue();
    ASSERT_TRUE(route_->AddShell("Far@hostB"));
  }
  void TearDown() override {
    route_.reset();
    SchedulingFixture::TearDown();
  }

  // A job of Route whose routing thread runs until released.
  std::shared_ptr<BatchJob> RoutingJob() {
    fake_->AnswerRouting("Far@hostB", FakeExecution::kAccept);
    auto job = ReadyJobIn("Route");
    Examine("Route");
    EXPECT_EQ(job->state(), static_cast<DWORD>(JobRouting));
    return job;
  }

  std::shared_ptr<BatchQueue> route_;
};

// No termination ends a routing thread: shutdown waits for it, and it ends within the bound.
TEST_F(Shutdown, WaitsForARoutingThreadThatEndsWithinTheBound) {
  StartLoop();
  auto job = RoutingJob();
  std::weak_ptr<BatchJob> watched = job;
  StopLoop();
  std::thread late([&] {
    Sleep(200);
    fake_->ReleaseWhenStarted(job->id(), kNormalEnd);
  });
  scheduling::StopScheduling(60000);
  EXPECT_EQ(WaitForSingleObject(fake_->ThreadOf(job->id()), 0), WAIT_OBJECT_0)
      << "the routing thread has ended";
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobExiting));
  late.join();
  job.reset();
  FreeJobs();
  EXPECT_EQ(watched.use_count(), 1) << "only the stand-in holds it: nothing was kept";
  scheduling::StartScheduling();
}

// A routing thread still running after the bound never meets a freed job: its job is kept.
TEST_F(Shutdown, KeepsTheJobOfAThreadThatOutlivesTheBound) {
  StartLoop();
  auto job = RoutingJob();
  std::weak_ptr<BatchJob> watched = job;
  std::string id = job->id();
  job.reset();
  StopLoop();
  scheduling::StopScheduling(0);
  FreeJobs();
  ASSERT_EQ(watched.use_count(), 2) << "the stand-in's share and the one shutdown keeps";
  fake_->ReleaseWhenStarted(id, kNormalEnd);
  fake_->JoinAll();
  scheduling::StartScheduling();
}

// Closing the gate waits for a routine inside it; afterwards routines do nothing.
TEST_F(Shutdown, WaitsForTheRoutinesInsideAndLetsNoneInAfterwards) {
  auto job = ReadyJobIn("Work");
  ASSERT_TRUE(job->SetJobState(JobExiting));
  const std::string id = job->id();
  // The routine is inside the gate, held up at the job table.
  EnterCriticalSection(&server_.job_table_lock);
  std::thread routine([&] { scheduling::BatchJobEnded(sched::MakeTextContext(id.c_str())); });
  ASSERT_TRUE(WaitUntil([] { return scheduling::RoutinesInside() == 1; }));
  std::atomic<bool> closed{false};
  std::thread stop([&] {
    scheduling::StopScheduling(0);
    closed = true;
  });
  Sleep(200);  // time in which the close must not get through
  EXPECT_FALSE(closed.load());
  LeaveCriticalSection(&server_.job_table_lock);
  stop.join();
  routine.join();
  EXPECT_TRUE(Gone(id)) << "the routine that was inside finished its work";

  auto later = ReadyJobIn("Work");
  ASSERT_TRUE(later->SetJobState(JobExiting));
  EXPECT_EQ(scheduling::BatchJobEnded(sched::MakeTextContext(later->id().c_str())), 0u);
  EXPECT_EQ(scheduling::JobTimerRoutine(sched::MakeTextContext(later->id().c_str())), 0u);
  EXPECT_FALSE(Gone(later->id())) << "after the close a routine leaves the job alone";
  scheduling::StartScheduling();
  scheduling::BatchJobEnded(sched::MakeTextContext(later->id().c_str()));
  EXPECT_TRUE(Gone(later->id()));
}

}  // namespace
