// Event log benchmark: the rate of ReportEventA (one committed record per call, three insertion
// strings and 16 bytes of data, as the service's request events carry) from one process and from
// four processes at once, and the rate of reading the records back with ReadEventLogA.
// Usage: eventlog_bench [DIRECTORY] (default /var/tmp); each run works in a fresh instance below it
// and removes it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/instance.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Write(int count) {
  HANDLE source = RegisterEventSourceA(nullptr, "Batch Service");
  if (!source) return false;
  LPCSTR strings[] = {"12345.HOST", "batch", ""};
  BYTE data[16] = {};
  for (int i = 0; i < count; ++i)
    if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 1, 0x40000024, nullptr, 3, sizeof data,
                      strings, data))
      return false;
  return DeregisterEventSource(source);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  std::string root = base + "/eventlog-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  platform::SetInstanceRoot(root);

  constexpr int kOne = 5000, kEach = 2000, kProcesses = 4;
  auto start = Clock::now();
  if (!Write(kOne)) return std::fprintf(stderr, "eventlog_bench: write failed\n"), 1;
  double one = kOne / Seconds(start);

  start = Clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) _exit(Write(kEach) ? 0 : 1);
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double many = kProcesses * kEach / Seconds(start);
  if (!ok) return std::fprintf(stderr, "eventlog_bench: a writer failed\n"), 1;

  HANDLE log = OpenEventLogA(nullptr, "Application");
  std::vector<BYTE> buffer(64 * 1024);
  DWORD got = 0, needed = 0, records = 0;
  start = Clock::now();
  while (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                       buffer.size(), &got, &needed)) {
    for (DWORD at = 0; at < got; at += *reinterpret_cast<DWORD*>(buffer.data() + at)) ++records;
  }
  double read = records / Seconds(start);
  CloseEventLog(log);

  std::printf("eventlog_bench (%s)\n", base.c_str());
  std::printf("  ReportEventA, 1 process:          %9.0f records/s\n", one);
  std::printf("  ReportEventA, %d processes at once: %9.0f records/s in all\n", kProcesses, many);
  std::printf("  ReadEventLogA, forwards:          %9.0f records/s (%lu records)\n", read,
              static_cast<unsigned long>(records));
  std::filesystem::remove_all(root);
  return 0;
}
