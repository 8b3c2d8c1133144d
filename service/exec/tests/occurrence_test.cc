// Occurrences of a recurring job: the copy a due recurring job starts (its id, script and
// settings, without recurrence), the recurring job waiting for its next time with its timer, a
// computer name with dots, the refusals, and failures that leave the job startable again.
#include "exec/occurrence.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/queue_examination.h"
#include "job/job_hooks.h"
#include "job_test_support.h"
#include "platform/error.h"
#include "qclient/protocol.h"
#include "sched/filetime_math.h"
#include "sched/recurrence.h"
#include "testing/fault_injection.h"

namespace {

// Drives exec::StartOccurrence on a recurring job that is already due. A successful call submits a
// separate job under an id built from the recurring job's id and its sequence number, then sets
// the recurring job waiting or, when its rule yields no time, holds it. The tests follow the
// result through the job list, the registry, the events and the scheduler's timers. The installed
// routines do nothing; they serve as markers and are removed in TearDown.
constexpr DWORD kEndMail = 0x20;
// Counted in ticks, the unit sched::ToTicks returns, so it can be added to and subtracted from due
// times directly.
constexpr ULONGLONG kHour = 3600 * sched::kTicksPerSecond;

DWORD NoRoutine(ULONG_PTR) { return 0; }
// Has the same body as NoRoutine but its own address, by which the tests recognise a job's timer
// on the list.
DWORD JobTimer(ULONG_PTR) { return 0; }

// Returns at most the first 4096 bytes. A file that cannot be opened gives "<missing>", so it is
// not mistaken for an empty one.
std::string Contents(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[4096];
  DWORD read = 0;
  ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(file);
  return std::string(buffer, read);
}

class OccurrenceTest : public job_test::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be
    // checked here before the server is used.
    if (HasFatalFailure()) return;
    server_.set_state(ServerRunning);
    server_.SetDebug(kDebugJobs | kDebugJobSteps | kDebugJobFailures);
  }
  void TearDown() override {
    job::SetJobTimerRoutine(nullptr);
    SetQueueExaminationRoutine(nullptr);
    JobFixture::TearDown();
  }

  // A queued recurring job of "Work", daily, due an hour ago.
  std::shared_ptr<BatchJob> RecurringJob(const char* id) {
    auto job = ReadyJob(id);
    if (!job) return nullptr;
    // One flag concerns recurrence and one does not, so a copy can be checked for losing the first
    // and keeping the second.
    EXPECT_TRUE(job->SetFlags(sched::kRecurDaily | kEndMail));
    EXPECT_TRUE(job->SetRecurrence(sched::RecurrenceParameter(1, 0, 0, 0)));
    EXPECT_TRUE(job->SetNextOccurrence(sched::ToTicks(sched::Now()) - kHour));
    EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
    return job;
  }

  // Compares the first insert only, which holds the job id in the events looked for here. Records
  // without inserts are passed over before strings[0] is read.
  bool Reported(DWORD event_id, const std::string& first) {
    for (const auto& record : host_test::ReadEvents())
      if (record.id == event_id && !record.strings.empty() && record.strings[0] == first)
        return true;
    return false;
  }

  // The timers on the list, taken off it: routine and due time.
  std::vector<std::pair<sched::ActionRoutine, ULONGLONG>> TakeTimers() {
    std::vector<std::pair<sched::ActionRoutine, ULONGLONG>> timers;
    // Empties the list, so a second call finds just the timers added since. Routine and due time
    // are copied out before the entry is freed.
    while (sched::TimerEntry* entry = server_.scheduler.timers().PopTimer()) {
      timers.emplace_back(entry->routine, sched::ToTicks(entry->due));
      sched::TimerList::FreeEntry(entry, true);
    }
    return timers;
  }
};

TEST_F(OccurrenceTest, TheSeventhOccurrenceIsACopyWithoutRecurrence) {
  // Set before the occurrence starts, so that the timer made for the next time carries this
  // routine.
  job::SetJobTimerRoutine(&JobTimer);
  SetQueueExaminationRoutine(&NoRoutine);
  auto recurring = RecurringJob("153.hostA");
  ASSERT_NE(recurring, nullptr);
  ASSERT_TRUE(recurring->SetOwner("hostA\\pat"));
  ASSERT_TRUE(recurring->SetJobName("nightly"));
  ASSERT_TRUE(recurring->SetStandardOutput("out.txt"));
  // Multi-strings: each entry, its NUL, and the final NUL of the literal.
  ASSERT_TRUE(recurring->SetInFiles("data.txt=hostB:C:\\in\\data.txt\0"));
  ASSERT_TRUE(recurring->SetMailNames("pat@example.org\0"));
  const char* environment[] = {"A=1", "B=2"};
  ASSERT_TRUE(recurring->SetEnvironment(2, environment));
  // Uses up the numbers 0 to 6. The occurrence then takes 7, giving 153_7.hostA, and the counter
  // stands at 8 afterwards.
  for (int i = 0; i < 7; ++i) recurring->NextRecurrenceSeqno();
  const ULONGLONG before = sched::ToTicks(sched::Now());

  ASSERT_TRUE(exec::StartOccurrence(recurring.get())) << GetLastError();

  auto occurrence = FindJob("153_7.hostA");
  ASSERT_NE(occurrence, nullptr);
  EXPECT_EQ(Contents(occurrence->script()), "echo hello\r\n");
  // The script's path must begin with the occurrence's own spool directory: it is a copy there,
  // not a reference to the recurring job's file.
  EXPECT_EQ(occurrence->script().rfind(occurrence->spool_directory(), 0), 0u)
      << occurrence->script();
  EXPECT_EQ(occurrence->flags(), kEndMail);
  EXPECT_EQ(occurrence->recurrence(), 0u);
  EXPECT_EQ(occurrence->owner(), "hostA\\pat");
  EXPECT_EQ(occurrence->job_name(), "nightly");
  EXPECT_EQ(occurrence->standard_output(), "out.txt");
  EXPECT_EQ(occurrence->in_files(), recurring->in_files());
  EXPECT_EQ(occurrence->mail_names(), recurring->mail_names());
  EXPECT_EQ(occurrence->environment(), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(occurrence->queue(), "Work");
  EXPECT_EQ(occurrence->state(), static_cast<DWORD>(JobQueued));
  // The stored values are checked as well as those in memory, since both have to lose the
  // recurrence.
  HKEY key = OpenJobKey("153_7.hostA");
  EXPECT_EQ(queue_test::Dword(key, "Flags"), kEndMail);
  EXPECT_EQ(queue_test::Dword(key, "Recurrence"), 0u);
  RegCloseKey(key);

  // The recurring job waits for tomorrow's time, with its timer.
  EXPECT_EQ(recurring->state(), static_cast<DWORD>(JobRecurring));
  EXPECT_EQ(recurring->started(), 0u);
  EXPECT_EQ(recurring->recurrence_seqno(), 8u);
  const ULONGLONG next = recurring->next_occurrence();
  EXPECT_EQ(recurring->start_time(), next);
  // The job was due an hour ago, so one day after that time is about 23 hours from now, and one
  // day from now is 24. The window admits either.
  EXPECT_GT(next, before + 22 * kHour);
  EXPECT_LT(next, before + 26 * kHour);
  bool timer = false;
  // Other timers may be on the list, so one match is enough, but routine and due time must match
  // in the same entry.
  for (const auto& [routine, due] : TakeTimers())
    timer = timer || (routine == &JobTimer && due == next);
  EXPECT_TRUE(timer);

  for (DWORD event_id : {kEventOccurrenceStarting, kEventNextOccurrence, kEventJobEnded}) {
    SCOPED_TRACE(event_id);
    EXPECT_TRUE(Reported(event_id, "153.hostA"));
  }
  EXPECT_TRUE(Reported(kEventJobCreated, "153_7.hostA"));
  EXPECT_TRUE(Reported(kEventJobSubmitted, "153_7.hostA"));
}

// The sequence number goes before the first dot: 153.host.example becomes 153_0.host.example.
// Splitting at the last dot would put it inside the computer name.
TEST_F(OccurrenceTest, AComputerNameWithDotsKeepsTheOccurrenceIdWhole) {
  auto recurring = RecurringJob("153.host.example");
  ASSERT_NE(recurring, nullptr);
  ASSERT_TRUE(exec::StartOccurrence(recurring.get())) << GetLastError();
  EXPECT_NE(FindJob("153_0.host.example"), nullptr);
  EXPECT_EQ(FindJob("153.host_0.example"), nullptr);
}

TEST_F(OccurrenceTest, RefusalsLeaveTheJobAsItWas) {
  auto recurring = RecurringJob("20.hostA");
  ASSERT_NE(recurring, nullptr);
  ASSERT_TRUE(recurring->HoldJob(job::kUserHold));
  EXPECT_FALSE(exec::StartOccurrence(recurring.get()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_JOB_HELD);
  EXPECT_EQ(recurring->state(), static_cast<DWORD>(JobHeld));
  // Each obstacle is removed before the next is set up, so that every refusal has a single cause.
  ASSERT_TRUE(recurring->ReleaseJob(job::kUserHold));

  // A started job counts as active here when it is not restartable, so both values are set.
  ASSERT_TRUE(recurring->SetRestartable(0));
  ASSERT_TRUE(recurring->SetStarted(1));
  EXPECT_FALSE(exec::StartOccurrence(recurring.get()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_JOB_ACTIVE);
  ASSERT_TRUE(recurring->SetStarted(0));

  server_.set_state(ServerStopping);
  EXPECT_FALSE(exec::StartOccurrence(recurring.get()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_SERVER_STOPPING);
  server_.set_state(ServerRunning);

  auto plain = ReadyJob("21.hostA");
  ASSERT_NE(plain, nullptr);
  // Leaves a stale error behind. The zero read afterwards proves that the call itself reset it: a
  // job without recurrence is refused with no error code.
  SetLastError(5);
  EXPECT_FALSE(exec::StartOccurrence(plain.get()));
  EXPECT_EQ(GetLastError(), 0u);

  EXPECT_EQ(recurring->state(), static_cast<DWORD>(JobQueued));
  // A refused start uses up no sequence number, unlike the failed start in the next test.
  EXPECT_EQ(recurring->recurrence_seqno(), 0u);
  EXPECT_EQ(JobSnapshot().size(), 2u);  // no occurrence was made
}

TEST_F(OccurrenceTest, AFailedOccurrenceLeavesTheJobStartableAgain) {
  const struct {
    const char* id;
    bool remove_script;
    bool disk_full;
    DWORD error;
    DWORD state;
  } cases[] = {
      {"nodot", false, false, BATCH_ERR_INVALID_ID, JobExiting},
      {"30.hostA", true, false, ERROR_FILE_NOT_FOUND, JobExiting},
      {"31.hostA", false, true, ERROR_DISK_FULL, JobQueued},  // transient: back in the queue
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto recurring = RecurringJob(c.id);
    ASSERT_NE(recurring, nullptr);
    ASSERT_TRUE(recurring->SetRestartable(0));
    const std::string script = recurring->script();
    if (c.remove_script) {
      ASSERT_TRUE(DeleteFileA(script.c_str()));
    }
    {
      // Held by pointer so that the fault exists only for the disk-full case. It ends with this
      // block, before the retry, and the error is read while it is still in place.
      std::unique_ptr<platform_test::ScopedSystemCallFault> fault;
      if (c.disk_full)
        fault = std::make_unique<platform_test::ScopedSystemCallFault>("futimens", ENOSPC);
      EXPECT_FALSE(exec::StartOccurrence(recurring.get()));
      EXPECT_EQ(GetLastError(), c.error);
    }
    // This must be back to zero: the job is not restartable, so a leftover start mark would have
    // the retry refused as active.
    EXPECT_EQ(recurring->started(), 0u);
    EXPECT_EQ(recurring->state(), c.state);
    EXPECT_EQ(recurring->exit_status(), c.error);
    // The first two characters give the number: 30.hostA leads to 30_0.hostA. Neither a job nor a
    // registry key may be left from the failed attempt.
    EXPECT_EQ(FindJob((std::string(c.id).substr(0, 2) + "_0.hostA").c_str()), nullptr);
    EXPECT_FALSE(queue_test::KeyExists(std::string(queue_test::kJobsPath) + "\\" +
                                       std::string(c.id).substr(0, 2) + "_0.hostA"));
    if (c.state != JobQueued) continue;
    // Not restartable, and still it starts on the retry.
    ASSERT_TRUE(exec::StartOccurrence(recurring.get())) << GetLastError();
    // The failed attempt had already taken number 0 and does not give it back, so the retry
    // creates 31_1.
    EXPECT_NE(FindJob("31_1.hostA"), nullptr);
  }
}

TEST_F(OccurrenceTest, ARuleWithoutANextTimeHoldsTheRecurringJob) {
  job::SetJobTimerRoutine(&JobTimer);
  auto recurring = RecurringJob("40.hostA");
  ASSERT_NE(recurring, nullptr);
  ASSERT_TRUE(recurring->SetRecurrence(0));  // daily every 0 days: no time ever comes
  ASSERT_TRUE(exec::StartOccurrence(recurring.get())) << GetLastError();
  EXPECT_NE(FindJob("40_0.hostA"), nullptr);  // the due occurrence still started
  EXPECT_EQ(recurring->state(), static_cast<DWORD>(JobHeld));
  // The hold is the operator's, not the user's, and the exit status records the reason.
  EXPECT_EQ(recurring->holds(), job::kOperatorHold);
  EXPECT_EQ(recurring->exit_status(), BATCH_ERR_BAD_RECURRENCE);
  EXPECT_EQ(recurring->started(), 0u);
  // The job is held, so no job timer may wait for it. Timers with other routines are allowed, and
  // so is an empty list.
  for (const auto& timer : TakeTimers()) {
    EXPECT_NE(timer.first, &JobTimer);
  }
}

}  // namespace
