// The routing thread on one server: StartRouting's refusals, and RouteJob's result and the job's
// state after it, for an unmapped owner, a server the host table does not name, a local queue
// that does not exist and one that takes the job, each with the routing cursor clear or set.
#include "exec/routing.h"

#include <gtest/gtest.h>

#include "launch_test_support.h"
#include "qclient/protocol.h"

namespace launch_test {
namespace {

constexpr char kServiceHost[] = "svc";
const std::string kServiceOwner = std::string(kServiceHost) + "\\anyone";
constexpr DWORD kMovedToLocalQueue = 0x11000004;

class Routing : public LaunchFixture {
 protected:
  void SetUp() override {
    LaunchFixture::SetUp();
    if (HasFatalFailure()) return;
    MapHostToService(kServiceHost);
    other_ = CreateQueue("Other", QueueTypeBatch);
    ASSERT_NE(other_, nullptr);
    other_->OpenQueue();
  }

  // Routes the job towards `destination` and waits for the thread; its result.
  DWORD RouteToEnd(BatchJob* job, const char* destination) {
    HANDLE thread = exec::StartRouting(job, destination);
    EXPECT_NE(thread, nullptr) << "StartRouting: " << GetLastError();
    if (!thread) return 0xFFFFFFFF;
    EXPECT_EQ(WaitForSingleObject(thread, kRunBoundMs), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeThread(thread, &code);
    return code;
  }

  std::shared_ptr<BatchQueue> other_;
};

TEST_F(Routing, StartRoutingRefusesNoDestinationAndAJobThatIsNotQueued) {
  auto job = ScriptJob(kServiceOwner, "true\n");
  ASSERT_NE(job, nullptr);
  for (const char* destination : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(exec::StartRouting(job.get(), destination), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  ASSERT_TRUE(job->HoldJob(job::kUserHold));
  EXPECT_EQ(exec::StartRouting(job.get(), "Other"), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_JOB_ACTIVE);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobHeld));
  EXPECT_EQ(job->queue(), "Work");
}

TEST_F(Routing, TheResultBecomesTheExitStatusAndDecidesTheState) {
  struct Case {
    const char* what;
    const char* owner;
    const char* destination;
    DWORD cursor;
    DWORD result;
    DWORD state;
    const char* queue;
  } cases[] = {
      {"unmapped owner", "nohost\\someone", "Other", 0, BATCH_ERR_BAD_USER, JobExiting, "Work"},
      {"unmapped owner, destinations left", "nohost\\someone", "Other", 1, BATCH_ERR_BAD_USER,
       JobWaiting, "Work"},
      {"server the host table does not name", kServiceOwner.c_str(), "Work@FARHOST", 0,
       ERROR_BAD_NETPATH, JobExiting, "Work"},
      {"no such local queue", kServiceOwner.c_str(), "Nowhere", 0, BATCH_ERR_NO_SUCH_QUEUE,
       JobWaiting, "Work"},
      {"a local queue", kServiceOwner.c_str(), "Other", 0, kMovedToLocalQueue, JobQueued, "Other"},
      {"the job's own queue", kServiceOwner.c_str(), "work", 0, BATCH_ERR_INVALID_ARGUMENT,
       JobExiting, "Work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto job = ScriptJob(c.owner, "true\n");
    ASSERT_NE(job, nullptr);
    job->set_routing_cursor(c.cursor);
    EXPECT_EQ(RouteToEnd(job.get(), c.destination), c.result);
    EXPECT_EQ(job->exit_status(), c.result);
    EXPECT_EQ(job->state(), c.state);
    EXPECT_EQ(job->queue(), c.queue);
    const bool local = std::string(c.destination).find('@') == std::string::npos;
    const bool moves = local && c.owner == kServiceOwner && c.result != BATCH_ERR_INVALID_ARGUMENT;
    EXPECT_EQ(HasEvent(kEventJobMovedLocally, job->id()), moves);
    EXPECT_TRUE(HasEvent(kEventRoutingStarted, job->id()));
  }
}

}  // namespace
}  // namespace launch_test
