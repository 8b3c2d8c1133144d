// The job record: a new key's values, the setters with their active checks, 8.3 script names, the
// state worked out from start and retry times, holds (also on an arriving job), activation and the
// recurrence sequence, and a hold meeting a start from another thread.
#include "job/batch_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "job_test_support.h"
#include "platform/time.h"
#include "qclient/protocol.h"

namespace {

using job_test::JobFixture;
using queue_test::Dword;

// One hour in the unit of a FILETIME, 100 nanoseconds: 3600 seconds times 10,000,000.
constexpr ULONGLONG kHour = 36000000000ull;

// Joins the two halves of the system time into one 64-bit number, so that a test can add or
// subtract kHour directly. The high half is widened before the shift, since shifting a 32-bit
// value by 32 bits is undefined.
ULONGLONG Now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

class Job : public JobFixture {};

TEST_F(Job, ANewJobKeyHoldsEveryValueWithItsDefault) {
  auto job = CreateJob(0, "Work", nullptr, TRUE);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobArriving));
  EXPECT_EQ(job->origin(), 1u);
  HKEY key = OpenJobKey(job->id());
  std::vector<std::string> names = queue_test::ValueNames(key);
  std::sort(names.begin(), names.end());
  // The full set of value names: a value added to a new job's key, or dropped from it, fails this
  // test until the list follows.
  std::vector<std::string> expected = {
      "Owner",       "JobName",       "Priority",  "RunPriority", "Restartable",
      "StartTime",   "Queue",         "Holds",     "Script",      "WorkingDirectory",
      "StandardOut", "StandardError", "Shell",     "Environment", "LogMessage",
      "Accounting",  "SpoolDir",      "InFiles",   "OutFiles",    "Origin",
      "MailNames",   "Flags",         "SizeLimit", "Recurrence",  "Started",
      "Size"};
  // Both lists are sorted, so the order in which the registry enumerates the values does not
  // matter.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);  // no RecurrenceSeqno, NextOccurrence or ExitStatus
  EXPECT_EQ(Dword(key, "Priority"), 2000u);
  EXPECT_EQ(Dword(key, "RunPriority"), 32u);
  EXPECT_EQ(Dword(key, "Restartable"), 1u);
  EXPECT_EQ(Dword(key, "Origin"), 1u);
  // The size starts at 99 so that the 0 expected below can only have come from the query.
  DWORD type = 0, size = 99;
  ASSERT_EQ(RegQueryValueExA(key, "Owner", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 0u);  // null
  std::string queue_name, spool;
  bool present = false;
  ASSERT_TRUE(regval::ReadString(key, "Queue", &queue_name, &present));
  EXPECT_EQ(queue_name, "Work");
  ASSERT_TRUE(regval::ReadString(key, "SpoolDir", &spool, &present));
  EXPECT_EQ(spool, job->spool_directory());
  ASSERT_FALSE(spool.empty());
  // The trailing backslash matters: a script's path is the spool directory with the file name
  // appended directly.
  EXPECT_EQ(spool.back(), '\\');
  EXPECT_TRUE(job_test::Exists(spool));
  RegCloseKey(key);
  // The exit status has no value in a new key; setting it is what creates the value.
  ASSERT_TRUE(job->SetExitStatus(7));
  key = OpenJobKey(job->id());
  EXPECT_EQ(Dword(key, "ExitStatus"), 7u);
  RegCloseKey(key);
}

TEST_F(Job, ARecurringJobKeyAlsoHoldsItsSequenceAndNextOccurrence) {
  BatchJob job;
  // The flag that makes a job recurring is set before the key is created, because the creation
  // decides by it whether the two extra values are written.
  ASSERT_TRUE(job.SetFlags(0x010000));
  ASSERT_TRUE(job.LoadOrCreateJob(server_.jobs_key, "77.rec", 0));
  HKEY key = OpenJobKey("77.rec");
  EXPECT_EQ(Dword(key, "RecurrenceSeqno"), 0u);
  // Starts at 1 so that the 0 expected below is known to have been read from the key.
  ULONGLONG next = 1;
  EXPECT_TRUE(regval::ReadTime(key, "NextOccurrence", &next));
  EXPECT_EQ(next, 0u);
  RegCloseKey(key);
  // This record was made without CreateJob, so the test removes its key itself.
  job.DeleteJobKey(server_.jobs_key);
}

TEST_F(Job, ActiveJobsRefuseTheCheckedSetters) {
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->BeginActiveState(JobRunning));
  // The number given to QueueJobIds picks a list by job state; the tests here use 1 for queued, 2
  // for running, 3 for held and 4 for waiting.
  EXPECT_EQ(work_->QueueJobIds(2), (std::vector<std::string>{job->id()}));
  struct Case {
    const char* what;
    // A lambda without captures converts to a plain function pointer, so setters with different
    // parameters fit one table.
    BOOL (*set)(BatchJob&);
  };
  const Case checked[] = {
      {"owner", [](BatchJob& j) { return j.SetOwner("h\\u"); }},
      {"job name", [](BatchJob& j) { return j.SetJobName("n"); }},
      {"priority", [](BatchJob& j) { return j.SetPriority(5); }},
      {"run priority", [](BatchJob& j) { return j.SetRunPriority(64); }},
      {"flags", [](BatchJob& j) { return j.SetFlags(1); }},
      {"start time", [](BatchJob& j) { return j.SetStartTime(1); }},
      {"in file", [](BatchJob& j) { return j.AddInFile("a"); }},
      {"environment", [](BatchJob& j) { return j.SetEnvironment(0, nullptr); }},
      {"hold", [](BatchJob& j) { return j.HoldJob(1); }},
  };
  for (const Case& c : checked) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.set(*job));
    EXPECT_EQ(GetLastError(), BATCH_ERR_JOB_ACTIVE);
  }
  // The working directory and the queue are not behind the active check, so both can still be set
  // while the job runs.
  EXPECT_TRUE(job->SetWorkingDirectory("C:\\work"));
  EXPECT_TRUE(job->SetQueue("Work"));
  EXPECT_EQ(job->working_directory(), "C:\\work");
}

TEST_F(Job, SettersCheckTheirRangesAndWriteThrough) {
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  // Cleared first, to show that a priority out of range is refused without setting a last error,
  // unlike the empty file name below.
  SetLastError(0);
  EXPECT_FALSE(job->SetPriority(1024));
  EXPECT_FALSE(job->SetPriority(-1025));
  EXPECT_FALSE(job->SetRunPriority(48));
  EXPECT_EQ(GetLastError(), 0u);
  // 2000 lies above the refused 1024 and is still accepted: it is the priority a new job's key
  // starts with.
  EXPECT_TRUE(job->SetPriority(2000));
  EXPECT_TRUE(job->SetPriority(-1024));
  EXPECT_FALSE(job->AddInFile(""));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ID);
  EXPECT_FALSE(job->AddMailName(nullptr));
  ASSERT_TRUE(job->AddInFile("one"));
  ASSERT_TRUE(job->AddInFile("two"));
  // The explicit length 5 keeps the embedded zeros, which a plain literal would lose at the first
  // one. The setter gets only a pointer, so it finds the end of the list by the empty string after
  // "y".
  ASSERT_TRUE(job->SetOutFiles(std::string("x\0y\0", 5).c_str()));
  EXPECT_TRUE(job->SetMailNames(""));  // nothing changes
  const char* variables[] = {"A=1", "B=2"};
  ASSERT_TRUE(job->SetEnvironment(2, variables));
  ASSERT_TRUE(job->SetOwner("host\\user"));
  // An owner is set and then emptied, so the size of 0 read below shows that the empty name
  // replaced the stored one and was not ignored, as the empty mail list was.
  ASSERT_TRUE(job->SetOwner(""));
  HKEY key = OpenJobKey(job->id());
  // The registry holds the priority as an unsigned number, so -1024 is stored as 4294966272.
  EXPECT_EQ(Dword(key, "Priority"), static_cast<DWORD>(-1024));
  std::string bytes;
  bool present = false;
  ASSERT_TRUE(regval::ReadMulti(key, "InFiles", &bytes, &present));
  // Each string ends with a zero and one more zero ends the list: 3 + 1 + 3 + 1 + 1 = 9 bytes.
  EXPECT_EQ(bytes, std::string("one\0two\0\0", 9));
  ASSERT_TRUE(regval::ReadMulti(key, "Environment", &bytes, &present));
  EXPECT_EQ(bytes, std::string("A=1\0B=2\0\0", 9));
  DWORD size = 9;
  ASSERT_EQ(RegQueryValueExA(key, "Owner", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  RegCloseKey(key);
  EXPECT_EQ(job->out_files(), (std::vector<std::string>{"x", "y"}));
}

TEST(ScriptName, ShortensTheClientsFileNameToEightDotThree) {
  struct Case {
    const char* client;
    const char* spooled;
  };
  // The path goes first, up to the last backslash, slash or colon; then the base is cut to 8
  // characters and the extension to 3. "C:\scripts\nightly.batch" becomes "nightly.batch", whose
  // 7-letter base stays while "batch" is cut to "bat". A name of dots alone, or a path that ends
  // in a separator, leaves an empty result, which SetScriptName refuses.
  const Case cases[] = {
      {"report_final.cmd", "report_f.cmd"},
      {"abcdefghijkl", "abcdefgh"},
      {"C:\\scripts\\nightly.batch", "nightly.bat"},
      {"dir/sub/x.txt", "x.txt"},
      {"d:run.bat", "run.bat"},
      {"averyverylongname.pl", "averyver.pl"},
      {"", ""},
      {"...", ""},
      {"C:\\scripts\\", ""},
      {"a/..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(job::ShortScriptName(c.client), c.spooled);
  }
}

TEST_F(Job, TheScriptIsSetOnceInTheSpoolDirectory) {
  auto job = CreateJob(0, "Work", nullptr, FALSE);
  ASSERT_NE(job, nullptr);
  // A refused name leaves the script unset, so the good name further down is still taken as the
  // first.
  for (const char* bad : {"", "..", "C:\\dir\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(job->SetScriptName(bad));
    EXPECT_EQ(GetLastError(), BATCH_ERR_BAD_SCRIPT);
  }
  EXPECT_FALSE(job->SetScriptName(nullptr));
  ASSERT_TRUE(job->SetScriptName("C:\\x\\report_final.cmd"));
  EXPECT_EQ(job->script(), job->spool_directory() + "report_f.cmd");
  EXPECT_FALSE(job->SetScriptName("other.cmd"));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ARGUMENT);
  // The script arrives: checked against the path, then the job is activated.
  EXPECT_FALSE(job->AddScriptSize(job->script().c_str()));
  // The name is right but nothing has been written there yet, so the error is the file system's.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(job_test::WriteTextFile(job->script(), "12345"));
  // This file exists and lies in the right directory; it is refused only because it is not the
  // path the job was given.
  std::string other = job->spool_directory() + "other.cmd";
  ASSERT_TRUE(job_test::WriteTextFile(other, "1"));
  EXPECT_FALSE(job->AddScriptSize(other.c_str()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_BAD_SCRIPT);
  ASSERT_TRUE(job->AddScriptSize(job->script().c_str()));
  EXPECT_EQ(job->size(), 5u);
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  // The size is taken once: after the activation the same path is refused.
  EXPECT_FALSE(job->AddScriptSize(job->script().c_str()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ARGUMENT);
}

TEST_F(Job, TheQueuedStateIsWorkedOutFromTheRetryAndStartTimes) {
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->SetStartTime(Now() + kHour));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobWaiting));
  EXPECT_EQ(work_->QueueJobIds(4), (std::vector<std::string>{job->id()}));
  // With the recurring flag set, the same kind of future start time gives the recurring state
  // where it gave waiting before.
  ASSERT_TRUE(job->SetFlags(0x010000));
  ASSERT_TRUE(job->SetStartTime(Now() + kHour));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobRecurring));
  // A start time already past queues the job even though the recurring flag is still set.
  ASSERT_TRUE(job->SetStartTime(Now() - kHour));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  EXPECT_EQ(job->start_time(), 0u);  // in memory; the stored time stays
  // A retry time in the future makes the job wait although its start time is now 0; setting it to
  // 0 queues the job again.
  ASSERT_TRUE(job->SetRetryTime(Now() + kHour));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobWaiting));
  ASSERT_TRUE(job->SetRetryTime(0));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  EXPECT_EQ(work_->QueueJobIds(1), (std::vector<std::string>{job->id()}));
}

TEST_F(Job, HoldsAddUpAndTheLastReleaseRequeues) {
  // Debug output is switched on in full so that the events read back below are recorded.
  server_.debug_.store(kDebugAll);
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  // Holds are the bits 1 and 2, so 3 places both, while 4 is no hold at all and releasing 0 names
  // none.
  EXPECT_FALSE(job->HoldJob(4));
  EXPECT_EQ(GetLastError(), BATCH_ERR_BAD_HOLD);
  EXPECT_FALSE(job->ReleaseJob(0));
  ASSERT_TRUE(job->HoldJob(3));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobHeld));
  // Taking 1 from 3 leaves 2, and the job stays held until that bit goes as well.
  ASSERT_TRUE(job->ReleaseJob(1));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobHeld));
  EXPECT_EQ(job->holds(), 2u);
  ASSERT_TRUE(job->ReleaseJob(2));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobQueued));
  HKEY key = OpenJobKey(job->id());
  EXPECT_EQ(Dword(key, "Holds"), 0u);
  RegCloseKey(key);
  std::vector<DWORD> holds;
  // State changes and the queue's own opening and starting are left out, so that just the hold
  // events remain, in their order.
  for (const auto& record : host_test::ReadEvents())
    if (record.id != kEventJobStateChanged && record.id != kEventQueueOpened &&
        record.id != kEventQueueStarted)
      holds.push_back(record.id);
  // Placing two holds in one call gives one event; each release gives its own.
  EXPECT_EQ(holds, (std::vector<DWORD>{kEventHoldsPlaced, kEventUserHoldReleased,
                                       kEventOperatorHoldReleased}));
}

TEST_F(Job, AHoldOnAnArrivingJobWaitsForItsActivation) {
  auto job = CreateJob(0, "Work", nullptr, FALSE);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->HoldJob(1));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobArriving));
  // Releasing the last hold must not queue this job as it would a held one, since its script has
  // not arrived.
  ASSERT_TRUE(job->ReleaseJob(1));
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobArriving));
  ASSERT_TRUE(job->HoldJob(2));
  ASSERT_TRUE(job->SetScriptName("a.cmd"));
  ASSERT_TRUE(job_test::WriteTextFile(job->script(), "x"));
  ASSERT_TRUE(job->AddScriptSize(job->script().c_str()));
  // The activation looks at the holds, so the job goes from arriving straight to held without
  // being queued for a start.
  EXPECT_EQ(job->state(), static_cast<DWORD>(JobHeld));
  EXPECT_EQ(work_->QueueJobIds(3), (std::vector<std::string>{job->id()}));
  EXPECT_EQ(work_->QueueJobCount(7), 0u);
}

TEST_F(Job, TheRecurrenceSequenceWrapsAfterItsLast) {
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  // Each call returns the current number and then advances it, so the first three calls give 0, 1
  // and 2.
  for (DWORD i = 0; i < 3; ++i) EXPECT_EQ(job->NextRecurrenceSeqno(), i);
  HKEY key = OpenJobKey(job->id());
  regval::WriteDword(key, "RecurrenceSeqno", 99999);
  // The stored value is read back by a second record of the same key.
  BatchJob again;
  ASSERT_TRUE(again.LoadOrCreateJob(server_.jobs_key, job->id().c_str(), 0));
  // 99999 is still handed out; the wrap to 0 comes after it and reaches both the record and the
  // key.
  EXPECT_EQ(again.NextRecurrenceSeqno(), 99999u);
  EXPECT_EQ(again.recurrence_seqno(), 0u);
  EXPECT_EQ(Dword(key, "RecurrenceSeqno"), 0u);
  RegCloseKey(key);
}

TEST_F(Job, CountRetryAllowsThreeHundred) {
  BatchJob job;
  // This record has no key, so the count needs nothing stored. Calls 1 to 300 succeed and call 301
  // is refused.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(job.CountRetry()) << i;
  EXPECT_FALSE(job.CountRetry());
}

// A hold from one thread meets the scheduler's start from another: the job ends either running
// without holds or held and not running, and the queue's lists agree with it.
TEST_F(Job, AHoldMeetingAStartIsOneOrTheOther) {
  // Which call comes first depends on timing, so the meeting is repeated many times.
  constexpr int kRounds = 200;
  int held = 0, started = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto job = ReadyJob();
    ASSERT_NE(job, nullptr);
    // Each thread adds one and spins until the count is 2, so that neither call starts before both
    // threads are running.
    std::atomic<int> ready{0};
    BOOL hold_result = FALSE, start_result = FALSE;
    std::thread holder([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      hold_result = job->HoldJob(1);
    });
    std::thread starter([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      start_result = job->BeginActiveState(JobRunning);
    });
    // Both threads are joined before any check: the results are plain variables, and an ASSERT
    // that returned past a joinable thread would end the process.
    holder.join();
    starter.join();
    // Exactly one call may succeed. Both succeeding would mean a running job with a hold, and both
    // failing a job that neither call changed.
    ASSERT_NE(hold_result, start_result) << round;
    if (hold_result) {
      ++held;
      EXPECT_EQ(job->state(), static_cast<DWORD>(JobHeld));
      EXPECT_EQ(work_->QueueJobIds(3), (std::vector<std::string>{job->id()}));
      EXPECT_EQ(work_->QueueJobCount(2), 0u);
    } else {
      ++started;
      EXPECT_EQ(job->state(), static_cast<DWORD>(JobRunning));
      EXPECT_EQ(job->holds(), 0u);
      EXPECT_EQ(work_->QueueJobIds(2), (std::vector<std::string>{job->id()}));
    }
    // The deletion is forced because the job may be running, and it empties the queue's lists for
    // the next round, which expects to find just its own job there.
    ASSERT_TRUE(DeleteJob(job->id().c_str(), TRUE));
  }
  // How the rounds divide is left open, as either side may win all of them.
  EXPECT_EQ(held + started, kRounds);
}

}  // namespace
