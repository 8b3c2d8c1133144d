// Launch cost against the caller's memory: the time from CreateProcessA to the first byte the new
// process writes on a pipe, with the caller holding about 0 and then about 1 GB of touched memory.
// A launch that copied the caller's page tables would grow with the memory; ours should not.
// Usage: launch_bench [ROUNDS] (default 200 per memory size).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// One launch of "/bin/echo x" (suspended and resumed when `suspended`); the microseconds until its
// first byte arrived, or -1.
double LaunchOnce(bool suspended) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  char line[] = "/bin/echo x";
  PROCESS_INFORMATION pi{};
  Clock::time_point start = Clock::now();
  BOOL created = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE,
                                suspended ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &pi);
  if (created && suspended) ResumeThread(pi.hThread);
  CloseHandle(write_end);
  char byte = 0;
  DWORD got = 0;
  bool read = created && ReadFile(read_end, &byte, 1, &got, nullptr) && got == 1;
  Clock::time_point end = Clock::now();
  if (created) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(read_end);
  if (!read) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void Measure(const char* label, int rounds, bool suspended) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    double t = LaunchOnce(suspended);
    if (t < 0) {
      std::printf("%s: launch failed (error %lu)\n", label,
                  static_cast<unsigned long>(GetLastError()));
      return;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[static_cast<size_t>(q * (times.size() - 1))]; };
  std::printf("%-34s median %8.0f us   p10 %8.0f us   p90 %8.0f us   (%d launches)\n", label,
              at(0.5), at(0.1), at(0.9), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 1) rounds = 1;
  Measure("~0 GB held, started", rounds, false);
  Measure("~0 GB held, suspended + resumed", rounds, true);
  constexpr size_t kHeld = size_t{1} << 30;
  std::unique_ptr<char[]> held(new char[kHeld]);
  for (size_t i = 0; i < kHeld; i += 4096) held[i] = 1;
  Measure("~1 GB held, started", rounds, false);
  Measure("~1 GB held, suspended + resumed", rounds, true);
  // Keep the memory alive (and touched) to the end.
  long sum = 0;
  for (size_t i = 0; i < kHeld; i += 1 << 20) sum += held[i];
  std::printf("(held checksum %ld)\n", sum);
  return 0;
}
