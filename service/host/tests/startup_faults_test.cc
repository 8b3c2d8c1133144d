// The start-up when the registry fails under it, and when the affinity functions are missing. The
// registry's faults come through the platform's fault seam: one SQLite step of the start-up's
// thread fails with an I/O error, the first step in one run, the second in the next, and so on
// until a run meets no fault, so that every registry call the start-up makes fails once. Each run
// either starts (the failure was one the start-up goes on after) or fails with its documented
// event; among the failures are those of opening the Server, Queues and Jobs keys and of
// enumerating the Queues and Jobs keys, each with kEventKeyNotOpened and its error text, and a
// stored queue that could not be read is kept, not deleted as if it were damaged.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/startup.h"
#include "host_test_support.h"
#include "platform/registry.h"
#include "queue/affinity.h"
#include "queue/queue_set.h"
#include "queue/registry_values.h"
#include "testing/fault_injection.h"
#include "testing/test_instance.h"

namespace {

using host_test::EventRecord;

constexpr char kQueues[] = "SOFTWARE\\Corvath\\Batch Service\\Queues";
// More runs than the start-up of this instance makes registry steps; the sweep ends before.
constexpr unsigned kMostRuns = 3000;

bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Where a failed start-up stopped, as its server and its events show it.
enum class Stop {
  kStarted,           // the start-up went on after the failure
  kServerKey,         // the Server key did not open
  kQueuesKey,         // the Queues key did not open
  kQueuesEnumerated,  // the Queues key's first enumeration failed (no queue loaded or reported)
  kQueueRead,         // the stored queue could not be read (reported, its key kept)
  kJobsKey,           // the Jobs key did not open, or the Queues key's last enumeration failed
  kJobsEnumerated,    // the Jobs key's enumeration failed
  kOther,             // another failure (or the fault fell on the event of one)
};

const char* Name(Stop stop) {
  switch (stop) {
    case Stop::kStarted:
      return "started";
    case Stop::kServerKey:
      return "Server key";
    case Stop::kQueuesKey:
      return "Queues key";
    case Stop::kQueuesEnumerated:
      return "Queues enumeration";
    case Stop::kQueueRead:
      return "stored queue read";
    case Stop::kJobsKey:
      return "Jobs key";
    case Stop::kJobsEnumerated:
      return "Jobs enumeration";
    case Stop::kOther:
      return "other";
  }
  return "?";
}

class StartUpFaults : public host_test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Each start-up opens the event source of its own instance.
    CloseEventSource();
    SetShutdownRoutine(ShutdownServer);
  }
  void TearDown() override {
    queue::SetAffinitySystemModuleForTesting(nullptr);
    queue::SetAffinityHelperModuleForTesting(nullptr);
    SetTheServer(&server_);
    HostFixture::TearDown();
  }

  // Makes `instance` the one in force as scripts/new-instance lays it out, with one stored queue.
  static void Prepare(const platform_test::TemporaryInstance& instance) {
    std::filesystem::create_directories(instance.root() + "/windows/system32/spool");
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kQueues) + "\\Kept").c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    regval::WriteDword(key, "qtype", 1);
    RegCloseKey(key);
  }

  // Takes down what a start-up, whole or not, brought up.
  static void TakeDown(BatchServer& server) {
    server.set_state(ServerStopping);
    ShutdownServer(0);
  }

  // One start-up in a fresh instance whose `nth` SQLite step on this thread fails; *faulted tells
  // whether the fault was met at all.
  Stop RunFaulted(unsigned nth, bool* faulted, std::vector<EventRecord>* events) {
    platform_test::TemporaryInstance instance;
    Prepare(instance);
    BatchServer server;
    SetTheServer(&server);
    bool started;
    {
      platform_test::ScopedSystemCallFault fault("sqlite3_step", SQLITE_IOERR, nth);
      started = StartServer();
      *faulted = fault.injected() > 0;
    }
    *events = host_test::ReadEvents();
    bool kept_loaded = server.locks_initialised && FindQueue("Kept") != nullptr;
    Stop stop = Classify(started, server, kept_loaded, *events);
    // The stored queue is sound: whatever failed, its key stays, and a start-up that went on
    // has it.
    EXPECT_TRUE(KeyExists(std::string(kQueues) + "\\Kept")) << Name(stop);
    if (stop == Stop::kStarted) {
      EXPECT_TRUE(kept_loaded) << "the stored queue was left out";
    }
    TakeDown(server);
    SetTheServer(&server_);
    return stop;
  }

  static Stop Classify(bool started, const BatchServer& server, bool kept_loaded,
                       const std::vector<EventRecord>& events) {
    if (started) return Stop::kStarted;
    bool key_event = false, queue_event = false;
    for (const EventRecord& record : events) {
      if (record.id == kEventKeyNotOpened) key_event = true;
      if (record.id == kEventQueueNotLoaded) queue_event = true;
    }
    if (!key_event) return Stop::kOther;
    if (!server.server_key) return Stop::kServerKey;
    if (!server.queues_key) return Stop::kQueuesKey;
    if (queue_event) return Stop::kQueueRead;
    if (!kept_loaded) return Stop::kQueuesEnumerated;
    if (!server.jobs_key) return Stop::kJobsKey;
    if (!server.pipe_instance) return Stop::kJobsEnumerated;
    return Stop::kOther;
  }
};

TEST_F(StartUpFaults, EveryRegistryFailureEndsInTheDocumentedErrorOrAWorkingStart) {
  std::map<Stop, unsigned> seen;
  unsigned runs = 0;
  for (unsigned nth = 1; nth <= kMostRuns; ++nth) {
    SCOPED_TRACE("step " + std::to_string(nth));
    bool faulted = false;
    std::vector<EventRecord> events;
    Stop stop = RunFaulted(nth, &faulted, &events);
    if (!faulted) {
      EXPECT_EQ(stop, Stop::kStarted) << "without a fault the start-up works";
      break;
    }
    ++runs;
    ++seen[stop];
    // A failure at a key is reported once, as an error, with the error's text.
    int key_events = 0;
    for (const EventRecord& record : events) {
      if (record.id != kEventKeyNotOpened) continue;
      ++key_events;
      EXPECT_EQ(record.type, EVENTLOG_ERROR_TYPE);
      ASSERT_EQ(record.strings.size(), 1u);
      EXPECT_FALSE(record.strings[0].empty()) << "no error text";
    }
    EXPECT_LE(key_events, 1);
    if (HasFatalFailure()) return;
  }
  ASSERT_GT(runs, 0u);
  ASSERT_LT(runs, kMostRuns) << "the start-up kept meeting faults";
  std::string summary;
  for (const auto& [stop, count] : seen)
    summary += std::string(" ") + Name(stop) + " " + std::to_string(count);
  std::printf("%u runs:%s\n", runs, summary.c_str());
  for (Stop stop : {Stop::kStarted, Stop::kServerKey, Stop::kQueuesKey, Stop::kQueuesEnumerated,
                    Stop::kQueueRead, Stop::kJobsKey, Stop::kJobsEnumerated}) {
    SCOPED_TRACE(Name(stop));
    EXPECT_GT(seen[stop], 0u) << "no run stopped there";
  }
}

TEST_F(StartUpFaults, MissingAffinityFunctionsAreAWarningAndTheStartGoesOn) {
  platform_test::TemporaryInstance instance;
  Prepare(instance);
  BatchServer server;
  SetTheServer(&server);
  // Neither the system module nor the helper has them.
  queue::SetAffinitySystemModuleForTesting("no-such-system-module");
  queue::SetAffinityHelperModuleForTesting("no-such-affinity-helper");
  ASSERT_TRUE(StartServer());
  int warnings = 0;
  for (const EventRecord& record : host_test::ReadEvents()) {
    if (record.id != kEventNoAffinityFunctions) continue;
    ++warnings;
    EXPECT_EQ(record.type, EVENTLOG_WARNING_TYPE);
    ASSERT_EQ(record.strings.size(), 1u);
    // The error text names the module that was not found.
    EXPECT_NE(record.strings[0].find(std::to_string(ERROR_MOD_NOT_FOUND)), std::string::npos)
        << record.strings[0];
  }
  EXPECT_EQ(warnings, 1);
  // The service runs on: its queues loaded and its pipe listens; affinity masks other than 0 are
  // refused.
  EXPECT_NE(FindQueue("Kept"), nullptr);
  EXPECT_NE(server.pipe_instance, nullptr);
  EXPECT_FALSE(queue::IsValidAffinityMask(1));
  EXPECT_TRUE(queue::IsValidAffinityMask(0));
  TakeDown(server);
}

}  // namespace
