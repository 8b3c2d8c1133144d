// Test support for queues and jobs: a server in a temporary instance with its three locks, the
// Server, Queues and Jobs keys open, an empty queue set and job table, a spool root, and the
// affinity functions loaded, as the start-up leaves them before it loads anything.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "queue/affinity.h"
#include "queue/queue_set.h"
#include "queue/registry_values.h"

namespace queue_test {

inline constexpr char kQueuesPath[] = "SOFTWARE\\Corvath\\Batch Service\\Queues";
inline constexpr char kJobsPath[] = "SOFTWARE\\Corvath\\Batch Service\\Jobs";

inline HKEY CreateKey(const std::string& path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

inline bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// The names of a key's values in the order they were first written.
inline std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name, size);
  }
  return names;
}

inline DWORD Dword(HKEY key, const char* name) {
  DWORD value = 0xDEADBEEF;
  EXPECT_TRUE(regval::ReadDword(key, name, &value)) << name;
  return value;
}

class ServerFixture : public host_test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    InitializeCriticalSection(&server_.config_lock);
    InitializeCriticalSection(&server_.queue_set_lock);
    InitializeCriticalSection(&server_.job_table_lock);
    server_.locks_initialised = true;
    server_.server_key = CreateKey("SOFTWARE\\Corvath\\Batch Service\\Server");
    server_.queues_key = CreateKey(kQueuesPath);
    server_.jobs_key = CreateKey(kJobsPath);
    server_.queue_set = std::make_shared<QueueSet>();
    std::filesystem::create_directories(instance_.root() + "/windows/system32/spool");
    char system_directory[MAX_PATH] = {};
    GetSystemDirectoryA(system_directory, sizeof system_directory);
    server_.spool_root_ = std::string(system_directory) + "\\spool\\batch";
    CreateDirectoryA(server_.spool_root_.c_str(), nullptr);
    queue::LoadAffinityFunctions();
  }
  void TearDown() override {
    server_.job_table.reset();
    server_.queue_set.reset();
    queue::UnloadAffinityFunctions();
    for (HKEY* key : {&server_.server_key, &server_.queues_key, &server_.jobs_key}) {
      RegCloseKey(*key);
      *key = nullptr;
    }
    DeleteCriticalSection(&server_.config_lock);
    DeleteCriticalSection(&server_.queue_set_lock);
    DeleteCriticalSection(&server_.job_table_lock);
    server_.locks_initialised = false;
    HostFixture::TearDown();
  }

  HKEY OpenQueueKey(const std::string& name) {
    return CreateKey(std::string(kQueuesPath) + "\\" + name);
  }
};

}  // namespace queue_test
