// End-to-end test support: a fresh instance root made by scripts/new-instance for the built
// programs, and the service JOBHALL in it driven through the service control manager.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "instance_cleanup.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "testing/event_records.h"
#include "testing/test_instance.h"

namespace e2e {

inline constexpr char kJobsKey[] = "SOFTWARE\\Corvath\\Batch Service\\Jobs";

// In the instance in use: a batch queue running its scripts with /bin/sh, open, and started
// unless `started` is false.
inline void MakeBatchQueue(const char* name, DWORD run_limit = 1, bool started = true) {
  BatchQueueSettings settings;
  settings.name = name;
  settings.runLimit = run_limit;
  settings.shells = {"sh=/bin/sh"};
  settings.defaultShell = "sh";
  ASSERT_EQ(BatchCreateQueue(settings, nullptr), 0u);
  ASSERT_EQ(BatchOpenQueue(name, nullptr), 0u);
  if (started) ASSERT_EQ(BatchStartQueue(name, nullptr), 0u);
}

inline constexpr char kBinDir[] = QARDEN_BIN_DIR;
inline constexpr char kSourceDir[] = QARDEN_SOURCE_DIR;
inline constexpr char kServerKey[] = "SOFTWARE\\Corvath\\Batch Service\\Server";

// Runs a shell command with the instance in force; returns its exit status.
inline int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ServiceInstance : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunCommand(std::string(kSourceDir) + "/scripts/new-instance " + instance_.root() +
                         " " + kBinDir + " >/dev/null"),
              0);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceA(manager_, "JOBHALL", SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr);
  }

  // The service is stopped, its process has ended (a process that reported itself stopped may
  // still be writing into the instance), and the instance root is removed; a process that does not
  // end or a root that cannot be removed fails the test.
  void TearDown() override {
    // A failed test shows the service's account of it: its newest events.
    if (HasFailure()) RunCommand(std::string(kBinDir) + "/eventlog --oldest-first -n 60 >&2");
    if (service_) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(service_, &status) && status.dwCurrentState != SERVICE_STOPPED)
        ControlService(service_, SERVICE_CONTROL_STOP, &status);
      SERVICE_STATUS_PROCESS last = WaitForProcessEnd(kProcessEndBound);
      if (last.dwCurrentState != SERVICE_STOPPED || last.dwProcessId != 0) {
        ADD_FAILURE() << "the service's process did not end";
        DWORD pid = last.dwProcessId ? last.dwProcessId : process_id_;
        if (pid != 0) RunCommand("kill -9 " + std::to_string(pid));
        WaitForProcessEnd(kProcessEndBound);
      }
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
    RemoveInstanceRoot(instance_.root());
  }

  // Waits until the service reports `state`; returns the status seen last.
  SERVICE_STATUS_PROCESS WaitForState(DWORD state, DWORD milliseconds) {
    SERVICE_STATUS_PROCESS status = CurrentStatus();
    while (status.dwCurrentState != state) {
      SERVICE_STATUS_PROCESS next{};
      if (!platform::WaitForServiceStatusChange(service_, status, milliseconds, &next)) break;
      status = Seen(next);
    }
    return status;
  }

  // Waits until the service is stopped and its process has ended (the controller then shows no
  // process id); returns the status seen last. Each wait for a change has the whole bound.
  SERVICE_STATUS_PROCESS WaitForProcessEnd(DWORD milliseconds) {
    SERVICE_STATUS_PROCESS status = CurrentStatus();
    while (status.dwCurrentState != SERVICE_STOPPED || status.dwProcessId != 0) {
      SERVICE_STATUS_PROCESS next{};
      if (!platform::WaitForServiceStatusChange(service_, status, milliseconds, &next)) break;
      status = Seen(next);
    }
    return status;
  }

  SERVICE_STATUS_PROCESS CurrentStatus() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    return Seen(status);
  }

  DWORD CurrentState() {
    SERVICE_STATUS status{};
    QueryServiceStatus(service_, &status);
    return status.dwCurrentState;
  }

  // Sets a value of the Server key before the service starts.
  void SetServerDword(const char* name, DWORD value) {
    HKEY key = nullptr;
    DWORD disposition;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Starts the service and waits until it runs and its pipe is open.
  void StartAndWaitForPipe() {
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
    ASSERT_EQ(WaitForState(SERVICE_RUNNING, 10000).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    // The pipe opens at the end of start-up, shortly after the service reports running.
    for (int i = 0; i < 100 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  bool HasEvent(DWORD id) {
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == id) return true;
    return false;
  }

  // Generous: ending takes the shutdown's two seconds and whatever a loaded machine adds.
  static constexpr DWORD kProcessEndBound = 60000;

  platform_test::TemporaryInstance instance_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;

 private:
  // Keeps the last process id seen, for a process that has to be ended by force.
  const SERVICE_STATUS_PROCESS& Seen(const SERVICE_STATUS_PROCESS& status) {
    if (status.dwProcessId != 0) process_id_ = status.dwProcessId;
    return status;
  }
  DWORD process_id_ = 0;
};

// The same with the service started and its pipe open.
class RunningService : public ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    if (!HasFatalFailure()) StartAndWaitForPipe();
  }
};

}  // namespace e2e
