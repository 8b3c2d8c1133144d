// What the benchmarks over many stored jobs share: a fresh instance directory, the server's state
// opened on its keys as the start-up opens it, and COUNT jobs stored the way the service stores
// them (one made by CreateJob, the others written value for value after it).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/batch_server.h"
#include "job/job_table.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "queue/queue_set.h"

namespace bench {

// Ends the program with `program: WHAT failed (error N)` when `ok` is false.
inline void Check(const char* program, bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s failed (error %lu)\n", program, what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
  }
}

// A new instance directory named PREFIX-XXXXXX below `base`, made this process's instance root
// (and QARDEN_ROOT's, for the commands it runs), with its spool and pipe folders.
inline std::string MakeInstance(const char* program, const std::string& base, const char* prefix) {
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  char* made = mkdtemp(pattern.data());
  Check(program, made != nullptr, "making the instance directory");
  const std::string root = made;
  platform::SetInstanceRoot(root);
  setenv("QARDEN_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/windows/system32/spool");
  std::filesystem::create_directories(root + "/pipes");
  return root;
}

inline HKEY OpenServiceKey(const char* program, const char* name) {
  HKEY key = nullptr;
  std::string path = std::string(kBatchServiceKey) + "\\" + name;
  Check(program,
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS,
        "opening a key");
  return key;
}

// The server's locks, keys and spool root, as the start-up sets them, with the queue set and the
// job table loaded (empty in a new instance).
inline void OpenServer(const char* program, BatchServer& server) {
  SetTheServer(&server);
  InitializeCriticalSection(&server.config_lock);
  InitializeCriticalSection(&server.queue_set_lock);
  InitializeCriticalSection(&server.job_table_lock);
  server.locks_initialised = true;
  server.server_key = OpenServiceKey(program, "Server");
  server.queues_key = OpenServiceKey(program, "Queues");
  server.jobs_key = OpenServiceKey(program, "Jobs");
  char system_directory[MAX_PATH] = {};
  GetSystemDirectoryA(system_directory, sizeof system_directory);
  server.spool_root_ = std::string(system_directory) + "\\spool\\batch";
  CreateDirectoryA(server.spool_root_.c_str(), nullptr);
  Check(program, LoadQueues() && LoadJobs(), "loading the empty sets");
}

// Copies every value of `from` into a new key `id` under `jobs`.
inline void StoreCopy(const char* program, HKEY jobs, HKEY from, const std::string& id) {
  HKEY key = nullptr;
  Check(program,
        RegCreateKeyExA(jobs, id.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS,
        "creating a job key");
  for (DWORD index = 0;; ++index) {
    char name[256];
    BYTE data[1024];
    DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
    if (RegEnumValueA(from, index, name, &name_size, nullptr, &type, data, &data_size) !=
        ERROR_SUCCESS)
      break;
    RegSetValueExA(key, name, 0, type, data, data_size);
  }
  RegCloseKey(key);
}

// Queue "Bench" with `count` stored jobs (ids 1.b, 2.b, ... after the model's own), then the queue
// set and the job table emptied as before a start-up: the caller loads them as it measures.
inline void StoreJobs(const char* program, BatchServer& server, long count) {
  Check(program, CreateQueue("Bench", QueueTypeBatch) != nullptr, "creating the queue");
  auto model = CreateJob(0, "Bench", nullptr, FALSE);
  Check(program, model != nullptr, "creating the model job");
  Check(program,
        model->SetOwner("host\\someone") && model->SetJobName("bench job") &&
            model->SetScriptName("bench.cmd"),
        "filling the model job");
  HANDLE script = CreateFileA(model->script().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(program, script != INVALID_HANDLE_VALUE, "writing the script");
  DWORD written = 0;
  WriteFile(script, "echo bench\r\n", 12, &written, nullptr);
  CloseHandle(script);
  Check(program, model->AddScriptSize(model->script().c_str()), "activating the model job");
  HKEY model_key = nullptr;
  Check(
      program,
      RegOpenKeyExA(server.jobs_key, model->id().c_str(), 0, KEY_READ, &model_key) == ERROR_SUCCESS,
      "opening the model key");
  for (long i = 1; i < count; ++i)
    StoreCopy(program, server.jobs_key, model_key, std::to_string(i) + ".b");
  RegCloseKey(model_key);
  model.reset();
  FreeQueues();
  FreeJobs();
}

}  // namespace bench
