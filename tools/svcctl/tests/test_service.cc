// A small service for svcctl's tests. It reports its states as the batch service does (start
// pending with checkpoints 1 to 3, running, paused, stop pending, stopped) and appends every state
// it reports and every control it receives to <root>/test_service.journal. Options (in its command
// line): --exit N (process exit code after the dispatcher returned, default 1), --slow-start MS
// (wait that long between start checkpoints), --vanish (end the process while running, without
// reporting stopped), --dispatch-twice (call the dispatcher again from the main routine),
// --stop-error N (the Win32 exit code it reports with SERVICE_STOPPED), --exit-early N (write a
// line to standard error and exit with N before the dispatcher starts). Run from a shell it says
// why the dispatcher failed and exits with 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE g_stop = nullptr;
DWORD g_slow_start = 0;
bool g_vanish = false;
bool g_dispatch_twice = false;
char g_name[] = "TESTSVC";
void WINAPI ServiceMain(DWORD argc, LPSTR* argv);
const SERVICE_TABLE_ENTRYA g_table[] = {{g_name, ServiceMain}, {nullptr, nullptr}};
DWORD g_stop_error = 0;

void Journal(const std::string& line) {
  std::string path = platform::InstancePath("test_service.journal");
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Report(DWORD state, DWORD checkpoint, DWORD wait_hint) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  g_status.dwCheckPoint = checkpoint;
  g_status.dwWaitHint = wait_hint;
  Journal("status " + std::to_string(state) + " " + std::to_string(checkpoint));
  if (!SetServiceStatus(g_handle, &g_status))
    Journal("SetServiceStatus failed " + std::to_string(GetLastError()));
}

void WINAPI Handler(DWORD control) {
  Journal("control " + std::to_string(control));
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING, 1, 9000);
      Journal("stop handler ran");
      SetEvent(g_stop);
      break;
    case SERVICE_CONTROL_PAUSE:
      Report(g_status.dwCurrentState == SERVICE_RUNNING ? SERVICE_PAUSED : g_status.dwCurrentState,
             0, 0);
      break;
    case SERVICE_CONTROL_CONTINUE:
      Report(g_status.dwCurrentState == SERVICE_PAUSED ? SERVICE_RUNNING : g_status.dwCurrentState,
             0, 0);
      break;
    default:
      Report(g_status.dwCurrentState, 0, 0);
  }
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  std::string line = "main";
  for (DWORD i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  Journal(line);
  if (std::getenv("NOTIFY_SOCKET")) Journal("NOTIFY_SOCKET inherited");
  g_handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (!g_handle) {
    Journal("RegisterServiceCtrlHandlerA failed " + std::to_string(GetLastError()));
    return;
  }
  if (g_dispatch_twice) {
    BOOL again = StartServiceCtrlDispatcherA(g_table);
    Journal(again ? "second dispatcher ran"
                  : "second dispatcher failed " + std::to_string(GetLastError()));
  }
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (DWORD checkpoint = 1; checkpoint <= 3; ++checkpoint) {
    Report(SERVICE_START_PENDING, checkpoint, 3000);
    if (g_slow_start) Sleep(g_slow_start);
  }
  Report(SERVICE_RUNNING, 0, 0);
  if (g_vanish) {
    Journal("vanishing");
    std::_Exit(3);
  }
  WaitForSingleObject(g_stop, INFINITE);
  Sleep(100);  // stay stop pending for a moment, as a real shutdown would
  g_status.dwWin32ExitCode = g_stop_error;
  Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) exit_code = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--slow-start") == 0 && i + 1 < argc)
      g_slow_start = static_cast<DWORD>(std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--vanish") == 0) g_vanish = true;
    if (std::strcmp(argv[i], "--dispatch-twice") == 0) g_dispatch_twice = true;
    if (std::strcmp(argv[i], "--stop-error") == 0 && i + 1 < argc)
      g_stop_error = static_cast<DWORD>(std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--exit-early") == 0 && i + 1 < argc) {
      std::fprintf(stderr, "test_service: ending before the dispatcher\n");
      return std::atoi(argv[++i]);
    }
  }
  if (!StartServiceCtrlDispatcherA(g_table)) {
    std::fprintf(stderr, "test_service: StartServiceCtrlDispatcherA failed with %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  Journal("dispatcher returned");
  return exit_code;
}
