// The job table: identifiers and the wrap of the sequence number, ids skipped while a live job or a
// stored key has them (also for occurrences), finding ignoring case, deletion refused for active
// jobs, creation into a closed queue, and loading at start-up with the removal of keys that do
// not load or whose queue is gone.
#include "job/job_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "job/spool.h"
#include "job_test_support.h"
#include "platform/time.h"
#include "qclient/protocol.h"
#include "testing/fault_injection.h"

namespace {

using job_test::JobFixture;
using queue_test::Dword;

class JobTableTest : public JobFixture {
 protected:
  // The id the server makes from a sequence number on this computer.
  std::string Id(DWORD seqno) { return MakeJobId(seqno, computer_.c_str()); }
  // The ids in the order of the snapshot. Tests compare the whole list, so they rely on that order
  // as well as on the content.
  std::vector<std::string> TableIds() {
    std::vector<std::string> ids;
    for (const auto& job : JobSnapshot()) ids.push_back(job->id());
    return ids;
  }
  std::vector<host_test::EventRecord> EventsWithId(DWORD id) {
    std::vector<host_test::EventRecord> found;
    for (const auto& record : host_test::ReadEvents())
      if (record.id == id) found.push_back(record);
    return found;
  }
  // Reloads every job from the registry, as a start-up does.
  void Reload() {
    // The new table replaces the old one, but records a test still holds stay valid, so their ids
    // can be compared after the reload.
    server_.job_table = std::make_shared<JobTable>();
    // The queue lists forget the old records too.
    for (const std::string& id : work_->QueueJobIds(0)) work_->RemoveJobFromQueue(id.c_str(), TRUE);
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(LoadJobs());
  }
};

TEST_F(JobTableTest, TheSequenceNumberWrapsAfter99999) {
  server_.seqno = 99999;
  auto job = CreateJob(0, "Work", nullptr, FALSE);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->id(), Id(99999));
  // The number after 99999 is 0, and it is stored in the server's key too, so that a restart goes
  // on from there.
  EXPECT_EQ(server_.seqno, 0u);
  EXPECT_EQ(Dword(server_.server_key, "seqno"), 0u);
  job = CreateJob(0, "Work", nullptr, FALSE);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->id(), Id(0));
  // Id(0) comes first although its job was created second.
  EXPECT_EQ(TableIds(), (std::vector<std::string>{Id(0), Id(99999)}));
}

TEST_F(JobTableTest, NumbersInUseAreSkipped) {
  server_.seqno = 5;
  auto live = CreateJob(0, "Work", nullptr, FALSE);
  ASSERT_NE(live, nullptr);
  ASSERT_EQ(live->id(), Id(5));
  HKEY stored = OpenJobKey(Id(6));  // a key no job of the table holds
  RegCloseKey(stored);
  server_.seqno = 5;  // as after a wrap
  // The search starts at 5, which a live job has, passes 6, which has a stored key, and takes 7;
  // the next number is then 8.
  auto next = CreateJob(0, "Work", nullptr, FALSE);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->id(), Id(7));
  EXPECT_EQ(server_.seqno, 8u);
  EXPECT_EQ(live->spool_directory() == next->spool_directory(), false);
  // A requested id of a live job is refused rather than loaded a second time.
  EXPECT_EQ(CreateJob(3, "Work", Id(5).c_str(), FALSE), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_ALREADY_EXISTS);
  // A requested id is kept as given, even with another host's name after the dot.
  auto routed = CreateJob(3, "Work", "41.elsewhere", FALSE);
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->origin(), 3u);
}

TEST_F(JobTableTest, AnOccurrenceSkipsASequenceNumberWhoseJobIsLive) {
  auto recurring = ReadyJob("153.hostA");
  ASSERT_NE(recurring, nullptr);
  // An occurrence's id is the recurring job's with an underscore and the sequence number put
  // before the dot: "153.hostA" gives "153_0.hostA".
  auto first = CreateOccurrence(*recurring, 2, "Work");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id(), "153_0.hostA");
  // Takes the id the next occurrence would get, so that one has to move on to 2.
  auto live = CreateJob(2, "Work", "153_1.hostA", FALSE);
  ASSERT_NE(live, nullptr);
  auto second = CreateOccurrence(*recurring, 2, "Work");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id(), "153_2.hostA");
  auto no_dot = ReadyJob("nodot");
  ASSERT_NE(no_dot, nullptr);
  // Without a dot in the id there is no place for the sequence number, and the occurrence is
  // refused.
  EXPECT_EQ(CreateOccurrence(*no_dot, 2, "Work"), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ID);
}

TEST_F(JobTableTest, FindJobIgnoresCase) {
  auto job = ReadyJob("12.host");
  ASSERT_NE(job, nullptr);
  // Compares the pointers: the lookup gives the very record that was created, not a second one
  // loaded from its key.
  EXPECT_EQ(FindJob("12.HOST"), job);
  EXPECT_EQ(FindJob("13.host"), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_JOB);
}

TEST_F(JobTableTest, CreatingForAClosedQueueIsRefusedOnlyToClients) {
  work_->CloseQueue();
  // The last argument turns on the check for a closed queue; with FALSE, below, the same queue
  // takes the job.
  EXPECT_EQ(CreateJob(0, "Work", nullptr, TRUE), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_QUEUE_CLOSED);
  // The queue's name is also matched without regard to case.
  EXPECT_NE(CreateJob(0, "work", nullptr, FALSE), nullptr);
  // A queue that does not exist, or a null name, is refused even without that check.
  EXPECT_EQ(CreateJob(0, "Nowhere", nullptr, FALSE), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_QUEUE);
  EXPECT_EQ(CreateJob(0, nullptr, nullptr, FALSE), nullptr);
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_ARGUMENT);
}

TEST_F(JobTableTest, ActiveJobsAreNotDeletedAndDeletionRemovesKeyAndSpool) {
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  std::string id = job->id(), spool = job->spool_directory();
  ASSERT_TRUE(job->BeginActiveState(JobRunning));
  EXPECT_FALSE(DeleteJob(id.c_str()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_JOB_ACTIVE);
  // An exiting job still counts as active, so it is protected just like a running one.
  ASSERT_TRUE(job->SetJobState(JobExiting));
  EXPECT_FALSE(DeleteJob(id.c_str()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_JOB_ACTIVE);
  EXPECT_EQ(TableIds(), (std::vector<std::string>{id}));
  // TRUE forces the deletion of an active job. It must clear every trace: the table entry, the
  // queue's lists, the job's key, its spool key and the directory.
  ASSERT_TRUE(DeleteJob(id.c_str(), TRUE));
  EXPECT_TRUE(TableIds().empty());
  EXPECT_EQ(work_->QueueJobCount(0), 0u);
  EXPECT_FALSE(queue_test::KeyExists(std::string(queue_test::kJobsPath) + "\\" + id));
  EXPECT_FALSE(queue_test::KeyExists(std::string(job::kSpoolKey) + "\\" + id));
  EXPECT_FALSE(job_test::Exists(spool));
  // The holder still has its record.
  EXPECT_EQ(job->id(), id);
  EXPECT_FALSE(DeleteJob(id.c_str()));
  EXPECT_EQ(GetLastError(), BATCH_ERR_NO_SUCH_JOB);
}

TEST_F(JobTableTest, StoredJobsLoadAgainWithTheirState) {
  auto queued = ReadyJob();
  auto held = ReadyJob();
  auto waiting = ReadyJob();
  ASSERT_TRUE(queued && held && waiting);
  ASSERT_TRUE(held->HoldJob(2));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULONGLONG later =
      ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + 36000000000ull;
  ASSERT_TRUE(waiting->SetStartTime(later));
  ASSERT_TRUE(queued->SetJobName("nightly"));
  // A job's key has no value for the state, so the reload must work it out again: held from the
  // stored holds, waiting from the stored start time.
  Reload();
  EXPECT_EQ(JobSnapshot().size(), 3u);
  EXPECT_EQ(FindJob(queued->id().c_str())->state(), static_cast<DWORD>(JobQueued));
  EXPECT_EQ(FindJob(queued->id().c_str())->job_name(), "nightly");
  EXPECT_EQ(FindJob(held->id().c_str())->state(), static_cast<DWORD>(JobHeld));
  EXPECT_EQ(FindJob(waiting->id().c_str())->state(), static_cast<DWORD>(JobWaiting));
  EXPECT_EQ(FindJob(waiting->id().c_str())->start_time(), later);
}

TEST_F(JobTableTest, KeysThatDoNotLoadOrWhoseQueueIsGoneAreRemoved) {
  server_.debug_.store(kDebugAll);
  // Four jobs, each spoiled in one way: a required value missing, an optional value missing, the
  // script file gone, and a queue that does not exist. Only the second should survive.
  auto no_shell = ReadyJob();
  auto optional = ReadyJob();
  auto no_script = ReadyJob();
  auto orphan = ReadyJob();
  ASSERT_TRUE(no_shell && optional && no_script && orphan);
  HKEY key = OpenJobKey(no_shell->id());
  RegDeleteValueA(key, "Shell");
  RegCloseKey(key);
  key = OpenJobKey(optional->id());
  RegDeleteValueA(key, "Recurrence");
  RegCloseKey(key);
  DeleteFileA(no_script->script().c_str());
  key = OpenJobKey(orphan->id());
  regval::WriteString(key, "Queue", "Vanished");
  RegCloseKey(key);
  const std::string orphan_spool = orphan->spool_directory();
  // A nested key (an id with a backslash) is reported and left, and loading goes on past it.
  key = OpenJobKey("9.nest\\inner");
  RegCloseKey(key);
  Reload();
  EXPECT_EQ(TableIds(), (std::vector<std::string>{optional->id()}));
  for (const auto& gone : {no_shell, no_script, orphan}) {
    SCOPED_TRACE(gone->id());
    // The old records still give the ids, while their keys must be gone from the registry.
    EXPECT_FALSE(queue_test::KeyExists(std::string(queue_test::kJobsPath) + "\\" + gone->id()));
  }
  EXPECT_FALSE(job_test::Exists(orphan_spool));
  auto not_loaded = EventsWithId(kEventJobNotLoaded);
  std::vector<std::string> names;
  for (const auto& record : not_loaded) names.push_back(record.strings.at(0));
  std::sort(names.begin(), names.end());
  // The nested key is reported under its outer name, "9.nest", since the load goes through the
  // keys directly below the jobs key.
  std::vector<std::string> expected = {no_shell->id(), no_script->id(), "9.nest"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The orphan has an event of its own, as its key loads well and fails only when the job is to
  // enter its queue; the second string names that queue.
  auto not_entered = EventsWithId(kEventJobNotEntered);
  ASSERT_EQ(not_entered.size(), 1u);
  EXPECT_EQ(not_entered[0].strings.at(0), orphan->id());
  EXPECT_EQ(not_entered[0].strings.at(1), "Vanished");
}

TEST_F(JobTableTest, AStoredJobThatCannotBeReadNowIsKeptForTheNextStart) {
  // Each registry step of loading the jobs fails in turn (an I/O error): the load may leave the
  // job out, but its key stays, and a later start-up loads it.
  auto job = ReadyJob();
  ASSERT_NE(job, nullptr);
  const std::string id = job->id();
  const std::string path = std::string(queue_test::kJobsPath) + "\\" + id;
  // Each round fails a later step than the one before. The first round in which no fault was
  // injected means the load needed fewer than nth steps, so every step has had its turn.
  for (unsigned nth = 1; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    unsigned injected = 0;
    {
      // The table and the lists are emptied before the fault is set, so that only the steps of
      // LoadJobs are counted.
      server_.job_table = std::make_shared<JobTable>();
      for (const std::string& queued : work_->QueueJobIds(0))
        work_->RemoveJobFromQueue(queued.c_str(), TRUE);
      platform_test::ScopedSystemCallFault fault("sqlite3_step", 10 /* SQLITE_IOERR */, nth);
      // The result is not checked, because the load may fail here; what counts is that the key is
      // kept.
      LoadJobs();
      // Read before the block ends, as the fault object goes with it. The check of the key below
      // also uses the registry and must run without the fault.
      injected = fault.injected();
    }
    EXPECT_TRUE(queue_test::KeyExists(path));
    if (injected == 0) break;
  }
  Reload();
  EXPECT_NE(FindJob(id.c_str()), nullptr);
}

TEST_F(JobTableTest, AStoredIdLongerThanTheEnumerationBufferStillLoads) {
  // 150 digits and ".host" make an id of 155 characters, which has to come back whole from the
  // reload.
  std::string long_id = std::string(150, '7') + ".host";
  auto job = ReadyJob(long_id.c_str());
  ASSERT_NE(job, nullptr);
  Reload();
  EXPECT_EQ(TableIds(), (std::vector<std::string>{long_id}));
}

}  // namespace
