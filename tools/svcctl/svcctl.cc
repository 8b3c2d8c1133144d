// svcctl: creates, deletes, starts, stops, pauses, continues, interrogates and queries services
// (also as JSON), and runs one in the foreground ("svcctl run NAME"), turning SIGTERM and SIGINT
// into a stop control. Exit status 0 on success, 1 on failure, 2 on a usage error; "run" exits
// with 0 after a clean stop (the service reported SERVICE_STOPPED with Win32 exit code 0) and
// otherwise with the process's exit code (1 when that is 0), and tells a supervisor that asked
// (NOTIFY_SOCKET) when the service runs and when it stops.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/supervisor_notify.h"
#include "platform/win32.h"
#include "tools/command.h"

namespace {

// These words appear in the plain output, the JSON, the supervisor's status and the error
// messages, so changing one changes what scripts may read. A zeroed status has state 0, which is
// none of the cases and gives UNKNOWN.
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

constexpr const char kProgram[] = "svcctl";

constexpr const char kUsage[] =
    R"(usage: svcctl create NAME PROGRAM [ARG...] [--display TEXT] [--start auto|demand|disabled]
       svcctl delete NAME
       svcctl start NAME [ARG...]
       svcctl stop|pause|continue|interrogate NAME
       svcctl query NAME [--json]
       svcctl run NAME [ARG...]
       svcctl --help | --version

  create       register the service NAME; PROGRAM and its ARGs are its command line
               (--display: its display name; --start: its start type, default demand)
  delete       remove NAME (at once when stopped, else once it stops)
  start        start NAME with ARGs and wait until it runs
  stop, pause, continue
               send the control and wait until the service reaches the state it asks for
  interrogate  ask the service for its status and show it
  query        show the status the manager has (--json: as one JSON object)
  run          run NAME in the foreground under this terminal (or systemd) until its process
               ends; SIGTERM and SIGINT become a stop control; the exit status is the process's

Exit status: 0 done, 1 failed, 2 usage error; run: the service process's exit code.
The services are those of the instance root in QARDEN_ROOT (default /var/lib/qarden).
)";

const tools::CommandInfo kCommand{kProgram, kUsage};

// Puts the program's name in front and hands back the exit status, so that callers can report and
// return in one statement.
int Failure(const std::string& what, DWORD code) { return tools::Failure(kProgram, what, code); }

// The names of the accepted controls, as query shows them.
std::vector<std::string> AcceptedControls(DWORD accepted) {
  // Bits other than these three get no name; PrintStatus and PrintStatusJson therefore give the
  // raw mask as well.
  std::vector<std::string> names;
  if (accepted & SERVICE_ACCEPT_STOP) names.push_back("STOP");
  if (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) names.push_back("PAUSE_CONTINUE");
  if (accepted & SERVICE_ACCEPT_SHUTDOWN) names.push_back("SHUTDOWN");
  return names;
}

// Prints the full report for query and interrogate. State, controls and Win32 exit code appear
// both as numbers and as words, so a value without a name can still be read.
void PrintStatus(const char* name, const SERVICE_STATUS_PROCESS& s) {
  std::printf("service            %s\n", name);
  std::printf("state              %s (%lu)\n", StateName(s.dwCurrentState),
              static_cast<unsigned long>(s.dwCurrentState));
  std::string accepts;
  for (const std::string& control : AcceptedControls(s.dwControlsAccepted))
    accepts += " " + control;
  std::printf("controls accepted  0x%lx%s\n", static_cast<unsigned long>(s.dwControlsAccepted),
              accepts.c_str());
  std::printf("win32 exit code    %lu (%s)\n", static_cast<unsigned long>(s.dwWin32ExitCode),
              tools::ErrorText(s.dwWin32ExitCode).c_str());
  std::printf("service exit code  %lu\n", static_cast<unsigned long>(s.dwServiceSpecificExitCode));
  std::printf("checkpoint         %lu\n", static_cast<unsigned long>(s.dwCheckPoint));
  std::printf("wait hint          %lu ms\n", static_cast<unsigned long>(s.dwWaitHint));
  std::printf("process id         %lu\n", static_cast<unsigned long>(s.dwProcessId));
}

// The status as data: one JSON object; "pid" is null when no process is known.
void PrintStatusJson(const char* name, const SERVICE_STATUS_PROCESS& s) {
  // The ordered form keeps the keys in the order written here. Each element is a pair that starts
  // with a string, which is what makes the library build an object and not an array.
  nlohmann::ordered_json out = {
      {"service", name},
      {"state", StateName(s.dwCurrentState)},
      {"state_code", s.dwCurrentState},
      {"controls_accepted", AcceptedControls(s.dwControlsAccepted)},
      {"controls_accepted_code", s.dwControlsAccepted},
      {"win32_exit_code", s.dwWin32ExitCode},
      {"win32_exit_text", tools::ErrorText(s.dwWin32ExitCode)},
      {"service_exit_code", s.dwServiceSpecificExitCode},
      {"checkpoint", s.dwCheckPoint},
      {"wait_hint_ms", s.dwWaitHint},
      {"pid", s.dwProcessId ? nlohmann::ordered_json(s.dwProcessId) : nlohmann::ordered_json()}};
  std::printf("%s\n", out.dump(2).c_str());
}

// Gives one line per change of state. A stopped service shows its two exit codes; otherwise the
// checkpoint and wait hint appear when either is nonzero.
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
  // Standard output is usually buffered in full when it goes to a pipe or file, so without the
  // flush a watcher would see the changes late.
  std::fflush(stdout);
}

// Owns one service or manager handle and closes it at the end of its scope, which covers the many
// early returns in Svcctl.
class Handle {
 public:
  explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseServiceHandle(h_);
  }
  // A copy would hold the same handle and close it a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Lends the handle; the caller must neither close it nor keep it longer than this object lives.
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Fills *status with the process form of the status, which has the process id. When it returns
// false, the reason is left in GetLastError.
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
    // At least one second per wait, as a service may report no hint or a tiny one: 0 becomes 1000
    // ms, while 30000 stays as it is.
    DWORD hint = status.dwWaitHint < 1000 ? 1000 : status.dwWaitHint;
    SERVICE_STATUS_PROCESS next{};
    if (!platform::WaitForServiceStatusChange(service, status, hint, &next)) {
      // A timeout means the hint passed without any change in the status, which is the one case
      // that clears *progressed.
      if (GetLastError() == ERROR_TIMEOUT) *progressed = false;
      return next;
    }
    // A new checkpoint in the same state counts as progress but prints nothing; only a change of
    // state is shown.
    if (next.dwCurrentState != status.dwCurrentState) PrintChange(name, next);
    // The new status is the base for the next comparison and brings its own hint, so a service
    // that keeps reporting can take as long as it needs.
    status = next;
  }
  return status;
}

// What "create" registers: the words after NAME become the command line; --display and --start
// may stand anywhere among them.
struct CreateRequest {
  std::string command;
  // Empty means that none was given; Create then passes a null pointer.
  std::string display;
  DWORD start = SERVICE_DEMAND_START;
};

// Builds the command line word by word and takes the two options out wherever they stand, even
// after PROGRAM, so those two words cannot be passed on as arguments of the service. A relative
// PROGRAM with a slash is made absolute: ./svc typed in /opt becomes /opt/svc. One without a slash
// is kept as typed.
CreateRequest ParseCreate(tools::Arguments& args) {
  CreateRequest request;
  while (!args.empty()) {
    std::string word = args.Take("a word", "create");
    if (word == "--display") {
      request.display = args.ValueOf(word);
    } else if (word == "--start") {
      std::string mode = args.ValueOf(word);
      if (mode == "auto")
        request.start = SERVICE_AUTO_START;
      else if (mode == "demand")
        request.start = SERVICE_DEMAND_START;
      else if (mode == "disabled")
        request.start = SERVICE_DISABLED;
      else
        throw tools::UsageProblem("--start " + tools::Quoted(mode) +
                                  ": expected auto, demand or disabled");
    } else {
      // Each word becomes one word of the service's command line; the program's path is made
      // absolute, as the service does not start in the current directory.
      if (request.command.empty() && word.find('/') != std::string::npos && word[0] != '/')
        word = std::filesystem::absolute(word).lexically_normal().string();
      // An empty word needs quotes too, or it would vanish from the command line.
      bool quote = word.empty() || word.find_first_of(" \t\"") != std::string::npos;
      if (!request.command.empty()) request.command += ' ';
      if (!quote) {
        request.command += word;
        // A plain word is complete here; the code below is for quoted words.
        continue;
      }
      request.command += '"';
      for (char c : word) {
        // An inner quote must not end the quoted word: say "hi" becomes "say \"hi\"".
        if (c == '"') request.command += '\\';
        request.command += c;
      }
      request.command += '"';
    }
  }
  if (request.command.empty()) throw tools::UsageProblem("create needs PROGRAM");
  return request;
}

// Registers the service in a process of its own. The handle that comes back is needed only to tell
// success from failure and is closed on return.
int Create(SC_HANDLE scm, const std::string& name, const CreateRequest& request) {
  Handle service(CreateServiceA(
      scm, name.c_str(), request.display.empty() ? nullptr : request.display.c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, request.start, SERVICE_ERROR_NORMAL,
      request.command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return Failure("create " + name, GetLastError());
  std::printf("%s: created\n", name.c_str());
  return 0;
}

// The supervisor's notices for a status: ready once running, stopping once a stop is under way.
std::string NoticeFor(const char* name, const SERVICE_STATUS_PROCESS& s, bool* ready) {
  // Notices are NAME=value lines in the form systemd's notify socket reads; STATUS is free text
  // for people.
  std::string status = std::string("STATUS=") + name + " " + StateName(s.dwCurrentState);
  // The flag lives in Run and stays set, so a service that pauses and runs again sends READY=1
  // only the first time.
  if (s.dwCurrentState == SERVICE_RUNNING && !*ready) {
    *ready = true;
    return "READY=1\n" + status;
  }
  // A service may stop without passing through STOP_PENDING, so STOPPED announces the stop as
  // well.
  if (s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED)
    return "STOPPING=1\n" + status;
  return status;
}

// Runs the service until its process ends, printing each status and passing it to the supervisor
// if one asked. The two callbacks refer to local variables here, so they must not be called after
// this function returns.
int Run(SC_HANDLE service, const char* name, std::vector<LPCSTR>& arguments) {
  platform::SupervisorNotify notify;
  // Stays zeroed if no status is ever reported; state 0 is not SERVICE_STOPPED, so such a run
  // cannot count as clean.
  SERVICE_STATUS_PROCESS last{};
  bool ready = false;
  platform::ServiceRunEvents events;
  events.status = [&](const SERVICE_STATUS_PROCESS& s) {
    // Kept because the exit status below depends on the last status reported.
    last = s;
    PrintChange(name, s);
    if (notify.wanted()) notify.Send(NoticeFor(name, s, &ready));
  };
  events.signal = [name](int signal_number, DWORD result) {
    // 15 and 2 are the numbers of SIGTERM and SIGINT on Linux.
    const char* which = signal_number == 15 ? "SIGTERM" : signal_number == 2 ? "SIGINT" : "signal";
    // The result tells what became of the signal: sent on as a stop, held until the service runs,
    // turned into a kill on a repeated signal, or refused with an error.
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
  // A process exit status keeps only eight bits, so the cut is made here, where a zero can still
  // be caught: 3 stays 3, but 256 would become 0 and look like success, so 1 is returned.
  int status = static_cast<int>(exit_code & 0xFF);
  return status != 0 ? status : 1;
}

// Sends one control and, except for interrogate, waits for the state it should lead to. Svcctl has
// already checked the verb, so the last branch of the choice can only be interrogate.
int Control(SC_HANDLE service, const char* name, const std::string& verb) {
  DWORD control = verb == "stop"       ? SERVICE_CONTROL_STOP
                  : verb == "pause"    ? SERVICE_CONTROL_PAUSE
                  : verb == "continue" ? SERVICE_CONTROL_CONTINUE
                                       : SERVICE_CONTROL_INTERROGATE;
  // Zeroed so that a failure which fills in nothing is reported with the state UNKNOWN.
  SERVICE_STATUS after{};
  if (!ControlService(service, control, &after))
    return Failure(verb + " " + name + " (the service is " + StateName(after.dwCurrentState) + ")",
                   GetLastError());
  SERVICE_STATUS_PROCESS status{};
  // ControlService gives the older status form without a process id, so the status is read again
  // in the form that PrintStatus and WaitWhile take.
  Query(service, &status);
  if (control == SERVICE_CONTROL_INTERROGATE) {
    PrintStatus(name, status);
    return 0;
  }
  // WaitWhile prints only later changes, so the starting point is shown first.
  PrintChange(name, status);
  // The state the service passes through on its way; if it has already left that state, WaitWhile
  // returns at once.
  DWORD pending = control == SERVICE_CONTROL_STOP    ? SERVICE_STOP_PENDING
                  : control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSE_PENDING
                                                     : SERVICE_CONTINUE_PENDING;
  bool progressed = true;
  status = WaitWhile(service, pending, status, name, &progressed);
  // The control was accepted, but a wait hint ran out without progress. The service is left as it
  // is and may still get there later.
  if (!progressed) return Failure(verb + " " + name, ERROR_SERVICE_REQUEST_TIMEOUT);
  DWORD wanted = control == SERVICE_CONTROL_STOP    ? SERVICE_STOPPED
                 : control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSED
                                                    : SERVICE_RUNNING;
  if (status.dwCurrentState == wanted) return 0;
  // No system call failed here, so the message names both states in place of an error code.
  return tools::Failure(kProgram, verb + " " + name,
                        std::string("the service is ") + StateName(status.dwCurrentState) +
                            ", not " + StateName(wanted));
}

// Reads the whole command line before it opens the service manager, so a usage error is found
// without touching any service. After that, create needs only the manager, while the other verbs
// open the named service first.
int Svcctl(tools::Arguments& args) {
  if (args.empty()) throw tools::UsageProblem("no command given");
  std::string verb = args.Take("a command", "svcctl");
  bool known = verb == "create" || verb == "delete" || verb == "start" || verb == "stop" ||
               verb == "pause" || verb == "continue" || verb == "interrogate" || verb == "query" ||
               verb == "run";
  if (!known) throw tools::UsageProblem("unknown command " + tools::Quoted(verb));
  // Asks for help after a verb, as in svcctl stop --help, before that word could be taken for a
  // NAME.
  if (tools::IsHelpOption(args.Peek())) return tools::PrintHelp(kCommand);
  // --json may stand before NAME or after it; the second place is tried below.
  bool as_json = verb == "query" && args.TakeIf("--json");
  std::string name = args.Take("NAME", verb);
  CreateRequest request;
  std::vector<std::string> words;
  if (verb == "create") {
    request = ParseCreate(args);
  } else if (verb == "start" || verb == "run") {
    // Everything after NAME belongs to the service, even words that look like options: run NAME
    // --json passes --json on.
    words = args.Rest();
  } else {
    if (verb == "query" && args.TakeIf("--json")) as_json = true;
    // These verbs take nothing more, so a leftover word is an error and is not silently dropped.
    args.ExpectEnd(verb + " " + name);
  }

  Handle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return Failure("open the service control manager", GetLastError());
  // Has to come before OpenServiceA, which can only open a service that already exists.
  if (verb == "create") return Create(scm.get(), name, request);

  // Declared after scm, so it is closed before the manager's handle.
  Handle service(OpenServiceA(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return Failure(verb + " " + name, GetLastError());
  std::vector<LPCSTR> arguments;
  // These pointers lead into the strings in words, which must stay alive and unchanged until the
  // service has been started or run.
  for (const std::string& word : words) arguments.push_back(word.c_str());

  if (verb == "delete") {
    if (!DeleteService(service.get())) return Failure(verb + " " + name, GetLastError());
    std::printf("%s: deleted\n", name.c_str());
    return 0;
  }
  if (verb == "query") {
    SERVICE_STATUS_PROCESS status{};
    if (!Query(service.get(), &status)) return Failure(verb + " " + name, GetLastError());
    if (as_json)
      PrintStatusJson(name.c_str(), status);
    else
      PrintStatus(name.c_str(), status);
    return 0;
  }
  if (verb == "run") return Run(service.get(), name.c_str(), arguments);
  if (verb == "start") {
    if (!StartServiceA(service.get(), static_cast<DWORD>(arguments.size()), arguments.data())) {
      // Saved at once, because the printing and the path lookup below may change the last error.
      DWORD error = GetLastError();
      // The process ended before the service came up, so its log is the best clue; this line comes
      // in addition to the general failure line.
      if (error == ERROR_PROCESS_ABORTED)
        std::fprintf(stderr,
                     "svcctl: start %s: the process ended during start-up; its output is in %s\n",
                     name.c_str(), platform::ServiceLogPath(name).c_str());
      return Failure(verb + " " + name, error);
    }
    // A successful start may still leave the service in START_PENDING, so the current status is
    // read and waited on.
    SERVICE_STATUS_PROCESS status{};
    Query(service.get(), &status);
    PrintChange(name.c_str(), status);
    bool progressed = true;
    status = WaitWhile(service.get(), SERVICE_START_PENDING, status, name.c_str(), &progressed);
    if (!progressed) return Failure(verb + " " + name, ERROR_SERVICE_REQUEST_TIMEOUT);
    // A service that stops during its start counts as failed, even when it reports exit code 0.
    if (status.dwCurrentState == SERVICE_STOPPED) {
      std::string what = verb + " " + name +
                         ": the service stopped while starting (its output is in " +
                         platform::ServiceLogPath(name) + ")";
      // Code 0 would be printed with the system's text for success, which makes no sense in a
      // failure message.
      if (status.dwWin32ExitCode == ERROR_SUCCESS)
        return tools::Failure(kProgram, what, "it reported no error");
      return Failure(what, status.dwWin32ExitCode);
    }
    return 0;
  }
  // Only stop, pause, continue and interrogate get this far.
  return Control(service.get(), name.c_str(), verb);
}

}  // namespace

int main(int argc, char** argv) { return tools::RunCommand(kCommand, argc, argv, Svcctl); }
