// What /proc shows of a process for tests that wait for processes to end: its state letter, and
// whether it has ended (gone, or a zombie that nobody reaped yet).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace platform_test {

// The state letter of /proc/<pid>/stat ("R", "S", "Z", ...); "" when the process is gone.
inline std::string ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  // The name may hold blanks and parentheses: the state follows the last ')'.
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

// Whether the process no longer runs: gone, or a zombie.
inline bool ProcessEnded(pid_t pid) {
  std::string state = ProcessState(pid);
  return state.empty() || state == "Z" || state == "X";
}

}  // namespace platform_test
