// The service's life under the service control manager: its states, its start-up and shutdown
// events, the Server key it writes, and its failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "resources/identifiers.h"
#include "service_instance.h"

namespace {

using e2e::ServiceInstance;

TEST_F(ServiceInstance, ReportsItsStatesAndWritesTheServerDefaults) {
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
  EXPECT_EQ(WaitForState(SERVICE_RUNNING, 10000).dwCurrentState,
            static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(StartServiceA(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  struct Step {
    DWORD control;
    DWORD state;
  } steps[] = {
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
      {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},  // a second pause changes nothing
      {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
      {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},  // continue while running: unchanged
      {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.control);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, step.control, &status));
    EXPECT_EQ(status.dwCurrentState, step.state);
    EXPECT_EQ(status.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE));
  }
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(status.dwWaitHint, 9000u);
  SERVICE_STATUS_PROCESS stopped = WaitForState(SERVICE_STOPPED, 15000);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);

  // An empty Server key gets its defaults written at start-up.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, e2e::kServerKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const char* name : {"seqno", "debug"}) {
    DWORD value = 7, size = sizeof value, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS)
        << name;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 0u) << name;
  }
  for (const char* name : {"defaultqueue", "accountfile"}) {
    char text[8] = "x";
    DWORD size = sizeof text, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS)
        << name;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 1u) << name;  // one NUL byte
  }
  RegCloseKey(key);
  // With debug 0 the start and shutdown events are filtered out.
  EXPECT_FALSE(HasEvent(kEventServerRunning));
  EXPECT_FALSE(HasEvent(kEventShutdownBegins));
}

TEST_F(ServiceInstance, ADebugMaskThatAdmitsThemLogsStartAndShutdown) {
  SetServerDword("debug", kDebugStartStop | kDebugHousekeeping);
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
  ASSERT_EQ(WaitForState(SERVICE_RUNNING, 10000).dwCurrentState,
            static_cast<DWORD>(SERVICE_RUNNING));
  // The running event follows start-up on the body thread; give it a moment.
  for (int i = 0; i < 50 && !HasEvent(kEventServerRunning); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  ASSERT_EQ(WaitForState(SERVICE_STOPPED, 15000).dwCurrentState,
            static_cast<DWORD>(SERVICE_STOPPED));
  auto events = platform_test::ReadEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, kEventServerRunning);
  EXPECT_EQ(events[1].id, kEventShutdownBegins);
  EXPECT_EQ(events[1].type, EVENTLOG_INFORMATION_TYPE);
}

TEST_F(ServiceInstance, WithoutItsTextsTheServiceLogsWhyAndEndsWithExitCodeOne) {
  std::string empty = instance_.root() + "/no-texts";
  ASSERT_EQ(e2e::RunCommand("mkdir -p " + empty), 0);
  ASSERT_TRUE(platform::WriteSetting("resources", empty));
  // svcctl run reports the process's exit code as its own.
  int code = e2e::RunCommand(std::string(e2e::kBinDir) + "/svcctl run JOBHALL >/dev/null 2>&1");
  EXPECT_EQ(code, 1);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service_, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The service never reported itself stopped: its process ended.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  auto events = platform_test::ReadEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, kEventNoResourceModule);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
}

TEST_F(ServiceInstance, AStopDuringStartUpIsCarriedOutOnceTheServerRuns) {
  SetServerDword("debug", kDebugStartStop | kDebugHousekeeping);
  // Another process holds the registry's write lock for a while, so the start-up waits on its
  // first write while the service already reports running.
  std::string db = instance_.root() + "/registry.db";
  std::thread holder([&] {
    e2e::RunCommand("sqlite3 " + db + " 'BEGIN IMMEDIATE;' '.shell sleep 2' 'COMMIT;' >/dev/null");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
  ASSERT_EQ(WaitForState(SERVICE_RUNNING, 10000).dwCurrentState,
            static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_FALSE(HasEvent(kEventServerRunning));  // still starting
  holder.join();
  SERVICE_STATUS_PROCESS stopped = WaitForState(SERVICE_STOPPED, 20000);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(HasEvent(kEventServerRunning));
  EXPECT_TRUE(HasEvent(kEventShutdownBegins));
}

// The fixture run by hand inside a test, so that the test can look at what its tear-down left:
// the service started and stopped by the test, as most tests do.
class OneStartAndStop : public ServiceInstance {
 public:
  void TestBody() override {
    StartAndWaitForPipe();
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    ASSERT_EQ(WaitForState(SERVICE_STOPPED, 20000).dwCurrentState,
              static_cast<DWORD>(SERVICE_STOPPED));
  }
  // SetUp, the body and TearDown; true when the instance root is gone after TearDown.
  bool RunAndRemove() {
    SetUp();
    if (!HasFatalFailure()) TestBody();
    TearDown();
    return !std::filesystem::exists(instance_.root());
  }
};

TEST(ServiceInstanceTearDown, RemovesTheInstanceOnceTheServiceProcessHasEnded) {
  // A service reports itself stopped before its process has ended; an instance removed in that
  // moment was written into again and stayed behind. The tear-down waits for the process and
  // removes the instance itself, failing the test when it cannot.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OneStartAndStop instance;
    EXPECT_TRUE(instance.RunAndRemove());
  }
}

}  // namespace
