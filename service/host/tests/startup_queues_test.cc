// The start-up's queue and job steps in this process: stored queues and jobs load, a damaged
// queue key and a job whose queue is gone are removed with their events, an unowned spool
// directory is swept, the Queues and Jobs keys exist afterwards, and the shutdown lets the queues
// and jobs go while their keys stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/startup.h"
#include "host_test_support.h"
#include "job/job_table.h"
#include "job/spool.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "queue/queue_set.h"
#include "queue/registry_values.h"
#include "sched/filetime_math.h"
#include "scheduling/queue_scheduling.h"

namespace {

constexpr char kQueues[] = "SOFTWARE\\Corvath\\Batch Service\\Queues";
constexpr char kJobs[] = "SOFTWARE\\Corvath\\Batch Service\\Jobs";

// Opens the key if it already exists. The caller closes the handle, which stays null when the call
// fails, since EXPECT_EQ records the failure and goes on.
HKEY Create(const std::string& path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

// A failed open of whatever kind counts as absent, not only a missing key.
bool Exists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

class StartUpQueues : public host_test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // StartServer opens an event source of its own, so the fixture's is closed first.
    CloseEventSource();
    // The tests put script files and a stray directory here before StartServer runs, so the folder
    // cannot be left for the start-up to make.
    std::filesystem::create_directories(instance_.root() + "/windows/system32/spool/batch");
    SetShutdownRoutine(ShutdownServer);
  }
  void TearDown() override {
    // A completed shutdown clears listener_thread, so a test that has already called
    // ShutdownServer is not shut down twice.
    if (server_.listener_thread) {
      server_.set_state(ServerStopping);
      ShutdownServer(0);
    }
    HostFixture::TearDown();
  }
  // Gives the spool root as a Windows path; it names the directory that SetUp created under the
  // instance root.
  std::string SpoolRoot() {
    char system_directory[MAX_PATH] = {};
    GetSystemDirectoryA(system_directory, sizeof system_directory);
    return std::string(system_directory) + "\\spool\\batch";
  }
};

TEST_F(StartUpQueues, LoadsWhatIsStoredAndRemovesWhatCannotBe) {
  HKEY key = Create(std::string(kQueues) + "\\Kept");
  regval::WriteDword(key, "qtype", 1);
  // A value that can be recognised again: run_limit() must return 9 after the load, which shows
  // that the key's contents were read and not just its name.
  regval::WriteDword(key, "runlimit", 9);
  RegCloseKey(key);
  RegCloseKey(Create(std::string(kQueues) + "\\Damaged"));  // no qtype
  // A job of a queue that no longer exists: only its Queue value matters before its queue is
  // looked up, so a whole stored job is written.
  key = Create(std::string(kJobs) + "\\3.gone");
  for (const char* text : {"Owner", "JobName", "Script", "WorkingDirectory", "StandardOut",
                           "StandardError", "Shell", "LogMessage", "Accounting", "SpoolDir"})
    regval::WriteString(key, text, nullptr);
  regval::WriteString(key, "Queue", "Vanished");
  for (const char* number : {"Priority", "RunPriority", "Restartable", "Holds", "Origin", "Flags",
                             "SizeLimit", "Recurrence", "Started", "Size"})
    regval::WriteDword(key, number, 0);
  regval::WriteTime(key, "StartTime", 0);
  for (const char* multi : {"Environment", "InFiles", "OutFiles", "MailNames"})
    regval::WriteMulti(key, multi, std::string());
  // The script file really exists, and its path replaces the null Script written by the loop
  // above, so the missing queue is what keeps the job out.
  const std::string script = SpoolRoot() + "\\gone.cmd";
  HANDLE file = CreateFileA(script.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  regval::WriteString(key, "Script", script.c_str());
  RegCloseKey(key);
  // The spool key exists (without it every directory counts as owned) and names no directory.
  RegCloseKey(Create(job::kSpoolKey));
  // No job or spool entry names this directory, which makes it the one the sweep must delete.
  const std::string stray = SpoolRoot() + "\\JOB1F.TMP";
  ASSERT_TRUE(CreateDirectoryA(stray.c_str(), nullptr));
  key = Create("SOFTWARE\\Corvath\\Batch Service\\Server");
  // The start-up reads its debug mask from this value. With every bit set, no event is filtered
  // out, so the counts below see them all.
  regval::WriteDword(key, "debug", kDebugAll);
  RegCloseKey(key);

  ASSERT_TRUE(StartServer());
  // Stored as "Kept" and looked up as "kept": queue names are matched without regard to case.
  ASSERT_NE(FindQueue("kept"), nullptr);
  EXPECT_EQ(FindQueue("kept")->run_limit(), 9u);
  EXPECT_EQ(FindQueue("Damaged"), nullptr);
  EXPECT_FALSE(Exists(std::string(kQueues) + "\\Damaged"));
  EXPECT_FALSE(Exists(std::string(kJobs) + "\\3.gone"));
  EXPECT_TRUE(JobSnapshot().empty());
  EXPECT_EQ(GetFileAttributesA(stray.c_str()), INVALID_FILE_ATTRIBUTES);
  int queue_events = 0, job_events = 0, sweep_events = 0;
  for (const auto& record : host_test::ReadEvents()) {
    if (record.id == kEventQueueNotLoaded) {
      ++queue_events;
      // The damaged queue is reported as an error with its key name first; the job's event gives
      // the job and then the queue it asked for.
      EXPECT_EQ(record.type, EVENTLOG_ERROR_TYPE);
      EXPECT_EQ(record.strings.at(0), "Damaged");
    }
    if (record.id == kEventJobNotEntered) {
      ++job_events;
      EXPECT_EQ(record.strings.at(0), "3.gone");
      EXPECT_EQ(record.strings.at(1), "Vanished");
    }
    if (record.id == kEventSpoolDirectoryDeleted) ++sweep_events;
    EXPECT_NE(record.id, kEventNoAffinityFunctions);
  }
  EXPECT_EQ(queue_events, 1);
  EXPECT_EQ(job_events, 1);
  EXPECT_EQ(sweep_events, 1);

  // No main loop runs here, so the test does by hand what a scheduled stop would do: it sets the
  // stopping state, then calls the shutdown routine.
  server_.set_state(ServerStopping);
  ShutdownServer(0);
  // Shutdown drops the objects in memory only. The keys must survive, or the next start would have
  // no queues or jobs to load.
  EXPECT_EQ(server_.queue_set, nullptr);
  EXPECT_EQ(server_.job_table, nullptr);
  EXPECT_TRUE(Exists(std::string(kQueues) + "\\Kept"));
  EXPECT_TRUE(Exists(kJobs));
}

// Neither key is created beforehand, so the start-up must make both and keep their handles open in
// the server. An empty Queues key is a valid start with no queues.
TEST_F(StartUpQueues, AFreshInstanceGetsItsQueuesAndJobsKeys) {
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Exists(kQueues));
  EXPECT_TRUE(Exists(kJobs));
  EXPECT_NE(server_.queues_key, nullptr);
  EXPECT_NE(server_.jobs_key, nullptr);
  EXPECT_TRUE(QueueSnapshot().empty());
}

// Scheduling is registered before the jobs load: a stored job waiting for its start time gets its
// job timer, and every queue is asked to be examined (step 23), both on the timer list.
TEST_F(StartUpQueues, AWaitingJobGetsItsTimerAndEveryQueueIsExamined) {
  HKEY key = Create(std::string(kQueues) + "\\Kept");
  regval::WriteDword(key, "qtype", 1);
  RegCloseKey(key);
  key = Create(std::string(kJobs) + "\\5.later");
  for (const char* text : {"Owner", "JobName", "WorkingDirectory", "StandardOut", "StandardError",
                           "Shell", "LogMessage", "Accounting", "SpoolDir"})
    regval::WriteString(key, text, nullptr);
  regval::WriteString(key, "Queue", "Kept");
  for (const char* number : {"Priority", "RunPriority", "Restartable", "Holds", "Origin", "Flags",
                             "SizeLimit", "Recurrence", "Started", "Size"})
    regval::WriteDword(key, number, 0);
  // A day ahead (86400 seconds) keeps the start time in the future throughout the test, so the job
  // loads as waiting and needs a timer.
  FILETIME tomorrow = sched::Now();
  sched::AddSecondsToFileTime(&tomorrow, 86400);
  regval::WriteTime(key, "StartTime", sched::ToTicks(tomorrow));
  for (const char* multi : {"Environment", "InFiles", "OutFiles", "MailNames"})
    regval::WriteMulti(key, multi, std::string());
  const std::string script = SpoolRoot() + "\\later.cmd";
  HANDLE file = CreateFileA(script.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  regval::WriteString(key, "Script", script.c_str());
  RegCloseKey(key);

  ASSERT_TRUE(StartServer());
  ASSERT_NE(FindJob("5.later"), nullptr);
  EXPECT_EQ(FindJob("5.later")->state(), static_cast<DWORD>(JobWaiting));
  std::vector<std::pair<sched::ActionRoutine, std::string>> timers;
  // The main loop is not running, so nothing else takes entries off the list. Popping hands each
  // entry to the test, which copies the name out of the context before freeing the entry.
  while (sched::TimerEntry* entry = server_.scheduler.timers().PopTimer()) {
    timers.emplace_back(entry->routine, reinterpret_cast<const char*>(entry->context));
    sched::TimerList::FreeEntry(entry, true);
  }
  using Timer = std::pair<sched::ActionRoutine, std::string>;
  // The order counts too: PopTimer returns the earliest entry first, so the queue's examination
  // comes before the job timer due tomorrow. An additional or duplicate timer would also fail the
  // comparison.
  EXPECT_EQ(timers, (std::vector<Timer>{{scheduling::ExamineQueue, "Kept"},
                                        {scheduling::JobTimerRoutine, "5.later"}}));
}

}  // namespace
