// Test helper: runs a program of the build's bin directory (the directory of the test binary) as
// a real process, with its arguments, environment changes (QARDEN_ROOT among them), optional
// standard input and optional account, and captures its standard output, standard error and exit
// status. Every run is bounded by a generous time limit, after which the program is killed, so a
// hung program fails its test instead of hanging the test run.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace platform_test {

// The directory of the running test binary: the build's bin directory.
inline std::string BinaryDirectory() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

struct ProgramOptions {
  // Variables set in the program's environment (a value) or removed from it (no value); the rest
  // of the test's environment, QARDEN_ROOT of the instance in force included, is inherited.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // Standard input; without it the program reads /dev/null.
  std::optional<std::string> input;
  // The working directory; empty: the test's own.
  std::string directory;
  // The account to run as (the test must be root to switch); none: the test's own.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // The bound on one run; the program is killed with SIGKILL when it passes it.
  std::chrono::milliseconds time_limit = std::chrono::minutes(2);
};

struct ProgramResult {
  int status = -1;         // the exit status, or 128 + the signal that ended the program
  bool timed_out = false;  // killed at the time limit
  std::string out, err;
};

// A started program; Finish (or the destructor) waits for it. Not copyable.
class RunningProgram {
 public:
  // Starts `program` (a name in the bin directory, or a path with a '/') with `args`. On a failed
  // start, pid() is -1 and Finish gives status 127.
  RunningProgram(const std::string& program, const std::vector<std::string>& args,
                 const ProgramOptions& options = {})
      : deadline_(std::chrono::steady_clock::now() + options.time_limit) {
    std::string path =
        program.find('/') == std::string::npos ? BinaryDirectory() + "/" + program : program;
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = Environment(options);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Standard input is a socket, so that writing to a program that ended is an error, not SIGPIPE.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    // Everything the child needs is made before fork: between fork and exec only
    // async-signal-safe calls are allowed in a process that may have threads.
    int uid = options.uid ? static_cast<int>(*options.uid) : -1;
    int gid = options.gid ? static_cast<int>(*options.gid) : -1;
    bool has_input = options.input.has_value();
    const char* directory = options.directory.empty() ? nullptr : options.directory.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (has_input) {
        ::dup2(in[0], 0);
      } else {
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
      }
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (directory && ::chdir(directory) != 0) _exit(126);
      if (gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0)) _exit(126);
      if (uid >= 0 && ::setresuid(uid, uid, uid) != 0) _exit(126);
      ::execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (pid_ < 0 || !has_input) {
      ::close(in[1]);
      return;
    }
    // The input is written while the outputs are read (see Pump), so that a large input cannot
    // block against a program that is blocked writing its output.
    in_fd_ = in[1];
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    input_ = *options.input;
    WriteInput();
  }

  ~RunningProgram() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      Finish();
    }
    if (in_fd_ >= 0) ::close(in_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `signal_number` to the program.
  void Signal(int signal_number) {
    if (pid_ > 0 && !finished_) ::kill(pid_, signal_number);
  }

  // The next line of standard output without its line break, waiting at most `wait` for it;
  // nothing when the program ends or the wait runs out first. Standard error is collected
  // meanwhile.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t end = result_.out.find('\n', line_start_);
      if (end != std::string::npos) {
        std::string line = result_.out.substr(line_start_, end - line_start_);
        line_start_ = end + 1;
        return line;
      }
      if (out_fd_ < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
      Pump(until);
    }
  }

  // Reads both streams to their end (or to the time limit, then kills the program) and waits for
  // the program. May be called once; the destructor calls it when the test did not.
  ProgramResult Finish() {
    if (finished_) return result_;
    finished_ = true;
    if (pid_ < 0) {
      result_.status = 127;
      return result_;
    }
    int status = 0;
    bool reaped = false;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The program is gone: what it wrote is in the pipes now. A process it left behind may
        // hold them open; that is not waited for.
        reaped = true;
        while (Pump(std::chrono::steady_clock::now()) &&
               std::chrono::steady_clock::now() < deadline_) {
        }
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline_) {
        result_.timed_out = true;
        ::kill(pid_, SIGKILL);
        break;
      }
      Pump(deadline_);
    }
    while (!reaped && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
  }

 private:
  static std::vector<std::string> Environment(const ProgramOptions& options) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& change : options.environment) replaced = replaced || change.first == name;
      if (!replaced) entries.push_back(entry);
    }
    for (const auto& [name, value] : options.environment)
      if (value) entries.push_back(name + "=" + *value);
    return entries;
  }

  // Writes what the input socket takes now; closes it when all is written or the program is gone.
  void WriteInput() {
    while (in_fd_ >= 0) {
      if (input_written_ == input_.size()) {
        ::close(in_fd_);
        in_fd_ = -1;
        return;
      }
      ssize_t n = ::send(in_fd_, input_.data() + input_written_, input_.size() - input_written_,
                         MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
        return;
      }
      input_written_ += static_cast<size_t>(n);
    }
  }

  // Reads what is there on either stream and writes more input, waiting until `until` at most.
  // Tells whether a stream had something (data or its end).
  bool Pump(std::chrono::steady_clock::time_point until) {
    struct pollfd fds[3];
    int count = 0;
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    if (in_fd_ >= 0) fds[count++] = {in_fd_, POLLOUT, 0};
    if (!count) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    int timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1000)));
    if (::poll(fds, count, timeout) <= 0) return false;
    bool had = false;
    for (int i = 0; i < count; ++i) {
      if (fds[i].fd == in_fd_) {
        if (fds[i].revents) WriteInput();
        continue;
      }
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      had = true;
      bool is_out = fds[i].fd == out_fd_;
      char buffer[8192];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        (is_out ? out_fd_ : err_fd_) = -1;
        continue;
      }
      (is_out ? result_.out : result_.err).append(buffer, static_cast<size_t>(n));
    }
    return had;
  }

  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string input_;
  size_t input_written_ = 0;
  bool finished_ = false;
  size_t line_start_ = 0;
  ProgramResult result_;
};

// Runs `program` (see RunningProgram) to its end and gives what it wrote and its exit status.
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const ProgramOptions& options = {}) {
  RunningProgram running(program, args, options);
  return running.Finish();
}

}  // namespace platform_test
