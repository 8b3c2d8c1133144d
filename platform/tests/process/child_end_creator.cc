// Helper of the tests of children that end with their creator: creates /bin/sleep 300 (suspended,
// then resumed, as job launches do) with the setting of SetChildrenEndWithProcess that its
// argument names ("ends" or "stays"), prints the child's process id and waits without end. The
// test kills it and looks at the child.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "ends") != 0 && std::strcmp(argv[1], "stays") != 0)) {
    std::fprintf(stderr, "usage: child_end_creator ends|stays\n");
    return 2;
  }
  platform::SetChildrenEndWithProcess(std::strcmp(argv[1], "ends") == 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  char line[] = "/bin/sleep 300";
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &pi))
    return 1;
  ResumeThread(pi.hThread);
  std::string text = std::to_string(pi.dwProcessId) + "\n";
  if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
  for (;;) pause();
}
