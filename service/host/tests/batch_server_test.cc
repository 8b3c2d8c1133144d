#include "host/batch_server.h"

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "platform/registry.h"
#include "qclient/protocol.h"
#include "sched/filetime_math.h"

namespace {

class Server : public host_test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    InitializeCriticalSection(&server_.config_lock);
    std::string path = std::string(kBatchServiceKey) + "\\Server";
    DWORD disposition;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &server_.server_key, &disposition),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(server_.server_key);
    server_.server_key = nullptr;
    DeleteCriticalSection(&server_.config_lock);
    HostFixture::TearDown();
  }

  DWORD StoredDword(const char* name) {
    DWORD value = 0xDEAD, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(server_.server_key, name, nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    return value;
  }
};

TEST_F(Server, SetDebugKeepsTenBitsAndWritesThrough) {
  EXPECT_EQ(server_.SetDebug(0xFFFFFFFF), kDebugAll);
  EXPECT_EQ(kDebugAll, 0x3FFu);  // ten bits
  EXPECT_EQ(server_.debug(), kDebugAll);
  EXPECT_EQ(StoredDword("debug"), kDebugAll);
}

TEST_F(Server, AccountFileRefusesNullAndWritesThrough) {
  SetLastError(0);
  EXPECT_FALSE(server_.SetAccountFile(nullptr));
  EXPECT_EQ(GetLastError(), BATCH_ERR_INVALID_SETTING);
  ASSERT_TRUE(server_.SetAccountFile("/var/log/batch.acct"));
  char stored[64] = {};
  DWORD size = sizeof stored;
  ASSERT_EQ(RegQueryValueExA(server_.server_key, "accountfile", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(stored), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(stored, "/var/log/batch.acct");
  EXPECT_EQ(size, 20u);
}

DWORD NoShutdown(ULONG_PTR) { return 0; }

TEST_F(Server, ScheduleShutdownActsOnlyOnARunningServerAndOnce) {
  SetShutdownRoutine(NoShutdown);
  FILETIME due = sched::Now();
  server_.set_state(ServerStarting);
  ScheduleShutdown(due);  // a stop during start-up is kept for when the server runs
  ScheduleShutdown(due);
  EXPECT_EQ(server_.state(), static_cast<DWORD>(ServerStarting));
  EXPECT_EQ(server_.scheduler.timers().Count(), 0u);
  MarkServerRunning(due);
  EXPECT_EQ(server_.state(), static_cast<DWORD>(ServerStopping));
  EXPECT_EQ(server_.scheduler.timers().Count(), 1u);
  ScheduleShutdown(due);  // stopping already: nothing more
  EXPECT_EQ(server_.scheduler.timers().Count(), 1u);

  // On a running server the stop is carried out at once, and only the first one.
  BatchServer second;
  SetTheServer(&second);
  MarkServerRunning(due);
  EXPECT_EQ(second.state(), static_cast<DWORD>(ServerRunning));
  EXPECT_EQ(second.scheduler.timers().Count(), 0u);
  ScheduleShutdown(due);
  ScheduleShutdown(due);
  EXPECT_EQ(second.state(), static_cast<DWORD>(ServerStopping));
  EXPECT_EQ(second.scheduler.timers().Count(), 1u);
  SetTheServer(&server_);
}

// A shutdown requested for a time far ahead (the request allows 0xFFFFFFFF seconds) does not make a
// stop that comes later wait for it: the stop gets a timer at its own time; a stop due later than
// the one set gets none.
TEST_F(Server, AnEarlierStopIsNotHeldBackByADelayedShutdown) {
  SetShutdownRoutine(NoShutdown);
  MarkServerRunning(sched::Now());
  FILETIME far = sched::Now(), soon = sched::Now(), later = sched::Now();
  sched::AddSecondsToFileTime(&far, 0xFFFFFFFFu);
  sched::AddSecondsToFileTime(&soon, 2);
  sched::AddSecondsToFileTime(&later, 3600);
  ScheduleShutdown(far);
  ASSERT_EQ(server_.state(), static_cast<DWORD>(ServerStopping));
  ASSERT_EQ(server_.scheduler.timers().Count(), 1u);
  ScheduleShutdown(soon);
  ASSERT_EQ(server_.scheduler.timers().Count(), 2u);
  sched::TimerEntry* first = server_.scheduler.timers().PopTimer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sched::ToTicks(first->due), sched::ToTicks(soon)) << "the stop runs at its own time";
  sched::TimerList::FreeEntry(first, true);
  ScheduleShutdown(later);  // later than the stop already set: nothing more
  ScheduleShutdown(soon);   // the same time again: nothing more
  EXPECT_EQ(server_.scheduler.timers().Count(), 1u);
}

// The main loop starts while a stop is half-way through ScheduleShutdown: the stop has been asked
// for, but the loop's start may come before or after it looks at the server's state.
TEST_F(Server, AStopMeetingTheStartOfTheMainLoopIsCarriedOutOnce) {
  SetShutdownRoutine(NoShutdown);
  server_.set_state(ServerStarting);
  static int hook_calls;
  hook_calls = 0;
  SetShutdownHandOverHookForTesting([] {
    ++hook_calls;
    MarkServerRunning(sched::Now());
  });
  ScheduleShutdown(sched::Now());
  SetShutdownHandOverHookForTesting(nullptr);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(server_.state(), static_cast<DWORD>(ServerStopping));
  EXPECT_EQ(server_.scheduler.timers().Count(), 1u);
  // Nothing is left over for a later start.
  BatchServer second;
  SetTheServer(&second);
  MarkServerRunning(sched::Now());
  EXPECT_EQ(second.state(), static_cast<DWORD>(ServerRunning));
  EXPECT_EQ(second.scheduler.timers().Count(), 0u);
  SetTheServer(&server_);
}

}  // namespace
