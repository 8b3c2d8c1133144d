// Starting a service process: fork and exec with the controller channel, the instance lock and the
// instance root in the environment. Only async-signal-safe calls run between fork and exec, so the
// caller may have threads; the parent holds every descriptor it made in an owner.
#include "scm/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/syscall_table.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "process/command_line.h"
#include "scm/service_channel.h"

namespace platform {
namespace {

namespace channel = service_channel;

// What the process in between (detached starts) and the new program tell the starter.
struct StartNote {
  int kind;  // 1: the service's process id; 2: exec failed with `value` as errno
  int value;
};

std::vector<std::string> EnvironmentFor(const std::string& name, int channel_fd, int lock_fd) {
  std::vector<std::string> env;
  LPSTR block = GetEnvironmentStringsA();
  for (const char* at = block; at && *at; at += std::strlen(at) + 1) {
    std::string entry = at;
    std::string key = entry.substr(0, entry.find('='));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == kInstanceRootVariable || key.rfind("QARDEN_SERVICE_", 0) == 0) continue;
    env.push_back(entry);
  }
  if (block) FreeEnvironmentStringsA(block);
  env.push_back(std::string(kInstanceRootVariable) + "=" + InstanceRoot());
  env.push_back(std::string(channel::kNameVariable) + "=" + name);
  env.push_back(std::string(channel::kChannelVariable) + "=" + std::to_string(channel_fd));
  env.push_back(std::string(channel::kLockVariable) + "=" + std::to_string(lock_fd));
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child between fork and exec: only async-signal-safe calls, straight through the table (no
// fault is injected here, and no lock is taken).
[[noreturn]] void RunChild(bool detached, int note, int channel_fd, int lock_fd, int null_fd,
                           int log_fd, const char* directory, const char* program, char** argv,
                           char** envp) {
  const sys::Table& os = sys::kTable;
  setsid();
  if (detached) {
    pid_t pid = os.fork.call();
    if (pid != 0) {
      StartNote started{1, static_cast<int>(pid)};
      if (pid > 0) (void)!os.write.call(note, &started, sizeof started);
      _exit(pid > 0 ? 0 : 1);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT})
    sigaction(signal_number, &defaults, nullptr);
  os.dup2.call(null_fd, 0);
  if (log_fd >= 0) {
    os.dup2.call(log_fd, 1);
    os.dup2.call(log_fd, 2);
  }
  os.fcntl.call(channel_fd, F_SETFD, 0);
  os.fcntl.call(lock_fd, F_SETFD, 0);
  if (os.chdir.call(directory) != 0) (void)!os.chdir.call("/");
  os.execve.call(program, argv, envp);
  StartNote failed{2, errno};
  (void)!os.write.call(note, &failed, sizeof failed);
  _exit(127);
}

}  // namespace

bool ResolveCommandLine(const std::string& command_line, std::vector<std::string>* argv) {
  std::vector<std::string> words = SplitCommandLine(command_line);
  if (words.empty() || words[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string program = ProgramPath(words[0]);
  if (program.find('/') == std::string::npos) {
    // A bare name is searched as CreateProcessA searches it; a path is left to exec.
    std::string found;
    DWORD error = FindProgram(program, &found);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return false;
    }
    program = found;
  }
  words[0] = program;
  *argv = words;
  return true;
}

bool SpawnService(const ServiceConfig& config, const std::vector<std::string>& arguments,
                  bool detached, int lock_fd, ServiceProcess* process) {
  char expanded[8192];
  DWORD length = ExpandEnvironmentStringsA(config.image_path.c_str(), expanded, sizeof expanded);
  if (length == 0 || length > sizeof expanded) {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  std::vector<std::string> argv_strings;
  if (!ResolveCommandLine(expanded, &argv_strings)) return false;

  int pair_fds[2];
  if (sys::Socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_fds) != 0)
    return FailWithErrno(errno);
  UniqueFd channel_fd(pair_fds[0]), child_channel(pair_fds[1]);
  int note_fds[2];
  if (sys::Pipe2(note_fds, O_CLOEXEC) != 0) return FailWithErrno(errno);
  UniqueFd notes(note_fds[0]), child_notes(note_fds[1]);
  UniqueFd null_fd(sys::Open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return FailWithErrno(errno, ErrnoContext::kPath);
  UniqueFd log_fd;
  if (detached) {
    log_fd.Reset(sys::Open(channel::FilePath(config.name, ".log").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log_fd.valid()) return FailWithErrno(errno, ErrnoContext::kPath);
  }

  std::vector<std::string> env_strings = EnvironmentFor(config.name, child_channel.get(), lock_fd);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);
  char directory[MAX_PATH];
  UINT directory_length = GetSystemDirectoryA(directory, sizeof directory);
  struct stat st {};
  if (directory_length == 0 || directory_length >= sizeof directory ||
      sys::Stat(directory, &st) != 0 || !S_ISDIR(st.st_mode))
    std::strcpy(directory, "/");

  pid_t child = sys::Fork();
  if (child < 0) return FailWithErrno(errno, ErrnoContext::kProcess);
  if (child == 0)
    RunChild(detached, child_notes.get(), child_channel.get(), lock_fd, null_fd.get(), log_fd.get(),
             directory, argv[0], argv.data(), envp.data());

  child_channel.Reset();
  child_notes.Reset();
  null_fd.Reset();
  log_fd.Reset();
  pid_t pid = detached ? -1 : child;
  if (detached) {
    int status = 0;
    while (sys::Waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Notes end when the program has been executed (the pipe closes on exec) or has failed.
  DWORD error = ERROR_SUCCESS;
  StartNote note;
  ssize_t got;
  while ((got = sys::Read(notes.get(), &note, sizeof note)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof note)) break;
    if (note.kind == 1) pid = note.value;
    if (note.kind == 2) error = Win32FromErrno(note.value);
  }
  notes.Reset();
  if (pid < 0 && error == ERROR_SUCCESS) error = ERROR_NOT_ENOUGH_MEMORY;  // no process was made
  auto fail = [&](DWORD code) {
    channel_fd.Reset();
    if (pid > 0) {
      sys::Kill(pid, SIGKILL);
      if (!detached)
        while (sys::Waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    SetLastError(code);
    return false;
  };
  if (error != ERROR_SUCCESS) return fail(error);

  std::vector<char> packet = channel::PackArguments(arguments);
  sys::Send(channel_fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
  channel::Message hello;
  for (;;) {
    int rc = channel::Receive(channel_fd.get(), &hello, channel::kRequestTimeoutMs);
    if (rc == 1 && hello.op == channel::kHello) break;
    if (rc == 1) continue;
    // The channel closes when the process ends before its dispatcher connects (a program that
    // is no service, or one that fails early): that is an abort, not a slow start.
    return fail(rc == 0 ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  process->pid = pid;
  process->channel = std::move(channel_fd);
  return true;
}

}  // namespace platform
