// Job listing benchmark: 10,000 stored jobs listed at level 1, timed in the service (the list
// handler building its sized reply, as a connection thread runs it) and in the command (qstatus,
// from its start to its exit, against this process serving the batch pipe with the same handler,
// so that the figure holds its two exchanges, the decoding and the table). Usage:
// job_list_bench [COUNT [DIRECTORY]] (defaults 10000 and /var/tmp); the run works in a fresh
// instance directory below DIRECTORY and removes it. Goals: at most 20 ms in the service and at
// most 100 ms for the command.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/control_handlers.h"
#include "host/batch_server.h"
#include "job/job_table.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "qclient/job_records.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "request/codec.h"
#include "request/dispatch.h"
#include "security/access_control.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "job_list_bench: %s failed (error %lu)\n", what,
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

// Copies every value of `from` into a new key `id` under `jobs`.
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One list request at level 1 through the request table, as a connection thread makes it.
double ListOnce(const char* queue, DWORD* count) {
  MessageBody request, reply;
  InitBody(&request);
  InitBody(&reply);
  AddNumber(kJobLevelSummary, &request);
  AddNumber(0xFFFFFFFF, &request);
  AddString(queue, &request);
  Clock::time_point begin = Clock::now();
  DWORD status = DispatchRequest(REQUEST_ENUM_JOBS, request, &reply, nullptr, 1);
  double ms = Milliseconds(begin);
  Check(status == 0, "listing the jobs");
  *count = reply.numberCount ? reply.numbers[0] : 0;
  FreeBody(&reply);
  FreeBody(&request);
  return ms;
}

HANDLE NewInstance() {
  HANDLE pipe = CreateNamedPipeA(qclient::kBatchPipeName, PIPE_ACCESS_DUPLEX, 0,
                                 PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  Check(pipe != INVALID_HANDLE_VALUE, "making the pipe");
  return pipe;
}

// Serves the batch pipe with the request table until `stop`, one request per connection. As the
// service's listener does, the next instance exists before a connected client is answered, so a
// client that asks again at once finds it.
void Serve(HANDLE first, std::atomic<bool>* stop) {
  HANDLE pipe = first;
  while (!stop->load()) {
    BOOL connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    HANDLE next = NewInstance();
    if (connected) {
      MessageBody request, reply;
      InitBody(&request);
      InitBody(&reply);
      DWORD code = 0;
      WORD version = 0;
      if (ReadRequest(pipe, &request, &code, &version)) {
        DWORD status = DispatchRequest(code, request, &reply, pipe, version);
        WriteStatus(pipe, status);
        if (status == 0) WriteReply(pipe, code, reply, version);
        FreeBody(&reply);
      }
      FreeBody(&request);
      FlushFileBuffers(pipe);
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    pipe = next;
  }
  CloseHandle(pipe);
}

// Runs `program` with its output to /dev/null; the milliseconds from its start to its exit.
double RunCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Clock::time_point begin = Clock::now();
  pid_t child = 0;
  Check(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0,
        "starting the command");
  int status = 0;
  waitpid(child, &status, 0);
  double ms = Milliseconds(begin);
  posix_spawn_file_actions_destroy(&actions);
  Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "running the command");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const std::string base = argc > 2 ? argv[2] : "/var/tmp";
  std::string pattern = base + "/qarden-list-bench-XXXXXX";
  char* made = mkdtemp(pattern.data());
  Check(made != nullptr, "making the instance directory");
  const std::string root = made;
  platform::SetInstanceRoot(root);
  setenv("QARDEN_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/windows/system32/spool");
  std::filesystem::create_directories(root + "/pipes");

  BatchServer server;
  SetTheServer(&server);
  InitializeCriticalSection(&server.config_lock);
  InitializeCriticalSection(&server.queue_set_lock);
  InitializeCriticalSection(&server.job_table_lock);
  server.locks_initialised = true;
  server.server_key = OpenKey("Server");
  server.queues_key = OpenKey("Queues");
  server.jobs_key = OpenKey("Jobs");
  server.security_descriptor = security::BuildDefaultServerSD();
  server.secured = {&server.security_descriptor, &server.config_lock, server.server_key};
  char system_directory[MAX_PATH] = {};
  GetSystemDirectoryA(system_directory, sizeof system_directory);
  server.spool_root_ = std::string(system_directory) + "\\spool\\batch";
  CreateDirectoryA(server.spool_root_.c_str(), nullptr);
  Check(LoadQueues() && LoadJobs(), "loading the empty sets");
  Check(CreateQueue("Bench", QueueTypeBatch) != nullptr, "creating the queue");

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
  for (long i = 1; i < count; ++i) StoreCopy(server.jobs_key, model_key, std::to_string(i) + ".b");
  RegCloseKey(model_key);
  FreeQueues();
  FreeJobs();
  model.reset();
  Check(LoadQueues() && LoadJobs(), "loading the jobs");
  control::RegisterControlHandlers();

  constexpr int kRounds = 21;
  for (const char* queue : {"", "Bench"}) {
    std::vector<double> times;
    DWORD listed = 0;
    for (int i = 0; i < kRounds; ++i) times.push_back(ListOnce(queue, &listed));
    std::printf(
        "service: %lu jobs at level 1 (%s): median %.2f ms, best %.2f ms (goal: at most "
        "20 ms)\n",
        static_cast<unsigned long>(listed), *queue ? "one queue" : "the whole server",
        Median(times), *std::min_element(times.begin(), times.end()));
  }

  std::atomic<bool> stop{false};
  std::thread serving(Serve, NewInstance(), &stop);
  const std::string qstatus = std::string(QARDEN_BIN_DIR) + "/qstatus";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--queue", "Bench"},
        std::vector<std::string>{"--json"}}) {
    std::vector<double> times;
    for (int i = 0; i < 11; ++i) times.push_back(RunCommand(qstatus, args));
    std::string shown = "qstatus";
    for (const std::string& arg : args) shown += " " + arg;
    std::printf("command: %s, %ld jobs: median %.1f ms, best %.1f ms (goal: at most 100 ms)\n",
                shown.c_str(), count, Median(times), *std::min_element(times.begin(), times.end()));
  }
  stop.store(true);
  // Wakes the server thread's last wait.
  HANDLE wake = CreateFileA(qclient::kBatchPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
  serving.join();

  FreeQueues();
  FreeJobs();
  DestroyPrivateObjectSecurity(&server.security_descriptor);
  SetTheServer(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
