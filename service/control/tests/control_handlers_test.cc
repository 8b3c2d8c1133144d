// The job control handlers in-process, on a server with its locks, keys, descriptor, an empty job
// table and the open, started batch queue "Work". Requests that need a right come over a real
// pipe whose client is this process (the superuser, an operator); a request without a client
// pipe passes no test. What ordinary accounts may do is tested end to end against the service.
#include "control/control_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "handler_fixture.h"
#include "job/move_job.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/token.h"
#include "qclient/job_records.h"
#include "qclient/job_wire.h"
#include "qclient/protocol.h"
#include "request/dispatch.h"
#include "security/access_control.h"

namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\ControlHandlerTest";

using handler_test::Body;
using handler_test::Numbers;

class ControlHandlers : public handler_test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    control::RegisterControlHandlers();
  }

  HANDLE OperatorPipe() { return SuperuserPipe(kPipeName); }

  // Gives a job of "Work" a priority and its place by it, as a submission enters it.
  void Place(const std::shared_ptr<BatchJob>& job, LONG priority) {
    ASSERT_TRUE(job->SetPriority(priority));
    work_->LockLists();
    work_->MoveJobBetweenLists(job->id().c_str(), job->state(), job->state(), priority);
    work_->UnlockLists();
  }

  // The ids of a list of "Work" in list order.
  std::vector<std::string> Ids(const std::shared_ptr<BatchQueue>& queue, DWORD list) {
    return queue->QueueJobIds(list);
  }
};

#define NEEDS_OPERATOR_PIPE(pipe)                                           \
  if (!(pipe)) {                                                            \
    GTEST_SKIP() << "the pipe's client must be the superuser, an operator"; \
  }

TEST_F(ControlHandlers, SectionsAreCheckedBeforeTheJobIsLookedUp) {
  const DWORD codes[] = {REQUEST_DELETE_JOB,  REQUEST_ABORT_JOB, REQUEST_ENUM_JOBS,
                         REQUEST_GET_JOB,     REQUEST_SET_JOB,   REQUEST_HOLD_JOB,
                         REQUEST_RELEASE_JOB, REQUEST_MOVE_JOB,  REQUEST_JOB_REASON};
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Run(code, Body(), nullptr), BATCH_ERR_BAD_REQUEST);
  }
  EXPECT_EQ(Run(REQUEST_DELETE_JOB, Body().S("1.X").S(""), nullptr), BATCH_ERR_BAD_REQUEST);
  EXPECT_EQ(Run(REQUEST_ABORT_JOB, Body().N(0).S("1.X").S("").S(""), nullptr),
            BATCH_ERR_BAD_REQUEST);
  // Level 2 of a change needs four numbers, checked once the level is known.
  EXPECT_EQ(Run(REQUEST_SET_JOB, Body().N(2).N(5).N(32).S("1.X").S("n").S(""), nullptr),
            BATCH_ERR_BAD_REQUEST);
  EXPECT_EQ(Run(REQUEST_SET_JOB, Body().N(3).N(5).S("1.X").S("n").S(""), nullptr),
            ERROR_INVALID_LEVEL);
  EXPECT_EQ(Run(REQUEST_DELETE_JOB, Body().S("1.X").S("").S(""), nullptr), BATCH_ERR_NO_SUCH_JOB);
  // Without a client, neither test passes.
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(Run(REQUEST_DELETE_JOB, Body().S(job->id()).S("").S(job->owner()), nullptr),
            BATCH_ERR_NOT_OWNER);
  EXPECT_NE(FindJob(job->id().c_str()), nullptr);
}

TEST_F(ControlHandlers, DeletingAndMovingRefuseEveryActiveState) {
  HANDLE pipe = OperatorPipe();
  NEEDS_OPERATOR_PIPE(pipe);
  ASSERT_NE(CreateQueue("Other", QueueTypeBatch), nullptr);
  FindQueue("Other")->OpenQueue();
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  const std::string id = job->id();
  // Running (2), exiting (5) and routing (6): a job that has just ended is exiting while its
  // thread completes it, and must not be deleted under it.
  for (DWORD state : {JobRunning, JobExiting, JobRouting}) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(job->SetJobState(state));
    EXPECT_EQ(Run(REQUEST_DELETE_JOB, Body().S(id).S("").S(""), pipe), BATCH_ERR_JOB_ACTIVE);
    EXPECT_EQ(Run(REQUEST_MOVE_JOB, Body().S(id).S("Other").S(""), pipe), BATCH_ERR_JOB_ACTIVE);
    EXPECT_EQ(FindJob(id.c_str()), job);
    EXPECT_EQ(job->queue(), "Work");
    EXPECT_EQ(Ids(work_, state), std::vector<std::string>{id});
  }
  ASSERT_TRUE(job->SetJobState(JobQueued));
  EXPECT_EQ(Run(REQUEST_DELETE_JOB, Body().S(id).S("").S(""), pipe), 0u);
  EXPECT_EQ(FindJob(id.c_str()), nullptr);
}

TEST_F(ControlHandlers, AbortingAJobThatIsNotRunningIsRefused) {
  HANDLE pipe = OperatorPipe();
  NEEDS_OPERATOR_PIPE(pipe);
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(Run(REQUEST_ABORT_JOB, Body().N(1).N(9).S(job->id()).S("").S(""), pipe),
            BATCH_ERR_JOB_NOT_RUNNING);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
}

TEST_F(ControlHandlers, AMoveTheTargetRefusesPutsTheJobBack) {
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  auto other = CreateQueue("Other", QueueTypeBatch);
  ASSERT_NE(other, nullptr);
  other->OpenQueue();
  // The target already holds an entry of that id, so it refuses the job.
  BatchJob stranger;
  ASSERT_TRUE(other->AddJobToQueue(&stranger, job->id().c_str(), JobQueued, 0));
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  DWORD status = job::MoveJob(job, "Other", nullptr);
  RevertToSelf();
  EXPECT_EQ(status, BATCH_ERR_ALREADY_EXISTS);
  EXPECT_EQ(job->queue(), "Work");
  EXPECT_EQ(Ids(work_, queue::kAllJobsList), std::vector<std::string>{job->id()});
  EXPECT_EQ(Ids(work_, JobQueued), std::vector<std::string>{job->id()});
  // Still deletable: it is in its queue's lists.
  other->RemoveJobFromQueue(job->id().c_str(), TRUE);
  EXPECT_TRUE(DeleteJob(job->id().c_str()));
}

TEST_F(ControlHandlers, ARoutedJobTakesTheTargetsPriorityBeforeItIsEntered) {
  work_->SetDefaultPriority(5);
  auto first = ReadyJob();
  ASSERT_NE(first, nullptr);
  Place(first, 5);
  auto route = CreateQueue("Route", QueueTypeRouting);
  ASSERT_NE(route, nullptr);
  route->OpenQueue();
  auto routed = CreateJob(0, "Route", nullptr, FALSE);
  ASSERT_NE(routed, nullptr);
  ASSERT_TRUE(routed->SetScriptName("r.cmd"));
  ASSERT_TRUE(job_test::WriteTextFile(routed->script(), "echo\r\n"));
  ASSERT_TRUE(routed->AddScriptSize(routed->script().c_str()));
  ASSERT_EQ(routed->priority(), job::kQueueDefaultPriority);
  ASSERT_TRUE(routed->BeginActiveState(JobRouting));

  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  DWORD status = job::MoveJob(routed, "Work", nullptr);
  RevertToSelf();
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(routed->queue(), "Work");
  EXPECT_EQ(routed->priority(), 5);
  EXPECT_EQ(routed->state(), static_cast<DWORD>(JobQueued));
  // Behind the job that was queued before it at the same priority, not ahead of it at 2000.
  EXPECT_EQ(Ids(work_, JobQueued), (std::vector<std::string>{first->id(), routed->id()}));
  EXPECT_TRUE(Ids(route, queue::kAllJobsList).empty());
}

TEST_F(ControlHandlers, MovingChecksTheTargetsAdmissionAndRight) {
  HANDLE pipe = OperatorPipe();
  NEEDS_OPERATOR_PIPE(pipe);
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  auto closed = CreateQueue("Closed", QueueTypeBatch);
  ASSERT_NE(closed, nullptr);  // new queues are closed
  EXPECT_EQ(Run(REQUEST_MOVE_JOB, Body().S(job->id()).S("Closed").S(""), pipe),
            BATCH_ERR_QUEUE_CLOSED);
  EXPECT_EQ(Run(REQUEST_MOVE_JOB, Body().S(job->id()).S("Nowhere").S(""), pipe),
            BATCH_ERR_NO_SUCH_QUEUE);
  closed->OpenQueue();
  closed->SetDefaultPriority(-3);
  ASSERT_TRUE(job->SetPriority(job::kQueueDefaultPriority));
  EXPECT_EQ(Run(REQUEST_MOVE_JOB, Body().S(job->id()).S("Closed").S(""), pipe), 0u);
  EXPECT_EQ(job->queue(), "Closed");
  EXPECT_EQ(job->priority(), -3);
  EXPECT_EQ(Ids(closed, JobQueued), std::vector<std::string>{job->id()});
  EXPECT_TRUE(Ids(work_, queue::kAllJobsList).empty());
}

TEST_F(ControlHandlers, ListingAQueueAtLevelTwoEndsWithTheRecurrenceValues) {
  auto a = ReadyJob();
  auto b = ReadyJob();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetRecurrence(7));
  ASSERT_TRUE(b->SetRecurrence(9));
  ASSERT_TRUE(b->SetEnvironment(1, std::vector<const char*>{"SECRET=1"}.data()));
  HANDLE pipe = OperatorPipe();
  Body reply;
  ASSERT_EQ(Run(REQUEST_ENUM_JOBS, Body().N(2).N(0xFFFF).S("Work"), pipe, reply.out()), 0u);
  std::vector<DWORD> numbers = Numbers(reply.get());
  ASSERT_GE(numbers.size(), 3u);
  EXPECT_EQ(numbers.front(), 2u);
  // Newest first: b, then a.
  EXPECT_EQ(numbers[numbers.size() - 2], 9u);
  EXPECT_EQ(numbers.back(), 7u);
  std::vector<BatchJobInfo> jobs;
  ASSERT_EQ(DecodeJobList(reply.get(), 2, &jobs), 0u);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(*jobs[0].id, b->id());
  // An operator sees every environment; without a client, nobody's.
  if (pipe) EXPECT_EQ(jobs[0].environment, std::vector<std::string>{"SECRET=1"});
  Body hidden;
  ASSERT_EQ(Run(REQUEST_GET_JOB, Body().N(2).N(0xFFFF).S(b->id()), nullptr, hidden.out()), 0u);
  BatchJobInfo seen;
  ASSERT_EQ(DecodeJob(hidden.get(), 2, &seen), 0u);
  EXPECT_TRUE(seen.environment.empty());
  EXPECT_EQ(seen.recurrence, 9u);
}

TEST_F(ControlHandlers, APriorityOf2000TakesTheQueuesDefaultAndItsPlace) {
  HANDLE pipe = OperatorPipe();
  NEEDS_OPERATOR_PIPE(pipe);
  work_->SetDefaultPriority(100);
  auto a = ReadyJob();
  auto b = ReadyJob();
  ASSERT_TRUE(a && b);
  Place(a, 50);
  Place(b, 50);
  ASSERT_EQ(Ids(work_, JobQueued), (std::vector<std::string>{a->id(), b->id()}));
  EXPECT_EQ(Run(REQUEST_SET_JOB, Body().N(1).N(2000).S(b->id()).S("renamed").S(""), pipe), 0u);
  EXPECT_EQ(b->priority(), 100);
  EXPECT_EQ(b->job_name(), "renamed");
  EXPECT_EQ(Ids(work_, JobQueued), (std::vector<std::string>{b->id(), a->id()}));
  // A running job keeps its values and the request still succeeds.
  ASSERT_TRUE(a->SetJobState(JobRunning));
  EXPECT_EQ(Run(REQUEST_SET_JOB, Body().N(1).N(7).S(a->id()).S("x").S(""), pipe), 0u);
  EXPECT_EQ(a->priority(), 50);
  EXPECT_EQ(a->job_name(), "");
}

TEST_F(ControlHandlers, HoldsAndReleasesByAnOperatorWhoIsNotTheOwner) {
  HANDLE pipe = OperatorPipe();
  NEEDS_OPERATOR_PIPE(pipe);
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->SetOwner("ELSEWHERE\\someone"));
  const std::string id = job->id();
  EXPECT_EQ(Run(REQUEST_HOLD_JOB, Body().N(1).S(id).S(""), pipe), BATCH_ERR_NOT_JOB_OWNER);
  EXPECT_EQ(Run(REQUEST_HOLD_JOB, Body().N(2).S(id).S(""), pipe), 0u);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobHeld));
  Body reason;
  ASSERT_EQ(Run(REQUEST_JOB_REASON, Body().S(id), nullptr, reason.out()), 0u);
  BatchJobReason why;
  ASSERT_EQ(DecodeJobReason(reason.get(), &why), 0u);
  EXPECT_EQ(why.text, "held by operator");
  EXPECT_EQ(Run(REQUEST_HOLD_JOB, Body().N(4).S(id).S(""), pipe), BATCH_ERR_BAD_HOLD);
  // An operator lifts either hold.
  EXPECT_EQ(Run(REQUEST_RELEASE_JOB, Body().N(3).S(id).S(""), pipe), 0u);
  EXPECT_EQ(job->holds(), 0u);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  ASSERT_EQ(Run(REQUEST_JOB_REASON, Body().S(id), nullptr, reason.out()), 0u);
}

TEST_F(ControlHandlers, TheReasonOfAQueuedJobFollowsItsQueue) {
  auto a = ReadyJob();
  auto b = ReadyJob();
  ASSERT_TRUE(a && b);
  auto why = [&](const std::string& id) {
    Body reply;
    EXPECT_EQ(Run(REQUEST_JOB_REASON, Body().S(id), nullptr, reply.out()), 0u);
    BatchJobReason reason;
    EXPECT_EQ(DecodeJobReason(reply.get(), &reason), 0u);
    return reason.text;
  };
  EXPECT_EQ(why(a->id()), "next to start");
  EXPECT_EQ(why(b->id()), "1 job ahead in the queue");
  work_->StopQueue();
  EXPECT_EQ(why(b->id()), "queue stopped");
  work_->StartQueue();
  ASSERT_TRUE(a->SetJobState(JobRunning));
  EXPECT_EQ(why(b->id()), "run limit 1 reached");
  EXPECT_EQ(why(a->id()), "running");
  EXPECT_EQ(Run(REQUEST_JOB_REASON, Body().S("9.NOWHERE"), nullptr), BATCH_ERR_NO_SUCH_JOB);
}

// Moves in both directions at once, while the moved jobs' holds change: no move waits for another,
// and each job ends in the lists of the queue it names, in the list of its state.
TEST_F(ControlHandlers, MovesInBothDirectionsAndStateChangesKeepEveryJobInItsQueue) {
  auto other = CreateQueue("Other", QueueTypeBatch);
  ASSERT_NE(other, nullptr);
  other->OpenQueue();
  auto a = ReadyJob();
  auto b = ReadyJob();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  ASSERT_EQ(job::MoveJob(b, "Other", nullptr), 0u);
  RevertToSelf();
  constexpr int kRounds = 200;
  auto mover = [&](std::shared_ptr<BatchJob> job, const char* first, const char* second) {
    ImpersonateSelf(SecurityImpersonation);
    for (int i = 0; i < kRounds; ++i) job::MoveJob(job, i % 2 ? second : first, nullptr);
    RevertToSelf();
  };
  auto holder = [&](std::shared_ptr<BatchJob> job) {
    for (int i = 0; i < kRounds; ++i) {
      job->HoldJob(job::kOperatorHold);
      job->ReleaseJob(job::kOperatorHold);
    }
  };
  // While the list lock of the queue a job names is held, the job is in that queue's list of its
  // state: every state step and every move holds it.
  std::atomic<bool> done{false};
  std::atomic<int> strays{0};
  auto checker = [&] {
    while (!done.load()) {
      for (const auto& job : {a, b}) {
        auto named = FindQueue(job->queue().c_str());
        if (!named) continue;
        named->LockLists();
        if (FindQueue(job->queue().c_str()) == named &&
            named->FindQueueJob(job->id().c_str(), job->state()) != job.get())
          ++strays;
        named->UnlockLists();
      }
    }
  };
  std::thread t1(mover, a, "Other", "Work"), t2(mover, b, "Work", "Other"), t3(holder, a),
      t4(holder, b), t5(checker);
  t1.join(), t2.join(), t3.join(), t4.join();
  done.store(true);
  t5.join();
  EXPECT_EQ(strays.load(), 0);
  for (const auto& job : {a, b}) {
    SCOPED_TRACE(job->id());
    auto named = FindQueue(job->queue().c_str());
    ASSERT_NE(named, nullptr);
    auto elsewhere = named == work_ ? other : work_;
    EXPECT_EQ(named->FindQueueJob(job->id().c_str(), job->state()), job.get());
    EXPECT_EQ(elsewhere->FindQueueJob(job->id().c_str(), queue::kAllJobsList), nullptr);
  }
  EXPECT_EQ(work_->QueueJobCount(queue::kAllJobsList) + other->QueueJobCount(queue::kAllJobsList),
            2u);
}

}  // namespace
