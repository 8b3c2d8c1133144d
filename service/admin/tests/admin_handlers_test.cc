// The administration handlers in-process, on a server with its locks, keys, descriptor, an empty
// job table and the open, started batch queue "Work": the order of the section check, the right
// check and the look-up; the sized replies; the sweeps of a queue's jobs; creation and change.
// Requests that need a right come over a real pipe whose client is this process (the superuser,
// an administrator); requests without a client pipe are refused every right.
#include "admin/admin_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "handler_fixture.h"
#include "job/job_hooks.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "request/dispatch.h"
#include "security/access_control.h"

namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\AdminHandlerTest";

using handler_test::Body;
using handler_test::Numbers;

class AdminHandlers : public handler_test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    // The listing test expects this same value back in the server's record.
    server_.debug_.store(kDebugAll);
    admin::RegisterAdminHandlers();
  }

  HANDLE AdministratorPipe() { return SuperuserPipe(kPipeName); }

  // Counts over all events that can be read, so a test takes the count before a request and
  // compares the difference.
  static size_t CountEvents(DWORD id) {
    auto events = platform_test::ReadEvents();
    return std::count_if(events.begin(), events.end(),
                         [id](const platform_test::EventRecord& e) { return e.id == id; });
  }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// end the test itself.
#define NEEDS_ADMINISTRATOR_PIPE(pipe)                                           \
  if (!(pipe)) {                                                                 \
    GTEST_SKIP() << "the pipe's client must be the superuser, an administrator"; \
  }

TEST_F(AdminHandlers, TooFewEntriesAreRefusedBeforeTheRightAndTheLookUp) {
  HANDLE pipe = AdministratorPipe();
  NEEDS_ADMINISTRATOR_PIPE(pipe);
  // Relies on the request codes from creation to the server change being consecutive; an empty
  // body is too short for each of them.
  for (DWORD code = REQUEST_CREATE_QUEUE; code <= REQUEST_SET_SERVER; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Run(code, Body(), pipe), BATCH_ERR_BAD_REQUEST);
  }
  // One short of each figure.
  EXPECT_EQ(
      Run(REQUEST_CREATE_QUEUE, Body().N(1).N(2).N(3).N(4).N(5).N(6).N(7).S("a").S("").S(""), pipe),
      BATCH_ERR_BAD_REQUEST);
  EXPECT_EQ(Run(REQUEST_ABORT_QUEUE_JOBS, Body().S("Work"), pipe), BATCH_ERR_BAD_REQUEST);
  // The level is there but the reply size is missing; a complete request carries both numbers
  // before the name.
  EXPECT_EQ(Run(REQUEST_GET_QUEUE, Body().N(1).S("Work"), pipe), BATCH_ERR_BAD_REQUEST);
  // Level 2 of a change needs 8 numbers, 3 strings and a blob, checked once the level is known.
  Body seven;
  // The level and six zeros make seven numbers. Strings and blob are complete, so the missing
  // eighth number is the one thing to refuse.
  seven.N(2);
  for (int i = 0; i < 6; ++i) seven.N(0);
  seven.S("Work").S("d").S("").B({1});
  EXPECT_EQ(Run(REQUEST_SET_QUEUE, seven, pipe), BATCH_ERR_BAD_REQUEST);
  // The body asked for priority 0, so the default still standing shows that nothing was applied
  // before the refusal.
  EXPECT_EQ(work_->priority(), queue::kDefaultQueuePriority);
}

TEST_F(AdminHandlers, WithoutTheRightNothingChangesAndTheRefusalComesBeforeTheLookUp) {
  // A value set by hand, so that the check at the end would notice a change or a reset.
  work_->SetPriority(5);
  struct Case {
    DWORD code;
    DWORD refusal;
  };
  // Deleting a queue takes an administrator; the other five are refused for want of an operator.
  const Case cases[] = {
      {REQUEST_DELETE_QUEUE, BATCH_ERR_NOT_ADMINISTRATOR},
      {REQUEST_CLOSE_QUEUE, BATCH_ERR_NOT_OPERATOR},
      {REQUEST_OPEN_QUEUE, BATCH_ERR_NOT_OPERATOR},
      {REQUEST_START_QUEUE, BATCH_ERR_NOT_OPERATOR},
      {REQUEST_STOP_QUEUE, BATCH_ERR_NOT_OPERATOR},
      {REQUEST_PURGE_QUEUE, BATCH_ERR_NOT_OPERATOR},
  };
  // Gives the purge and the deletion a job they could remove; the last line looks for it again.
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  for (const Case& c : cases) {
    // An existing and an unknown queue must give the same refusal. If the look-up ran first,
    // "Nowhere" would give BATCH_ERR_NO_SUCH_QUEUE.
    for (const char* name : {"Work", "Nowhere"}) {
      SCOPED_TRACE(std::to_string(c.code) + " " + name);
      EXPECT_EQ(Run(c.code, Body().S(name), nullptr), c.refusal);
    }
  }
  EXPECT_EQ(Run(REQUEST_ABORT_QUEUE_JOBS, Body().N(0).S("Work"), nullptr), BATCH_ERR_NOT_OPERATOR);
  EXPECT_EQ(Run(REQUEST_SHUTDOWN, Body().N(0), nullptr), BATCH_ERR_NOT_OPERATOR);
  // Level 3 does not exist and neither does the queue, yet the missing right is what gets
  // reported, so it is tested before both.
  EXPECT_EQ(Run(REQUEST_SET_QUEUE, Body().N(3).N(1).S("Nowhere").S("d"), nullptr),
            BATCH_ERR_NOT_ADMINISTRATOR);
  EXPECT_EQ(Run(REQUEST_SET_SERVER, Body().N(0).S("").S("").B({1}), nullptr),
            BATCH_ERR_NOT_ADMINISTRATOR);
  // A complete creation body with eight numbers, three strings and a blob, so the section check
  // passes and the right decides.
  EXPECT_EQ(Run(REQUEST_CREATE_QUEUE,
                Body().N(1).N(10).N(31).N(32).N(1).N(1000000).N(0).N(0).S("New").S("").S("").B({1}),
                nullptr),
            BATCH_ERR_NOT_ADMINISTRATOR);
  EXPECT_EQ(FindQueue("New"), nullptr);
  EXPECT_EQ(work_->state(), 0x0202u);
  EXPECT_EQ(work_->priority(), 5u);
  EXPECT_NE(FindJob(job->id().c_str()), nullptr);
}

TEST_F(AdminHandlers, ListingsAndTheServerRecordAreSizedAndLevelsChecked) {
  MessageBody reply;
  InitBody(&reply);
  ASSERT_NE(CreateQueue("Q", QueueTypeBatch), nullptr);
  // Newest first: Q, then Work; level 1 needs 28 and each string with its NUL.
  EXPECT_EQ(Run(REQUEST_ENUM_QUEUES, Body().N(1).N(0), nullptr, &reply), 0u);
  // Q takes 28 + 2 + 1 = 31 bytes and Work 28 + 5 + 1 = 34, the 1 being an empty string's NUL. A
  // reply that is too small still returns 0 and carries the needed size, here 65.
  EXPECT_EQ(Numbers(reply), (std::vector<DWORD>{kReplyTooSmall, 31 + 34}));
  FreeBody(&reply);
  // Exactly the size just reported must be enough.
  EXPECT_EQ(Run(REQUEST_ENUM_QUEUES, Body().N(1).N(65), nullptr, &reply), 0u);
  // The entry count comes first, then four numbers for each queue; 0x0303 and 0x0202 are the two
  // states.
  EXPECT_EQ(Numbers(reply), (std::vector<DWORD>{2, 1, 0x0303, 10, 0, 1, 0x0202, 10, 0}));
  ASSERT_EQ(reply.stringCount, 4u);
  EXPECT_STREQ(reply.strings[0], "Q");
  EXPECT_STREQ(reply.strings[2], "Work");
  FreeBody(&reply);

  EXPECT_EQ(Run(REQUEST_ENUM_QUEUES, Body().N(3).N(4096), nullptr), ERROR_INVALID_LEVEL);
  // The level is checked before the look-up: the same unknown queue gives a level error here and a
  // missing queue on the next request, whose level is valid.
  EXPECT_EQ(Run(REQUEST_GET_QUEUE, Body().N(0).N(4096).S("Nowhere"), nullptr), ERROR_INVALID_LEVEL);
  EXPECT_EQ(Run(REQUEST_GET_QUEUE, Body().N(2).N(4096).S("Nowhere"), nullptr),
            BATCH_ERR_NO_SUCH_QUEUE);

  // Level 2 of one queue: the descriptor travels whole, and the size counts it.
  EXPECT_EQ(Run(REQUEST_GET_QUEUE, Body().N(2).N(4096).S("work"), nullptr, &reply), 0u);
  ASSERT_EQ(reply.numberCount, 11u);
  EXPECT_EQ(reply.numbers[0], 1u);
  EXPECT_EQ(reply.numbers[10], 0u);  // no shell entries
  ASSERT_EQ(reply.blobCount, 3u);
  // The descriptor's length is taken from the full reply, since the expected size further down has
  // to include it.
  const DWORD descriptor = reply.blobs[0].length;
  EXPECT_GT(descriptor, 0u);
  FreeBody(&reply);
  EXPECT_EQ(Run(REQUEST_GET_QUEUE, Body().N(2).N(0).S("work"), nullptr, &reply), 0u);
  // The 5 is "Work" with its NUL. Asking with size 0 gets the figure without any of the record.
  EXPECT_EQ(Numbers(reply), (std::vector<DWORD>{kReplyTooSmall, 76 + 5 + 1 + 7 + descriptor + 16}));
  FreeBody(&reply);

  // A default queue with a known name makes the size below predictable: "Q" and its NUL are the 2
  // in the sum.
  ASSERT_TRUE(SetDefaultQueue("Q"));
  EXPECT_EQ(Run(REQUEST_GET_SERVER, Body().N(0), nullptr, &reply), 0u);
  const DWORD server_descriptor = GetSecurityDescriptorLength(server_.security_descriptor);
  EXPECT_EQ(Numbers(reply), (std::vector<DWORD>{kReplyTooSmall, 24 + 2 + 1 + server_descriptor}));
  FreeBody(&reply);
  EXPECT_EQ(Run(REQUEST_GET_SERVER, Body().N(4096), nullptr, &reply), 0u);
  EXPECT_EQ(Numbers(reply), (std::vector<DWORD>{1, server_.state(), kDebugAll}));
  ASSERT_EQ(reply.stringCount, 2u);
  EXPECT_STREQ(reply.strings[0], "Q");
  FreeBody(&reply);
}

TEST_F(AdminHandlers, PurgeDeletesEveryJobThatIsNotActiveNorArriving) {
  HANDLE pipe = AdministratorPipe();
  NEEDS_ADMINISTRATOR_PIPE(pipe);
  auto queued = ReadyJob();
  auto held = ReadyJob();
  auto running = ReadyJob();
  auto exiting = ReadyJob();
  // Unlike the jobs from ReadyJob this one is left arriving, which the assertion on its state
  // confirms before the purge.
  auto arriving = CreateJob(0, "Work", nullptr, FALSE);
  ASSERT_TRUE(queued && held && running && exiting && arriving);
  ASSERT_TRUE(held->HoldJob(job::kOperatorHold));
  ASSERT_TRUE(running->BeginActiveState(JobRunning));
  ASSERT_TRUE(exiting->BeginActiveState(JobRunning));
  // The job is first made running and then moved on to exiting, so the purge meets both active
  // states.
  ASSERT_TRUE(exiting->SetJobState(JobExiting));
  ASSERT_EQ(arriving->state(), static_cast<DWORD>(JobArriving));
  const size_t purged_before = CountEvents(kEventJobPurged);

  // The queue is called "Work"; the lower-case name shows that the look-up ignores case.
  EXPECT_EQ(Run(REQUEST_PURGE_QUEUE, Body().S("work"), pipe), 0u);
  EXPECT_EQ(FindJob(queued->id().c_str()), nullptr);
  EXPECT_EQ(FindJob(held->id().c_str()), nullptr);
  for (const auto& kept : {running, exiting, arriving}) {
    SCOPED_TRACE(kept->id());
    // Compares the pointers, so the very same job object must still be in the table, not just one
    // with its id.
    EXPECT_EQ(FindJob(kept->id().c_str()), kept);
  }
  // Five jobs less the queued and the held one leaves three, and the event count must rise by
  // those same two.
  EXPECT_EQ(work_->QueueJobCount(queue::kAllJobsList), 3u);
  EXPECT_EQ(CountEvents(kEventJobPurged), purged_before + 2);
  EXPECT_EQ(Run(REQUEST_PURGE_QUEUE, Body().S("Nowhere"), pipe), BATCH_ERR_NO_SUCH_QUEUE);
}

// Global because the termination hook is a plain function pointer and has no context through which
// a test could pass its own list.
std::vector<std::pair<std::string, DWORD>> g_terminated;
BOOL RecordTermination(const char* id, DWORD mask) {
  g_terminated.emplace_back(id, mask);
  return TRUE;
}

TEST_F(AdminHandlers, AbortingAQueuesJobsTerminatesOnlyItsRunningJobsWithTheMask) {
  HANDLE pipe = AdministratorPipe();
  NEEDS_ADMINISTRATOR_PIPE(pipe);
  auto queued = ReadyJob();
  auto running = ReadyJob();
  ASSERT_TRUE(queued && running);
  ASSERT_TRUE(running->BeginActiveState(JobRunning));
  g_terminated.clear();
  // The recorder takes the place of the real termination, so the running job is only noted and no
  // process is needed.
  job::SetTerminateJobRoutine(RecordTermination);
  EXPECT_EQ(Run(REQUEST_ABORT_QUEUE_JOBS, Body().N(0).S("Work"), pipe), 0u);
  // Taking the recorder out again keeps it from later tests and sets up the request without a hook
  // at the end.
  job::SetTerminateJobRoutine(nullptr);
  // One pair is expected: the running job with mask 0 from the request. The queued job must not
  // appear.
  EXPECT_EQ(g_terminated, (std::vector<std::pair<std::string, DWORD>>{{running->id(), 0}}));
  // Without a registered termination the request still succeeds.
  EXPECT_EQ(Run(REQUEST_ABORT_QUEUE_JOBS, Body().N(1).S("Work"), pipe), 0u);
}

TEST_F(AdminHandlers, CreationChecksNameAndTypeAndTakesNoMoreShellsThanThereAreStrings) {
  HANDLE pipe = AdministratorPipe();
  NEEDS_ADMINISTRATOR_PIPE(pipe);
  // The shell count is a parameter apart from the strings, so that a body can announce more shells
  // than it carries.
  auto create = [&](const char* name, DWORD type, DWORD shells, std::vector<const char*> strings) {
    Body body;
    // In order: type, priority, default priority, run priority limit, run limit, size limit, a
    // zero and the shell count. The -7 travels as an unsigned number and has to come back signed.
    body.N(type).N(20).N(-7).N(64).N(3).N(500).N(0).N(shells);
    for (const char* s : strings) body.S(s);
    // An empty blob still counts as an entry, so the section check is met.
    body.B({});
    return Run(REQUEST_CREATE_QUEUE, body, pipe);
  };
  EXPECT_EQ(create("a@b", 1, 0, {"a@b", "", ""}), BATCH_ERR_BAD_NAME);
  // Counted after the bad name was refused, so the one further event belongs to the bad type
  // alone.
  const size_t not_created = CountEvents(kEventQueueNotCreated);
  EXPECT_EQ(create("Three", 3, 0, {"Three", "", ""}), BATCH_ERR_BAD_QUEUE_TYPE);
  EXPECT_EQ(CountEvents(kEventQueueNotCreated), not_created + 1);
  EXPECT_EQ(create("Work", 1, 0, {"Work", "", ""}), BATCH_ERR_ALREADY_EXISTS);

  // Two shells are announced, but after name, description and default shell one string is left.
  // That one becomes the list and the creation succeeds.
  EXPECT_EQ(create("Night", 1, 2, {"Night", "late", "sh", "sh=/bin/sh"}), 0u);
  auto night = FindQueue("Night");
  ASSERT_NE(night, nullptr);
  EXPECT_EQ(night->state(), queue::kStateNew);
  EXPECT_EQ(night->shell_entries(), (std::vector<std::string>{"sh=/bin/sh"}));
  std::string shell;
  EXPECT_TRUE(night->default_shell(&shell));
  EXPECT_EQ(shell, "sh");
  EXPECT_EQ(night->priority(), 20u);
  EXPECT_EQ(night->default_priority(), -7);
  EXPECT_EQ(night->run_priority_limit(), 64u);
  EXPECT_EQ(night->run_limit(), 3u);
  EXPECT_EQ(night->size_limit(), 500u);
  EXPECT_EQ(night->description(), "late");
}

// Gives the shutdown timer a routine to hold that does nothing if it is run.
DWORD NoShutdown(ULONG_PTR) { return 0; }

TEST_F(AdminHandlers, AShutdownIsScheduledOnceWhileTheServerRuns) {
  HANDLE pipe = AdministratorPipe();
  NEEDS_ADMINISTRATOR_PIPE(pipe);
  SetShutdownRoutine(NoShutdown);
  // The first request must find the server running; it moves the state to stopping, which is what
  // the second request meets.
  server_.set_state(ServerRunning);
  EXPECT_EQ(Run(REQUEST_SHUTDOWN, Body().N(0), pipe), 0u);
  EXPECT_EQ(server_.state(), static_cast<DWORD>(ServerStopping));
  // One timer stands for the scheduled shutdown. The count must still be 1 after the second
  // request, although that one asks for a different delay.
  EXPECT_EQ(server_.scheduler.timers().Count(), 1u);
  // A second one is accepted and does nothing.
  EXPECT_EQ(Run(REQUEST_SHUTDOWN, Body().N(30), pipe), 0u);
  EXPECT_EQ(server_.scheduler.timers().Count(), 1u);
  server_.set_state(ServerStopped);
}

// The inserts of the last event of `id`.
std::vector<std::string> LastInserts(DWORD id) {
  // Stays empty when no event has this id, so callers assert the size before they index the
  // result.
  std::vector<std::string> inserts;
  // Each match overwrites the one before, so the last in reading order remains.
  for (const auto& record : platform_test::ReadEvents())
    if (record.id == id) inserts = record.strings;
  return inserts;
}

TEST_F(AdminHandlers, ConfigurationAndChangeEventsCarryTheirTexts) {
  HANDLE pipe = AdministratorPipe();
  NEEDS_ADMINISTRATOR_PIPE(pipe);
  EXPECT_EQ(Run(REQUEST_SET_SERVER, Body().N(0x3).S("work").S("").B({}), pipe), 0u);
  ASSERT_GE(LastInserts(kEventServerConfigured).size(), 1u);
  EXPECT_EQ(LastInserts(kEventServerConfigured)[0], " default queue work");
  // The name is kept as the request spelled it, not as the queue does.
  EXPECT_EQ(server_.default_queue(), "work");
  EXPECT_EQ(server_.debug(), 0x3u);
  // The request above set the mask to 0x3; this puts back what SetUp chose.
  server_.debug_.store(kDebugAll);
  // An unknown default queue is refused by its setter, which keeps the old; the request succeeds.
  EXPECT_EQ(Run(REQUEST_SET_SERVER, Body().N(kDebugAll).S("Nowhere").S("").B({}), pipe), 0u);
  EXPECT_EQ(server_.default_queue(), "work");
  EXPECT_EQ(Run(REQUEST_SET_SERVER, Body().N(kDebugAll).S("").S("").B({}), pipe), 0u);
  // An empty name clears the default, unlike the unknown name before it, which left "work" in
  // place.
  EXPECT_EQ(LastInserts(kEventServerConfigured)[0], " (no default)");
  EXPECT_EQ(server_.default_queue(), "");

  // Level 1 carries the level and the priority, then the queue's name and its description.
  EXPECT_EQ(Run(REQUEST_SET_QUEUE, Body().N(1).N(7).S("Work").S("one"), pipe), 0u);
  std::vector<std::string> inserts = LastInserts(kEventQueueChanging);
  ASSERT_GE(inserts.size(), 2u);
  EXPECT_EQ(inserts[0], "Work");
  EXPECT_EQ(inserts[1], " description \"one\", priority 7");
  Body full;
  // Level 2 sends the level, then priority, default priority, run priority limit, run limit, size
  // limit, a zero and the shell count; the strings are name, description, default shell and the
  // one shell entry.
  full.N(2).N(30).N(5).N(32).N(1).N(900).N(0).N(1).S("Work").S("two").S("sh").S("sh=/bin/sh");
  full.B({});
  EXPECT_EQ(Run(REQUEST_SET_QUEUE, full, pipe), 0u);
  // A level 2 change of a batch queue is reported under an event id of its own, and its text names
  // the default shell where level 1 gives the priority.
  inserts = LastInserts(kEventBatchQueueChanging);
  ASSERT_GE(inserts.size(), 2u);
  EXPECT_EQ(inserts[1], " description \"two\", default shell sh");
}

TEST_F(AdminHandlers, AChangeKeepsRefusedValuesAndDropsADefaultShellTheNewListLacks) {
  HANDLE pipe = AdministratorPipe();
  NEEDS_ADMINISTRATOR_PIPE(pipe);
  ASSERT_TRUE(work_->AddShell("sh=/bin/sh"));
  ASSERT_TRUE(work_->SetDefaultShell("sh"));
  // A run limit other than the refused 0, so that keeping the old value can be told from storing
  // the new one.
  ASSERT_TRUE(work_->SetRunLimit(4));
  // Level 2: run limit 0 is refused, the list becomes "bash" alone, the default "sh" is not in it.
  Body full;
  full.N(2).N(30).N(5).N(32).N(0).N(900).N(0).N(1).S("Work").S("new").S("sh").S("bash=/bin/bash");
  full.B({});
  // The request returns 0 although one of its values is refused: the rest is still applied,
  // including the size limit that follows the run limit in the body.
  EXPECT_EQ(Run(REQUEST_SET_QUEUE, full, pipe), 0u);
  EXPECT_EQ(work_->priority(), 30u);
  EXPECT_EQ(work_->default_priority(), 5);
  EXPECT_EQ(work_->run_limit(), 4u);
  EXPECT_EQ(work_->size_limit(), 900u);
  EXPECT_EQ(work_->description(), "new");
  EXPECT_EQ(work_->shell_entries(), (std::vector<std::string>{"bash=/bin/bash"}));
  std::string shell;
  // The old default was "sh" and the request names "sh" again, but the new list holds only "bash",
  // so no default may remain.
  EXPECT_FALSE(work_->default_shell(&shell)) << shell;
  // Level 1 changes priority and description only.
  EXPECT_EQ(Run(REQUEST_SET_QUEUE, Body().N(1).N(7).S("Work").S("one"), pipe), 0u);
  EXPECT_EQ(work_->priority(), 7u);
  EXPECT_EQ(work_->description(), "one");
  // Still the 900 of the level 2 change, since level 1 carries no size limit.
  EXPECT_EQ(work_->size_limit(), 900u);
  EXPECT_EQ(Run(REQUEST_SET_QUEUE, Body().N(3).N(7).S("Work").S("one"), pipe), ERROR_INVALID_LEVEL);
}

}  // namespace
