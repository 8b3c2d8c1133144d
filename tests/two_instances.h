// End-to-end test support: two instances of the system on this machine, each with its own root,
// computer name and host table naming the other (kind "instance"), so that \\OTHER\pipe\BatchPipe
// of one reaches the other's service. The test process switches between the two roots (Use) and
// runs client programs in either.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "instance_cleanup.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "qclient/protocol.h"
#include "service_instance.h"

namespace e2e {

// One instance: its root (made and removed with the object), its computer name and its service.
class Instance {
 public:
  explicit Instance(std::string name) : name_(std::move(name)) {
    char pattern[] = "/tmp/qarden-peer-XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = made ? made : "";
  }
  ~Instance() {
    Stop();
    if (!root_.empty()) RemoveInstanceRoot(root_);
    platform::SetInstanceRoot("");
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& root() const { return root_; }
  const std::string& name() const { return name_; }

  // Makes the instance ready (scripts/new-instance) with its computer name.
  void Prepare() {
    Use();
    ASSERT_EQ(RunCommand(std::string(kSourceDir) + "/scripts/new-instance " + root_ + " " +
                         kBinDir + " >/dev/null"),
              0);
    ASSERT_TRUE(platform::WriteSetting("computername", name_));
  }

  // Writes the host table (readable by every account, as clients read it).
  void WriteHosts(const std::string& text) {
    std::string path = root_ + "/hosts";
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  void SetServerDword(const char* name, DWORD value) {
    Use();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Starts the service and waits until its pipe is open. With `netns`, the service runs in that
  // network namespace (svcctl started there).
  void Start(const std::string& netns = "") {
    Use();
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceA(manager_, "JOBHALL", SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr);
    if (netns.empty()) {
      ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
    } else {
      ASSERT_EQ(RunCommand("QARDEN_ROOT=" + root_ + " ip netns exec " + netns + " " + kBinDir +
                           "/svcctl start JOBHALL >/dev/null"),
                0);
    }
    ASSERT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    for (int i = 0; i < 200 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(WaitNamedPipeA(qclient::kBatchPipeName, 0));
  }

  void Stop() {
    if (!service_) return;
    Use();
    SERVICE_STATUS status{};
    ControlService(service_, SERVICE_CONTROL_STOP, &status);
    SERVICE_STATUS_PROCESS last = WaitFor(SERVICE_STOPPED);
    while (last.dwProcessId != 0) {
      SERVICE_STATUS_PROCESS next{};
      if (!platform::WaitForServiceStatusChange(service_, last, kBound, &next)) break;
      last = next;
    }
    EXPECT_EQ(last.dwProcessId, 0u) << "the service's process did not end";
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
    service_ = nullptr;
    manager_ = nullptr;
  }

  // Makes this instance the test process's own.
  void Use() const { platform::SetInstanceRoot(root_); }

 private:
  static constexpr DWORD kBound = 60000;

  SERVICE_STATUS_PROCESS WaitFor(DWORD state) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    while (status.dwCurrentState != state) {
      SERVICE_STATUS_PROCESS next{};
      if (!platform::WaitForServiceStatusChange(service_, status, kBound, &next)) break;
      status = next;
    }
    return status;
  }

  std::string name_;
  std::string root_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// A computer name of at most 15 characters for this test process.
inline std::string PeerName(const char* prefix) {
  return std::string(prefix) + std::to_string(::getpid() % 100000);
}

}  // namespace e2e
