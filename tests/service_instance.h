// End-to-end test support: a fresh instance root made by scripts/new-instance for the built
// programs, and the service JOBHALL in it driven through the service control manager.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "qclient/protocol.h"
#include "testing/event_records.h"
#include "testing/test_instance.h"

namespace e2e {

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

  void TearDown() override {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service_, &status) && status.dwCurrentState != SERVICE_STOPPED) {
      ControlService(service_, SERVICE_CONTROL_STOP, &status);
      SERVICE_STATUS_PROCESS last = WaitForState(SERVICE_STOPPED, 20000);
      // A service that did not stop must not outlive its instance root.
      if (last.dwCurrentState != SERVICE_STOPPED && last.dwProcessId != 0)
        RunCommand("kill -9 " + std::to_string(last.dwProcessId));
    }
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
  }

  // Waits until the service reports `state`; returns the status seen last.
  SERVICE_STATUS_PROCESS WaitForState(DWORD state, DWORD milliseconds) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    while (status.dwCurrentState != state) {
      SERVICE_STATUS_PROCESS next{};
      if (!platform::WaitForServiceStatusChange(service_, status, milliseconds, &next)) break;
      status = next;
    }
    return status;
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

  bool HasEvent(DWORD id) {
    for (const auto& record : platform_test::ReadEvents())
      if (record.id == id) return true;
    return false;
  }

  platform_test::TemporaryInstance instance_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// The same with the service started and its pipe open.
class RunningService : public ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
    ASSERT_EQ(WaitForState(SERVICE_RUNNING, 10000).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    // The pipe opens at the end of start-up, shortly after the service reports running.
    for (int i = 0; i < 100 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

}  // namespace e2e
