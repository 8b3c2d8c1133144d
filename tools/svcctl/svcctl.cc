// svcctl: creates, deletes, starts, stops, pauses, continues, interrogates and queries services,
// and runs one in the foreground ("svcctl run NAME"), turning SIGTERM and SIGINT into a stop
// control. Exit status 0 on success and 1 on failure; "run" exits with 0 after a clean stop (the
// service reported SERVICE_STOPPED with Win32 exit code 0) and otherwise with the process's exit
// code (1 when that is 0), and tells a supervisor that asked (NOTIFY_SOCKET) when the service runs
// and when it stops.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "supervisor_notify.h"
#include "tool_errors.h"

namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

int Failure(const std::string& what, DWORD code) { return tools::Failure("svcctl", what, code); }

int Usage() {
  std::fprintf(stderr,
               "usage: svcctl create NAME PATH [ARG...] [--display TEXT] [--start "
               "auto|demand|disabled]\n"
               "       svcctl delete NAME\n"
               "       svcctl start NAME [ARG...]\n"
               "       svcctl stop|pause|continue|interrogate|query NAME\n"
               "       svcctl run NAME [ARG...]\n");
  return 1;
}

void PrintStatus(const char* name, const SERVICE_STATUS_PROCESS& s) {
  std::printf("service            %s\n", name);
  std::printf("state              %s (%lu)\n", StateName(s.dwCurrentState),
              static_cast<unsigned long>(s.dwCurrentState));
  std::string accepts;
  if (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) accepts += " STOP";
  if (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) accepts += " PAUSE_CONTINUE";
  if (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) accepts += " SHUTDOWN";
  std::printf("controls accepted  0x%lx%s\n", static_cast<unsigned long>(s.dwControlsAccepted),
              accepts.c_str());
  std::printf("win32 exit code    %lu (%s)\n", static_cast<unsigned long>(s.dwWin32ExitCode),
              tools::ErrorText(s.dwWin32ExitCode).c_str());
  std::printf("service exit code  %lu\n", static_cast<unsigned long>(s.dwServiceSpecificExitCode));
  std::printf("checkpoint         %lu\n", static_cast<unsigned long>(s.dwCheckPoint));
  std::printf("wait hint          %lu ms\n", static_cast<unsigned long>(s.dwWaitHint));
  std::printf("process id         %lu\n", static_cast<unsigned long>(s.dwProcessId));
}

void PrintChange(const char* name, const SERVICE_STATUS_PROCESS& s) {
  std::printf("%s: %s", name, StateName(s.dwCurrentState));
  if (s.dwCurrentState == SERVICE_STOPPED)
    std::printf(" (win32 exit code %lu, service exit code %lu)",
                static_cast<unsigned long>(s.dwWin32ExitCode),
                static_cast<unsigned long>(s.dwServiceSpecificExitCode));
  else if (s.dwCheckPoint || s.dwWaitHint)
    std::printf(" (checkpoint %lu, wait hint %lu ms)", static_cast<unsigned long>(s.dwCheckPoint),
                static_cast<unsigned long>(s.dwWaitHint));
  std::printf("\n");
  std::fflush(stdout);
}

class Handle {
 public:
  explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseServiceHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status),
                              sizeof *status, &needed);
}

// Waits while the service is in `pending`, as long as it keeps reporting progress within its
// wait hints. Returns the last status seen; *progressed is false when a wait hint ran out.
SERVICE_STATUS_PROCESS WaitWhile(SC_HANDLE service, DWORD pending, SERVICE_STATUS_PROCESS status,
                                 const char* name, bool* progressed) {
  *progressed = true;
  while (status.dwCurrentState == pending) {
    DWORD hint = status.dwWaitHint < 1000 ? 1000 : status.dwWaitHint;
    SERVICE_STATUS_PROCESS next{};
    if (!platform::WaitForServiceStatusChange(service, status, hint, &next)) {
      if (GetLastError() == ERROR_TIMEOUT) *progressed = false;
      return next;
    }
    if (next.dwCurrentState != status.dwCurrentState) PrintChange(name, next);
    status = next;
  }
  return status;
}

int Create(SC_HANDLE scm, const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  std::string name = args[0];
  std::string command;
  std::string display;
  DWORD start = SERVICE_DEMAND_START;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--display" && i + 1 < args.size()) {
      display = args[++i];
    } else if (args[i] == "--start" && i + 1 < args.size()) {
      std::string mode = args[++i];
      if (mode == "auto")
        start = SERVICE_AUTO_START;
      else if (mode == "demand")
        start = SERVICE_DEMAND_START;
      else if (mode == "disabled")
        start = SERVICE_DISABLED;
      else
        return Usage();
    } else {
      // Each word becomes one word of the service's command line; the program's path is made
      // absolute, as the service does not start in the current directory.
      std::string word = args[i];
      if (command.empty() && word.find('/') != std::string::npos && word[0] != '/')
        word = std::filesystem::absolute(word).lexically_normal().string();
      bool quote = word.empty() || word.find_first_of(" \t\"") != std::string::npos;
      if (!command.empty()) command += ' ';
      if (!quote) {
        command += word;
        continue;
      }
      command += '"';
      for (char c : word) {
        if (c == '"') command += '\\';
        command += c;
      }
      command += '"';
    }
  }
  if (command.empty()) return Usage();
  Handle service(CreateServiceA(scm, name.c_str(), display.empty() ? nullptr : display.c_str(),
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr));
  if (!service) return Failure("create " + name, GetLastError());
  std::printf("%s: created\n", name.c_str());
  return 0;
}

// The supervisor's notices for a status: ready once running, stopping once a stop is under way.
std::string NoticeFor(const char* name, const SERVICE_STATUS_PROCESS& s, bool* ready) {
  std::string status = std::string("STATUS=") + name + " " + StateName(s.dwCurrentState);
  if (s.dwCurrentState == SERVICE_RUNNING && !*ready) {
    *ready = true;
    return "READY=1\n" + status;
  }
  if (s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED)
    return "STOPPING=1\n" + status;
  return status;
}

int Run(SC_HANDLE service, const char* name, std::vector<LPCSTR>& arguments) {
  svcctl::SupervisorNotify notify;
  SERVICE_STATUS_PROCESS last{};
  bool ready = false;
  platform::ServiceRunEvents events;
  events.status = [&](const SERVICE_STATUS_PROCESS& s) {
    last = s;
    PrintChange(name, s);
    if (notify.wanted()) notify.Send(NoticeFor(name, s, &ready));
  };
  events.signal = [name](int signal_number, DWORD result) {
    const char* which = signal_number == 15 ? "SIGTERM" : signal_number == 2 ? "SIGINT" : "signal";
    if (result == ERROR_SUCCESS)
      std::printf("%s: %s: stop control sent\n", name, which);
    else if (result == ERROR_IO_PENDING)
      std::printf("%s: %s: stop held until the service runs\n", name, which);
    else if (result == ERROR_PROCESS_ABORTED)
      std::printf("%s: %s again while stopping: process killed\n", name, which);
    else
      std::printf("%s: %s: stop control refused: error %lu: %s\n", name, which,
                  static_cast<unsigned long>(result), tools::ErrorText(result).c_str());
    std::fflush(stdout);
  };
  DWORD exit_code = 0;
  if (!platform::RunService(service, static_cast<DWORD>(arguments.size()), arguments.data(), events,
                            &exit_code))
    return Failure(std::string("run ") + name, GetLastError());
  std::printf("%s: process ended with exit code %lu\n", name,
              static_cast<unsigned long>(exit_code));
  // The service's own last word decides, not the process's exit code (the batch service's process
  // ends with 1 after every stop): a supervisor restarts the service only after a failure.
  bool clean = last.dwCurrentState == SERVICE_STOPPED && last.dwWin32ExitCode == ERROR_SUCCESS &&
               last.dwServiceSpecificExitCode == 0;
  if (clean) return 0;
  int status = static_cast<int>(exit_code & 0xFF);
  return status != 0 ? status : 1;
}

int Control(SC_HANDLE service, const char* name, const std::string& verb) {
  DWORD control = verb == "stop"       ? SERVICE_CONTROL_STOP
                  : verb == "pause"    ? SERVICE_CONTROL_PAUSE
                  : verb == "continue" ? SERVICE_CONTROL_CONTINUE
                                       : SERVICE_CONTROL_INTERROGATE;
  SERVICE_STATUS after{};
  if (!ControlService(service, control, &after)) {
    DWORD error = GetLastError();
    std::fprintf(stderr, "svcctl: %s %s: service is %s\n", verb.c_str(), name,
                 StateName(after.dwCurrentState));
    return Failure(verb + " " + name, error);
  }
  SERVICE_STATUS_PROCESS status{};
  Query(service, &status);
  if (control == SERVICE_CONTROL_INTERROGATE) {
    PrintStatus(name, status);
    return 0;
  }
  PrintChange(name, status);
  DWORD pending = control == SERVICE_CONTROL_STOP    ? SERVICE_STOP_PENDING
                  : control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSE_PENDING
                                                     : SERVICE_CONTINUE_PENDING;
  bool progressed = true;
  status = WaitWhile(service, pending, status, name, &progressed);
  if (!progressed) return Failure(verb + " " + name, ERROR_SERVICE_REQUEST_TIMEOUT);
  DWORD wanted = control == SERVICE_CONTROL_STOP    ? SERVICE_STOPPED
                 : control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSED
                                                    : SERVICE_RUNNING;
  return status.dwCurrentState == wanted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string verb = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  Handle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return Failure("open the service control manager", GetLastError());
  if (verb == "create") return Create(scm.get(), rest);

  const char* name = argv[2];
  bool known = verb == "delete" || verb == "start" || verb == "stop" || verb == "pause" ||
               verb == "continue" || verb == "interrogate" || verb == "query" || verb == "run";
  if (!known) return Usage();
  if (verb != "start" && verb != "run" && argc != 3) return Usage();
  Handle service(OpenServiceA(scm.get(), name, SERVICE_ALL_ACCESS));
  if (!service) return Failure(verb + " " + name, GetLastError());

  std::vector<LPCSTR> arguments;
  for (int i = 3; i < argc; ++i) arguments.push_back(argv[i]);

  if (verb == "delete") {
    if (!DeleteService(service.get())) return Failure(verb + " " + name, GetLastError());
    std::printf("%s: deleted\n", name);
    return 0;
  }
  if (verb == "query") {
    SERVICE_STATUS_PROCESS status{};
    if (!Query(service.get(), &status)) return Failure(verb + " " + name, GetLastError());
    PrintStatus(name, status);
    return 0;
  }
  if (verb == "run") return Run(service.get(), name, arguments);
  if (verb == "start") {
    if (!StartServiceA(service.get(), static_cast<DWORD>(arguments.size()), arguments.data())) {
      DWORD error = GetLastError();
      if (error == ERROR_PROCESS_ABORTED)
        std::fprintf(stderr,
                     "svcctl: start %s: the process ended during start-up; its output is in %s\n",
                     name, platform::ServiceLogPath(name).c_str());
      return Failure(verb + " " + name, error);
    }
    SERVICE_STATUS_PROCESS status{};
    Query(service.get(), &status);
    PrintChange(name, status);
    bool progressed = true;
    status = WaitWhile(service.get(), SERVICE_START_PENDING, status, name, &progressed);
    if (!progressed) return Failure(verb + " " + name, ERROR_SERVICE_REQUEST_TIMEOUT);
    if (status.dwCurrentState == SERVICE_STOPPED) {
      std::fprintf(stderr, "svcctl: start %s: the service stopped while starting; see %s\n", name,
                   platform::ServiceLogPath(name).c_str());
      return 1;
    }
    return 0;
  }
  return Control(service.get(), name, verb);
}
