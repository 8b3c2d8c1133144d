// Job loading benchmark: the time the start-up takes to load stored jobs (LoadJobs over the Jobs
// key, each job read value by value, activated and entered in its queue and the job table), and
// the heap each loaded job holds. The jobs are stored first the way the service stores them (one
// made by CreateJob, the others written value for value after it). Usage:
// jobs_load_bench [COUNT [DIRECTORY]] (defaults 100000 and /var/tmp); each run works in a fresh
// instance directory below DIRECTORY and removes it. Goal: under 2 s and at most 4 KiB a job.
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/batch_server.h"
#include "job/job_table.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "queue/queue_set.h"
#include "queue/registry_values.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "jobs_load_bench: %s failed (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
  }
}

HKEY OpenKey(const char* name) {
  HKEY key = nullptr;
  std::string path = std::string(kBatchServiceKey) + "\\" + name;
  Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS,
        "opening a key");
  return key;
}

// Copies every value of `from` into a new key `id` under `jobs`, with its own id's spool values.
void StoreCopy(HKEY jobs, HKEY from, const std::string& id) {
  HKEY key = nullptr;
  Check(RegCreateKeyExA(jobs, id.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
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

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const std::string base = argc > 2 ? argv[2] : "/var/tmp";
  std::string pattern = base + "/qarden-jobs-bench-XXXXXX";
  char* made = mkdtemp(pattern.data());
  Check(made != nullptr, "making the instance directory");
  const std::string root = made;
  platform::SetInstanceRoot(root);
  std::filesystem::create_directories(root + "/windows/system32/spool");

  BatchServer server;
  SetTheServer(&server);
  InitializeCriticalSection(&server.config_lock);
  InitializeCriticalSection(&server.queue_set_lock);
  InitializeCriticalSection(&server.job_table_lock);
  server.locks_initialised = true;
  server.server_key = OpenKey("Server");
  server.queues_key = OpenKey("Queues");
  server.jobs_key = OpenKey("Jobs");
  char system_directory[MAX_PATH] = {};
  GetSystemDirectoryA(system_directory, sizeof system_directory);
  server.spool_root_ = std::string(system_directory) + "\\spool\\batch";
  CreateDirectoryA(server.spool_root_.c_str(), nullptr);
  Check(LoadQueues() && LoadJobs(), "loading the empty sets");
  Check(CreateQueue("Bench", QueueTypeBatch) != nullptr, "creating the queue");

  // One job made as the service makes it; the others are copies of its values.
  auto model = CreateJob(0, "Bench", nullptr, FALSE);
  Check(model != nullptr, "creating the model job");
  Check(model->SetOwner("host\\someone") && model->SetJobName("bench job") &&
            model->SetScriptName("bench.cmd"),
        "filling the model job");
  HANDLE script = CreateFileA(model->script().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(script != INVALID_HANDLE_VALUE, "writing the script");
  DWORD written = 0;
  WriteFile(script, "echo bench\r\n", 12, &written, nullptr);
  CloseHandle(script);
  Check(model->AddScriptSize(model->script().c_str()), "activating the model job");
  HKEY model_key = nullptr;
  Check(
      RegOpenKeyExA(server.jobs_key, model->id().c_str(), 0, KEY_READ, &model_key) == ERROR_SUCCESS,
      "opening the model key");
  Clock::time_point stored = Clock::now();
  for (long i = 1; i < count; ++i) StoreCopy(server.jobs_key, model_key, std::to_string(i) + ".b");
  RegCloseKey(model_key);
  std::printf("stored %ld jobs in %.1f s\n", count, Seconds(stored));

  // As at a start-up: the queue set and the job table are empty, the queues load first.
  FreeQueues();
  FreeJobs();
  model.reset();
  Check(LoadQueues(), "loading the queue");
  malloc_trim(0);
  size_t heap_before = HeapInUse();
  Clock::time_point loading = Clock::now();
  Check(LoadJobs(), "loading the jobs");
  double load_seconds = Seconds(loading);
  size_t heap_after = HeapInUse();
  size_t loaded = JobSnapshot().size();
  std::printf("loaded %zu jobs in %.3f s (%.1f us a job; goal: 100000 in under 2 s)\n", loaded,
              load_seconds, load_seconds * 1e6 / static_cast<double>(loaded ? loaded : 1));
  std::printf(
      "heap held per loaded job: %.0f bytes (goal: at most 4096)\n",
      static_cast<double>(heap_after - heap_before) / static_cast<double>(loaded ? loaded : 1));

  FreeQueues();
  FreeJobs();
  SetTheServer(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return loaded == static_cast<size_t>(count) ? 0 : 1;
}
