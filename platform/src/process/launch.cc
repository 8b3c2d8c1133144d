// The launch thread and the child it makes. The child shares the caller's memory (CLONE_VM) and
// the launch thread is stopped until it executes (CLONE_VFORK), as the C library's spawn does: it
// runs on its own stack, with every signal blocked from before the clone until just before exec,
// and it makes only system calls (the credential calls raw, since the C library's wrappers would
// act on every thread of the caller). Order in the child: default signal dispositions, its own
// process group, "started", nice value, standard descriptors, every other descriptor but its two
// pipes closed, current directory, then (suspended) "parked" and the wait for the release message,
// credentials, the parent-death signal (after the credentials, whose change would clear it), exec.
// A failure writes a note and ends the child with 127. The parent-death signal comes when the
// thread that made the child ends, not the process: a launch thread of such a child stays until
// the child has ended.
#include "process/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/syscall_table.h"
#include "platform/error.h"
#include "process/process_object.h"

#if defined(__SANITIZE_THREAD__)
#define QARDEN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QARDEN_THREAD_SANITIZER 1
#endif
#endif
#ifndef QARDEN_THREAD_SANITIZER
#define QARDEN_THREAD_SANITIZER 0
#endif

namespace platform {
namespace {

constexpr size_t kStackSize = 256 * 1024;

// The kernel's sigaction layout (rt_sigaction), so that every signal, the C library's own
// included, can be set to its default.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// In the child: report and end.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void ChildFail(
    const LaunchPlan& plan, int stage, int error) {
  LaunchNote note;
  note.kind = LaunchNote::kFailed;
  note.value = error;
  note.stage = stage;
  (void)!sys::kTable.write.call(plan.notes_write.get(), &note, sizeof note);
  _exit(127);
}

// In the child: closes the descriptors first..last.
__attribute__((no_sanitize("address", "undefined"))) void CloseFrom(unsigned first, unsigned last) {
  if (syscall(SYS_close_range, first, last, 0u) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) sys::kTable.close.call(fd);
}

__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* argument) {
  const LaunchPlan& plan = *static_cast<const LaunchPlan*>(argument);
  const sys::Table& os = sys::kTable;
  for (int signal_number = 1; signal_number < 65; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    KernelSigaction defaults{};
    defaults.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, signal_number, &defaults, nullptr, sizeof(unsigned long));
  }
  if (plan.new_group) syscall(SYS_setpgid, 0, 0);
  LaunchNote started;
  started.kind = LaunchNote::kStarted;
  started.value = static_cast<int>(syscall(SYS_getpid));
  (void)!os.write.call(plan.notes_write.get(), &started, sizeof started);
  if (plan.set_nice) syscall(SYS_setpriority, PRIO_PROCESS, 0, plan.nice);
  if (plan.use_standard) {
    int high[3];
    for (int i = 0; i < 3; ++i) {
      high[i] = os.fcntl.call(plan.standard[i], F_DUPFD_CLOEXEC, 3);
      if (high[i] < 0) ChildFail(plan, LaunchNote::kStandardHandles, errno);
    }
    for (int i = 0; i < 3; ++i)
      if (os.dup2.call(high[i], i) < 0) ChildFail(plan, LaunchNote::kStandardHandles, errno);
  }
  // Every descriptor but the two pipes goes now, not only at exec: a parked child must not keep
  // the caller's descriptors (the release sockets of other processes among them) open.
  int keep_low = plan.notes_write.get(), keep_high = plan.release_read.get();
  if (keep_high < keep_low) {
    int t = keep_low;
    keep_low = keep_high;
    keep_high = t;
  }
  int next = 3;
  for (int keep : {keep_low, keep_high}) {
    if (keep < next) continue;
    if (keep > next) CloseFrom(next, keep - 1);
    next = keep + 1;
  }
  CloseFrom(next, ~0u);
  if (!plan.directory.empty() && os.chdir.call(plan.directory.c_str()) != 0)
    ChildFail(plan, LaunchNote::kDirectory, errno);
  if (plan.suspended) {
    LaunchNote parked;
    parked.kind = LaunchNote::kParked;
    (void)!os.write.call(plan.notes_write.get(), &parked, sizeof parked);
    ReleaseMessage release;
    size_t got = 0;
    while (got < sizeof release) {
      ssize_t n = os.read.call(plan.release_read.get(), reinterpret_cast<char*>(&release) + got,
                               sizeof release - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(1);  // never resumed: the handles went away
      got += static_cast<size_t>(n);
    }
    if (release.adopt) {
      if (release.setgroups_fault)
        ChildFail(plan, LaunchNote::kCredentials, release.setgroups_fault);
      if (syscall(SYS_setgroups, release.group_count, release.groups) != 0)
        ChildFail(plan, LaunchNote::kCredentials, errno);
      if (release.setresgid_fault)
        ChildFail(plan, LaunchNote::kCredentials, release.setresgid_fault);
      if (syscall(SYS_setresgid, release.gid, release.gid, release.gid) != 0)
        ChildFail(plan, LaunchNote::kCredentials, errno);
      if (release.setresuid_fault)
        ChildFail(plan, LaunchNote::kCredentials, release.setresuid_fault);
      if (syscall(SYS_setresuid, release.uid, release.uid, release.uid) != 0)
        ChildFail(plan, LaunchNote::kCredentials, errno);
    }
  }
  if (plan.ends_with_creator) {
    // Set last, so no credential change clears it; a creator that ended before it was set has
    // already given the child to another parent.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (syscall(SYS_getppid) != plan.creator) _exit(1);
  }
  unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  os.execve.call(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  ChildFail(plan, LaunchNote::kExec, errno);
}

void WriteNote(int fd, const LaunchNote& note) { (void)!sys::Write(fd, &note, sizeof note); }

// Reads the notes left after the handoff: a failure there (credentials, exec) is the process's
// launch error.
void ReadRemainingNotes(LaunchPlan& plan, ProcessObject& process) {
  LaunchNote note;
  for (;;) {
    ssize_t got = sys::Read(plan.notes_read.get(), &note, sizeof note);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof note)) break;
    if (note.kind == LaunchNote::kFailed) {
      std::lock_guard<std::mutex> lock(SyncLock());
      process.launch_error =
          Win32FromErrno(note.value, note.stage == LaunchNote::kExec ? ErrnoContext::kFile
                                                                     : ErrnoContext::kObject);
      if (process.launch_error == ERROR_SUCCESS) process.launch_error = ERROR_GEN_FAILURE;
    }
  }
}

void RunLaunch(std::shared_ptr<LaunchPlan> plan) {
  unsigned long all = ~0ul, old = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
#if QARDEN_THREAD_SANITIZER
  // The thread sanitizer takes a clone of the address space for a fork of its own state and then
  // refuses new threads in the caller: its build forks (the child then works on a copy). Faults
  // armed on clone still apply.
  int pid = -1;
  if (int fault = sys::TakenFault(sys::Call::clone))
    errno = fault;
  else
    pid = sys::kTable.fork.call();
  if (pid == 0) ChildMain(plan.get());
#else
  int pid = sys::Clone(ChildMain, static_cast<char*>(plan->stack) + plan->stack_size,
                       CLONE_VM | CLONE_VFORK | SIGCHLD, plan.get());
#endif
  int clone_error = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  if (pid < 0) {
    LaunchNote failed;
    failed.kind = LaunchNote::kFailed;
    failed.value = clone_error;
    failed.stage = LaunchNote::kClone;
    WriteNote(plan->notes_write.get(), failed);
  }
  plan->notes_write.Reset();
  const bool stays = plan->ends_with_creator;
  std::shared_ptr<ProcessObject> process = plan->handed.get();
  if (process) {
    ReadRemainingNotes(*plan, *process);
    plan.reset();
    if (!WatchProcess(process)) FinishProcess(process);
    // The child's parent-death signal belongs to this thread: it stays until the child has
    // ended (its pidfd is readable from then on).
    if (stays) {
      pollfd end{process->pidfd.get(), POLLIN, 0};
      // The real call: an injected fault must not end the wait, and with it the child.
      while (sys::kTable.poll.call(&end, 1, -1) < 0 && errno == EINTR) {
      }
    }
  } else if (pid > 0) {
    while (sys::Wait4(pid, nullptr, 0, nullptr) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

LaunchPlan::~LaunchPlan() {
  if (stack) sys::Munmap(stack, stack_size);
}

bool PrepareLaunch(LaunchPlan* plan) {
  for (std::string& s : plan->arguments) plan->argv.push_back(s.data());
  plan->argv.push_back(nullptr);
  for (std::string& s : plan->environment) plan->envp.push_back(s.data());
  plan->envp.push_back(nullptr);
  void* stack = sys::Mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return FailWithErrno(errno, ErrnoContext::kProcess);
  plan->stack = stack;
  plan->stack_size = kStackSize;
  plan->handed = plan->handoff.get_future();
  return true;
}

bool StartLaunch(std::shared_ptr<LaunchPlan> plan) {
  try {
    std::thread(RunLaunch, std::move(plan)).detach();
  } catch (const std::system_error& error) {
    return FailWithErrno(error.code().value(), ErrnoContext::kProcess);
  }
  return true;
}

}  // namespace platform
