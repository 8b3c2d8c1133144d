// CreateProcessA and the calls on process and primary-thread handles. CreateProcessA finds every
// error it reports (program, format, directory, arguments) before a child exists, fills a launch
// plan, starts the launch (launch.cc) and reads the child's notes until it has executed its
// program (or, suspended, parked); then it hands the process object to the launch thread, which
// gives it to the reaper once the program runs.
#include "platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/kernel_object.h"
#include "core/out_of_memory.h"
#include "core/syscall_table.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "platform/time.h"
#include "process/command_line.h"
#include "process/launch.h"
#include "process/process_object.h"
#include "security/token_internal.h"

namespace platform {

// Starts child programs and serves the Win32 calls on the handles that come out of it. Create
// turns its arguments into a LaunchPlan, starts the launch thread and follows the notes pipe; its
// Handoff then gives that thread either the finished ProcessObject or null. A suspended child
// waits on a socket whose other end the PrimaryThread holds: NtSetInformationProcess stores
// credentials there and ResumeLocked sends them, so a token has to be set before the final resume.
// The terminate, exit code and times calls share the recorded end of the process with the reaper
// under SyncLock(). The affinity calls translate between handles, process ids, masks and CPU sets.
constexpr char kInterpreterSetting[] = "commandinterpreter";
constexpr char kDefaultInterpreter[] = "/bin/sh";

// Returns the count from before the call, as ResumeThread does: with a count of 2 it returns 2 and
// leaves 1, and the child stays parked; the next call returns 1, reaches 0 and releases it. A
// count of 0 is left alone, so it cannot wrap around.
DWORD PrimaryThread::ResumeLocked() {
  DWORD previous = suspend_count;
  if (suspend_count == 0 || --suspend_count > 0) return previous;
  if (release.valid()) {
    ReleaseMessage message = credentials;
    // The message is sent even without a token, because the parked child waits for it; adopt 0
    // then tells it to keep the caller's account.
    message.adopt = has_token ? 1 : 0;
    // Faults are taken only when credentials will be adopted, so a resume without a token does not
    // use up an armed one.
    if (has_token) {
      message.setgroups_fault = sys::TakenFault(sys::Call::setgroups);
      message.setresgid_fault = sys::TakenFault(sys::Call::setresgid);
      message.setresuid_fault = sys::TakenFault(sys::Call::setresuid);
    }
    // A child that was killed while parked reads nothing: no SIGPIPE for the caller then.
    (void)!sys::Send(release.get(), &message, sizeof message, MSG_NOSIGNAL);
    // Closing the descriptor also marks the child as released: SuspendLocked then goes to the base
    // class and NtSetInformationProcess refuses a token.
    release.Reset();
  }
  return previous;
}

DWORD PrimaryThread::SuspendLocked() {
  // While the child is parked nothing runs that would have to be stopped, so counting is enough.
  // After the release the base class takes over.
  if (!release.valid()) return ThreadObject::SuspendLocked();
  return suspend_count++;
}

void PrimaryThread::OnLastHandleClosed() {
  std::lock_guard<std::mutex> lock(SyncLock());
  // With the last writing end gone the parked child's read meets end of file instead of a message.
  release.Reset();
}

namespace {

// Whether the processes this thread creates end with this process (SetChildrenEndWithProcess).
thread_local bool g_children_end_with_process = false;

// The nice value of a priority class; false for more than one class.
bool NiceFor(DWORD flags, bool* set, int* nice) {
  // The flags are separate bits, so the whole table is scanned to notice a second class. With no
  // class bit the outputs keep the plan's defaults and the nice value is not set;
  // NORMAL_PRIORITY_CLASS, by contrast, sets it to 0 explicitly.
  struct Class {
    DWORD flag;
    int nice;
  };
  static constexpr Class kClasses[] = {
      {IDLE_PRIORITY_CLASS, 19},  {BELOW_NORMAL_PRIORITY_CLASS, 10},
      {NORMAL_PRIORITY_CLASS, 0}, {ABOVE_NORMAL_PRIORITY_CLASS, -5},
      {HIGH_PRIORITY_CLASS, -10}, {REALTIME_PRIORITY_CLASS, -20},
  };
  int found = 0;
  for (const Class& c : kClasses) {
    if (flags & c.flag) {
      ++found;
      *set = true;
      *nice = c.nice;
    }
  }
  return found <= 1;
}

// ERROR_BAD_EXE_FORMAT unless the file starts as a binary or a "#!" script does; a file that
// cannot be read is left to exec.
DWORD CheckFormat(const std::string& program) {
  // Only the first four bytes are looked at. An empty or one-byte file is rejected, "#!" alone
  // passes, and a binary needs its full four-byte mark. Failing to open or read the file counts as
  // success here, so that the error comes from exec through the child's notes.
  UniqueFd fd(sys::Open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ERROR_SUCCESS;
  unsigned char head[4] = {};
  ssize_t got = sys::Read(fd.get(), head, sizeof head);
  if (got < 0) return ERROR_SUCCESS;
  if (got >= 2 && head[0] == '#' && head[1] == '!') return ERROR_SUCCESS;
  if (got == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return ERROR_SUCCESS;
  return ERROR_BAD_EXE_FORMAT;
}

// The program and argument vector of a command line; a Win32 error on failure.
DWORD PlanProgram(LPCSTR application_name, const std::string& command_line, LaunchPlan* plan) {
  std::vector<std::string> words = SplitCommandLine(command_line);
  // An application name decides which file runs, while the command line still supplies the
  // argument vector, including argv[0]. The command interpreter is not substituted on this path.
  if (application_name) {
    // Without a command line the application name becomes argv[0], so the vector is not empty.
    if (words.empty()) words.push_back(application_name);
    DWORD error = FindProgram(ProgramPath(application_name), &plan->program);
    if (error != ERROR_SUCCESS) return error;
    plan->arguments = words;
    return CheckFormat(plan->program);
  }
  if (words.empty() || words[0].empty()) return ERROR_INVALID_PARAMETER;
  // The interpreter's name is replaced by the configured one, which becomes both the program and
  // argv[0]; FindProgram still has to find it.
  if (IsCommandInterpreterName(words[0])) {
    std::string interpreter = Setting(kInterpreterSetting, kDefaultInterpreter);
    if (interpreter.empty()) interpreter = kDefaultInterpreter;
    DWORD error = FindProgram(ProgramPath(interpreter), &plan->program);
    if (error != ERROR_SUCCESS) return error;
    plan->arguments.push_back(interpreter);
    size_t next = 1;
    // Drops the "/c" and converts only the word after it. For the words {name, "/c", "run", "x"},
    // next goes from 2 to 3 and the arguments become interpreter, ProgramPath("run"), "x". Without
    // "/c" the words from index 1 on are passed unchanged.
    if (words.size() > 1 && (words[1] == "/c" || words[1] == "/C")) {
      next = 2;
      // The script "/c" names is a Win32 path, as the interpreter takes it.
      if (words.size() > 2) plan->arguments.push_back(ProgramPath(words[next++]));
    }
    for (size_t i = next; i < words.size(); ++i) plan->arguments.push_back(words[i]);
  } else {
    DWORD error = FindProgram(ProgramPath(words[0]), &plan->program);
    if (error != ERROR_SUCCESS) return error;
    plan->arguments = words;
  }
  return CheckFormat(plan->program);
}

// Walks a block of NUL-terminated strings up to the empty string that ends it: "A=1\0B=2\0\0"
// gives two entries. A null block means the caller's own environment, fetched here and therefore
// freed here; the caller's block is left to the caller.
std::vector<std::string> EnvironmentOf(LPVOID block) {
  std::vector<std::string> environment;
  LPSTR own = block ? nullptr : GetEnvironmentStringsA();
  const char* at = block ? static_cast<const char*>(block) : own;
  for (; at && *at; at += std::strlen(at) + 1) environment.emplace_back(at);
  if (own) FreeEnvironmentStringsA(own);
  return environment;
}

// The descriptor a standard handle gives the child: the handle's own when it is an inheritable
// file or pipe handle, else /dev/null.
int StandardFd(HANDLE handle, bool inherit, int null_fd, LaunchPlan* plan) {
  if (!inherit || !handle || handle == INVALID_HANDLE_VALUE || !IsHandleInheritable(handle))
    return null_fd;
  // A handle of another kind is not an error for the caller, it just gets /dev/null, so whatever
  // the lookup does to the last error is undone.
  DWORD saved = GetLastError();
  auto object = LookupHandleAs<IoObject>(handle);
  SetLastError(saved);
  if (!object || object->Fd() < 0) return null_fd;
  // The plan shares ownership of the object, so the descriptor stays open for the child even if
  // another thread closes the handle meanwhile.
  plan->keep.push_back(object);
  return object->Fd();
}

// Reads one note; false at the end of the notes.
bool ReadNote(int fd, LaunchNote* note) {
  for (;;) {
    // Blocks until a record arrives or the last writing end is closed. End of file, a read error
    // and a short record all count as the end of the notes; only an interrupted read is repeated.
    ssize_t got = sys::Read(fd, note, sizeof *note);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<ssize_t>(sizeof *note);
  }
}

// Translates by the stage that failed: clone errors are read as process errors, a failed directory
// change is ERROR_DIRECTORY whatever its errno, and the remaining stages are read as file errors.
DWORD NoteError(const LaunchNote& note) {
  if (note.stage == LaunchNote::kClone) return Win32FromErrno(note.value, ErrnoContext::kProcess);
  if (note.stage == LaunchNote::kDirectory) return ERROR_DIRECTORY;
  DWORD error = Win32FromErrno(note.value, ErrnoContext::kFile);
  if (note.value == ENOEXEC) error = ERROR_BAD_EXE_FORMAT;
  // Create takes ERROR_SUCCESS to mean that the child runs, so a failure note must not translate
  // to it.
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

BOOL Create(LPCSTR application_name, LPSTR command_line, BOOL inherit_handles, DWORD flags,
            LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup,
            LPPROCESS_INFORMATION pi) {
  if (!startup || !pi || (!command_line && !application_name)) return Fail(ERROR_INVALID_PARAMETER);
  // Shared with the launch thread, which may need the plan after this call has returned.
  auto plan = std::make_shared<LaunchPlan>();
  if (!NiceFor(flags, &plan->set_nice, &plan->nice)) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = PlanProgram(application_name, command_line ? command_line : "", plan.get());
  if (error != ERROR_SUCCESS) return Fail(error);
  if (current_directory && *current_directory) {
    std::string directory;
    if (!ToPosixPath(current_directory, &directory)) return Fail(ERROR_DIRECTORY);
    // Checked before the launch so that a bad directory is reported without a child; the child can
    // still fail on it later and sends a kDirectory note then.
    struct stat st {};
    if (sys::Stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail(ERROR_DIRECTORY);
    plan->directory = directory;
  }
  plan->environment = EnvironmentOf(environment);
  plan->new_group = (flags & CREATE_NEW_PROCESS_GROUP) != 0;
  plan->suspended = (flags & CREATE_SUSPENDED) != 0;
  plan->ends_with_creator = g_children_end_with_process;
  plan->creator = ::getpid();

  // Owned by this frame, so /dev/null stays open while the child's notes are read. Up to three
  // standard handles may share it.
  UniqueFd null_fd;
  if (startup->dwFlags & STARTF_USESTDHANDLES) {
    null_fd.Reset(sys::Open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) return FailWithErrno(errno, ErrnoContext::kPath);
    plan->use_standard = true;
    HANDLE handles[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int i = 0; i < 3; ++i)
      plan->standard[i] =
          StandardFd(handles[i], inherit_handles != FALSE, null_fd.get(), plan.get());
  }
  int fds[2];
  // Close-on-exec is what signals success: a successful exec closes the child's writing end, and
  // the reading loop below sees the end of the notes.
  if (sys::Pipe2(fds, O_CLOEXEC) != 0) return FailWithErrno(errno, ErrnoContext::kProcess);
  plan->notes_read.Reset(fds[0]);
  plan->notes_write.Reset(fds[1]);
  UniqueFd release_write;
  if (plan->suspended) {
    // A socket pair rather than a pipe, because ResumeLocked sends with MSG_NOSIGNAL, which works
    // on sockets only. The array can be used again since both pipe ends already have owners.
    if (sys::Socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return FailWithErrno(errno, ErrnoContext::kProcess);
    plan->release_read.Reset(fds[0]);
    release_write.Reset(fds[1]);
  }
  if (!PrepareLaunch(plan.get())) return FALSE;
  // Both objects are made before the launch, so running out of memory here leaves no child behind.
  // The creation time is therefore taken just before the child starts.
  auto process = std::make_shared<ProcessObject>();
  auto thread = std::make_shared<PrimaryThread>();
  GetSystemTimeAsFileTime(&process->creation_time);
  if (!StartLaunch(plan)) return FALSE;

  // From here on the launch thread waits for the handoff, whatever happens.
  struct Handoff {
    // The destructor fulfils the promise on each way out, early returns and exceptions included;
    // otherwise the launch thread would wait forever. It passes null until the process object is
    // assigned at the very end.
    LaunchPlan& plan;
    std::shared_ptr<ProcessObject> process;
    ~Handoff() { plan.handoff.set_value(process); }
  } handoff{*plan, nullptr};
  pid_t pid = -1;
  error = ERROR_SUCCESS;
  bool parked = false;
  LaunchNote note;
  // A typical run brings kStarted and then the end of the notes, which means that the program was
  // executed. The loop must stop at kParked, because a parked child keeps its writing end open and
  // another read would block until it is resumed. Later notes are left to the launch thread.
  while (ReadNote(plan->notes_read.get(), &note)) {
    if (note.kind == LaunchNote::kStarted) pid = note.value;
    if (note.kind == LaunchNote::kFailed) {
      error = NoteError(note);
      break;
    }
    if (note.kind == LaunchNote::kParked) {
      parked = true;
      break;
    }
  }
  if (error == ERROR_SUCCESS && (pid <= 0 || (plan->suspended && !parked)))
    error = ERROR_NOT_ENOUGH_MEMORY;  // the child ended before it said how far it got
  if (error == ERROR_SUCCESS) {
    // The launch thread does not reap before the handoff, so the id still belongs to this child
    // even if it has already ended.
    process->pidfd.Reset(sys::PidfdOpen(pid, 0));
    if (!process->pidfd.valid()) error = Win32FromErrno(errno, ErrnoContext::kProcess);
  }
  auto kill_child = [&] {
    // pid is still -1 when no kStarted note came, and kill(-1) would signal every process the
    // caller may signal.
    if (pid > 0) sys::Kill(pid, SIGKILL);
  };
  if (error != ERROR_SUCCESS) {
    kill_child();
    return Fail(error);
  }
  // The fields are filled before InsertHandle makes the objects reachable from other threads, so
  // no lock is needed here.
  process->pid = pid;
  process->leads_group = plan->new_group;
  process->thread = thread;
  thread->pid = pid;
  // On Linux the first thread of a process has the process id as its thread id.
  thread->thread_id = static_cast<DWORD>(pid);
  thread->suspend_count = plan->suspended ? 1 : 0;
  thread->release = std::move(release_write);
  HANDLE process_handle = InsertHandle(process);
  HANDLE thread_handle = process_handle ? InsertHandle(thread) : nullptr;
  if (!thread_handle) {
    // Saved first, since the clean-up calls may change the last error.
    DWORD failure = GetLastError();
    if (process_handle) CloseHandle(process_handle);
    kill_child();
    process->pidfd.Reset();
    return Fail(failure);
  }
  // Only now, with both handles in place, does the launch thread get the object; on the failure
  // paths above it gets null and reaps the killed child itself.
  handoff.process = process;
  pi->hProcess = process_handle;
  pi->hThread = thread_handle;
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Counts 100 ns units, ten to a microsecond: 2 s and 500000 us give 20000000 + 5000000 = 25000000.
ULONGLONG Units(const timeval& time) {
  return static_cast<ULONGLONG>(time.tv_sec) * 10000000ull +
         static_cast<ULONGLONG>(time.tv_usec) * 10ull;
}

FILETIME ToFileTime(ULONGLONG value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

// The time of the first call, kept for the life of the process and reported by GetProcessTimes as
// the current process's creation time.
FILETIME LoadTime() {
  static const FILETIME loaded = [] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return now;
  }();
  return loaded;
}
// Forces that first call during static initialization, so the time does not depend on when
// somebody first asks.
[[maybe_unused]] const FILETIME kLoadedAt = LoadTime();

// Recognizes only the pseudo-handle; a real handle goes through the handle table.
bool IsCurrentProcess(HANDLE process) { return process == GetCurrentProcess(); }

// The process id an affinity call acts on: 0 (the calling thread) for the pseudo-handles.
bool AffinityTarget(HANDLE handle, bool thread, pid_t* pid) {
  if (thread ? handle == GetCurrentThread() : IsCurrentProcess(handle)) {
    *pid = 0;
    return true;
  }
  if (thread) {
    auto object = LookupHandleAs<PrimaryThread>(handle);
    if (!object) return false;
    *pid = object->pid;
  } else {
    auto object = LookupHandleAs<ProcessObject>(handle);
    if (!object) return false;
    *pid = object->pid;
  }
  return true;
}

// Bit i stands for CPU i, so CPUs 0 and 2 give 5. CPUs past the width of DWORD_PTR have no bit and
// are left out.
DWORD_PTR MaskOf(const cpu_set_t& set) {
  DWORD_PTR mask = 0;
  for (unsigned i = 0; i < sizeof(DWORD_PTR) * 8; ++i)
    if (CPU_ISSET(i, &set)) mask |= DWORD_PTR{1} << i;
  return mask;
}

// The "system" mask is the set of CPUs the calling thread may use, not every CPU of the machine.
bool SystemMask(DWORD_PTR* mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sys::SchedGetaffinity(0, sizeof set, &set) != 0) return FailWithErrno(errno);
  *mask = MaskOf(set);
  return true;
}

bool SetMask(pid_t pid, DWORD_PTR mask) {
  DWORD_PTR system = 0;
  if (!SystemMask(&system)) return false;
  // The mask must be a non-empty subset of the system mask: with a system mask of 0xF, 0x3 is
  // accepted, while 0 and 0x10 are refused.
  if (mask == 0 || (mask & ~system) != 0) return Fail(ERROR_INVALID_PARAMETER);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < sizeof(DWORD_PTR) * 8; ++i)
    if (mask & (DWORD_PTR{1} << i)) CPU_SET(i, &set);
  if (sys::SchedSetaffinity(pid, sizeof set, &set) != 0)
    return FailWithErrno(errno == ESRCH ? EACCES : errno, ErrnoContext::kObject);
  return true;
}

}  // namespace

// The setting belongs to the calling thread and is copied into the plan by Create, so a change
// affects only processes this thread creates afterwards.
BOOL SetChildrenEndWithProcess(BOOL end) {
  BOOL previous = g_children_end_with_process ? TRUE : FALSE;
  g_children_end_with_process = end != FALSE;
  return previous;
}

}  // namespace platform

using platform::ProcessObject;

BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags,
                    LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup,
                    LPPROCESS_INFORMATION pi) {
  return platform::OrOutOfMemory<BOOL>(FALSE, [&] {
    return platform::Create(application_name, command_line, inherit_handles, flags, environment,
                            current_directory, startup, pi);
  });
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  auto object = platform::LookupHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  {
    // The termination and its code are recorded before the signal goes out, so they are already in
    // place when the reaper records the end under the same lock. A process already recorded as
    // ended keeps its own exit code.
    std::lock_guard<std::mutex> lock(platform::SyncLock());
    if (object->ended) return platform::Fail(ERROR_ACCESS_DENIED);
    object->terminated = true;
    object->terminate_code = exit_code;
  }
  // Reaches the other members of a group the child leads. The result is ignored; the signal to the
  // process itself, through its pidfd, decides what the call returns.
  if (object->leads_group) platform::sys::Kill(-object->pid, SIGKILL);
  // ESRCH means the process ended in between, which is what the caller wanted.
  if (platform::sys::PidfdSendSignal(object->pidfd.get(), SIGKILL) != 0 && errno != ESRCH)
    return platform::FailWithErrno(errno, platform::ErrnoContext::kObject);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (!exit_code) return platform::Fail(ERROR_INVALID_PARAMETER);
  // A process that can ask about itself is still running, so no lookup is needed.
  if (platform::IsCurrentProcess(process)) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = platform::LookupHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  // The lock keeps ended and exit_code consistent with each other, as the reaper writes both while
  // holding it.
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  *exit_code = object->ended ? object->exit_code : STILL_ACTIVE;
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time,
                     LPFILETIME kernel_time, LPFILETIME user_time) {
  if (!creation_time || !exit_time || !kernel_time || !user_time)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  if (platform::IsCurrentProcess(process)) {
    struct rusage usage {};
    if (platform::sys::Getrusage(RUSAGE_SELF, &usage) != 0) return platform::FailWithErrno(errno);
    *creation_time = platform::LoadTime();
    *exit_time = platform::ToFileTime(0);
    *kernel_time = platform::ToFileTime(platform::Units(usage.ru_stime));
    *user_time = platform::ToFileTime(platform::Units(usage.ru_utime));
    return TRUE;
  }
  // For a created process the exit, kernel and user times stay 0 until it has been reaped, since
  // they are recorded only then.
  auto object = platform::LookupHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  *creation_time = object->creation_time;
  *exit_time = object->ended ? object->exit_time : platform::ToFileTime(0);
  *kernel_time = platform::ToFileTime(object->ended ? object->kernel_time : 0);
  *user_time = platform::ToFileTime(object->ended ? object->user_time : 0);
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (platform::IsCurrentProcess(process)) return GetCurrentProcessId();
  auto object = platform::LookupHandleAs<ProcessObject>(process);
  return object ? static_cast<DWORD>(object->pid) : 0;
}

BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD group) {
  // Group 0 would make kill address the caller's own group, and a value above INT_MAX would not
  // fit a positive pid_t.
  if ((event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) || group == 0 || group > INT_MAX)
    return platform::Fail(ERROR_INVALID_PARAMETER);
  int signal_number = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  // A negative id addresses a process group. A child created with CREATE_NEW_PROCESS_GROUP leads a
  // group numbered like its process id, so dwProcessId can be passed here.
  if (platform::sys::Kill(-static_cast<pid_t>(group), signal_number) != 0)
    return platform::Fail(errno == ESRCH ? ERROR_INVALID_PARAMETER
                                         : platform::Win32FromErrno(errno));
  return TRUE;
}

BOOL platform::CreatedProcessAffinityMask(HANDLE process, PDWORD_PTR process_mask,
                                          PDWORD_PTR system_mask) {
  if (!process_mask || !system_mask) return platform::Fail(ERROR_INVALID_PARAMETER);
  pid_t pid = 0;
  if (!platform::AffinityTarget(process, false, &pid)) return FALSE;
  // Both masks are collected before either output is written, so a failed call leaves the caller's
  // variables untouched.
  DWORD_PTR system = 0;
  if (!platform::SystemMask(&system)) return FALSE;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (platform::sys::SchedGetaffinity(pid, sizeof set, &set) != 0)
    return platform::FailWithErrno(errno == ESRCH ? EACCES : errno,
                                   platform::ErrnoContext::kObject);
  *process_mask = platform::MaskOf(set);
  *system_mask = system;
  return TRUE;
}

BOOL SetProcessAffinityMask(HANDLE process, DWORD_PTR mask) {
  pid_t pid = 0;
  if (!platform::AffinityTarget(process, false, &pid)) return FALSE;
  return platform::SetMask(pid, mask) ? TRUE : FALSE;
}

DWORD_PTR platform::SetPrimaryThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  pid_t pid = 0;
  if (!platform::AffinityTarget(thread, true, &pid)) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The old mask is read before the change because it is the return value: going from 0xF to 0x2
  // returns 0xF. A return of 0 means failure.
  if (platform::sys::SchedGetaffinity(pid, sizeof set, &set) != 0) {
    platform::FailWithErrno(errno == ESRCH ? EACCES : errno, platform::ErrnoContext::kObject);
    return 0;
  }
  DWORD_PTR previous = platform::MaskOf(set);
  return platform::SetMask(pid, mask) ? previous : 0;
}

NTSTATUS NtSetInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, PVOID information,
                                 ULONG length) {
  if (info_class != ProcessAccessToken) return STATUS_INVALID_INFO_CLASS;
  if (!information || length != sizeof(PROCESS_ACCESS_TOKEN)) return STATUS_INFO_LENGTH_MISMATCH;
  // Failures are reported by status alone, so the last error is put back after the lookups.
  DWORD saved = GetLastError();
  auto object = platform::LookupHandleAs<ProcessObject>(process);
  const auto* request = static_cast<const PROCESS_ACCESS_TOKEN*>(information);
  auto token = object ? platform::LookupToken(request->Token) : nullptr;
  SetLastError(saved);
  if (!object || !token) return STATUS_INVALID_HANDLE;
  // The thread handle is optional; when given, it must refer to this process's own primary thread.
  if (request->Thread && platform::LookupHandle(request->Thread) != object->thread) {
    SetLastError(saved);
    return STATUS_INVALID_HANDLE;
  }
  // Works on a local copy taken before the lock, so the checks and the stored credentials come
  // from the same state of the token.
  platform::TokenData data = token->Snapshot();
  if (data.type != TokenPrimary) return STATUS_BAD_TOKEN_TYPE;
  // The release message has a fixed array of 256 groups; a longer list is refused instead of being
  // cut short.
  if (data.unix_groups.size() > static_cast<size_t>(platform::ReleaseMessage::kMostGroups))
    return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  platform::PrimaryThread& thread = *object->thread;
  // Credentials can reach the child only while it is parked. After the final resume, or for a
  // process not created suspended, the call fails.
  if (!thread.release.valid() || thread.suspend_count == 0) return STATUS_UNSUCCESSFUL;
  // Starting from an empty message keeps groups of an earlier token from remaining when the call
  // is repeated; the last token set before the resume counts.
  thread.credentials = platform::ReleaseMessage{};
  thread.credentials.uid = data.uid;
  thread.credentials.gid = data.gid;
  thread.credentials.group_count = static_cast<int>(data.unix_groups.size());
  for (size_t i = 0; i < data.unix_groups.size(); ++i)
    thread.credentials.groups[i] = data.unix_groups[i];
  // Makes ResumeLocked set adopt in the message; without it the stored ids would be ignored.
  thread.has_token = true;
  return STATUS_SUCCESS;
}
