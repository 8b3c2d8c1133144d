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
#include "stored_jobs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

constexpr const char* kProgram = "job_list_bench";

void Check(bool ok, const char* what) { bench::Check(kProgram, ok, what); }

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
  const std::string root = bench::MakeInstance(kProgram, base, "qarden-list-bench");
  BatchServer server;
  server.security_descriptor = security::BuildDefaultServerSD();
  bench::OpenServer(kProgram, server);
  server.secured = {&server.security_descriptor, &server.config_lock, server.server_key};
  bench::StoreJobs(kProgram, server, count);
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
