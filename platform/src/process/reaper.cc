// The reaper: one thread, started with the first process, that sleeps in epoll on the pidfds of
// every live child the platform made. A pidfd becomes readable when its process ends; the reaper
// then reaps it with wait4 (for the resource usage), records its end and wakes its waiters, so no
// wait on a process handle polls. It also owns the primary thread's release and exit bookkeeping.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/syscall_table.h"
#include "platform/error.h"
#include "platform/process.h"
#include "process/process_object.h"

namespace platform {
namespace {

struct Reaper {
  std::mutex lock;
  UniqueFd epoll;                                         // guarded by lock until made
  std::map<int, std::shared_ptr<ProcessObject>> watched;  // by pidfd; guarded by lock
  bool started = false;
};

Reaper& TheReaper() {
  static Reaper* reaper = new Reaper;  // never destroyed: children may end during exit
  return *reaper;
}

ULONGLONG Units(const timeval& time) {
  return static_cast<ULONGLONG>(time.tv_sec) * 10000000ull +
         static_cast<ULONGLONG>(time.tv_usec) * 10ull;
}

void Reap(const std::shared_ptr<ProcessObject>& process, int options) {
  int status = 0;
  struct rusage usage {};
  pid_t got;
  while ((got = sys::Wait4(process->pid, &status, options, &usage)) < 0 && errno == EINTR) {
  }
  if (got == 0) return;  // not yet: the pidfd stays watched
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  {
    Reaper& reaper = TheReaper();
    std::lock_guard<std::mutex> guard(reaper.lock);
    sys::EpollCtl(reaper.epoll.get(), EPOLL_CTL_DEL, process->pidfd.get(), nullptr);
    reaper.watched.erase(process->pidfd.get());
  }
  std::lock_guard<std::mutex> lock(SyncLock());
  process->exit_code = got < 0 ? ERROR_GEN_FAILURE : ExitCodeFromStatusLocked(*process, status);
  process->exit_time = now;
  process->kernel_time = Units(usage.ru_stime);
  process->user_time = Units(usage.ru_utime);
  process->ended = true;
  WakeWaitersLocked(*process);
  if (process->thread) {
    process->thread->exit_code = process->exit_code;
    process->thread->ended = true;
    process->thread->release.Reset();
    WakeWaitersLocked(*process->thread);
  }
}

void ReaperLoop() {
  Reaper& reaper = TheReaper();
  for (;;) {
    epoll_event events[16];
    int count = sys::EpollWait(reaper.epoll.get(), events, 16, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < count; ++i) {
      std::shared_ptr<ProcessObject> process;
      {
        std::lock_guard<std::mutex> guard(reaper.lock);
        auto it = reaper.watched.find(events[i].data.fd);
        if (it != reaper.watched.end()) process = it->second;
      }
      if (process) Reap(process, WNOHANG);
    }
  }
}

}  // namespace

DWORD ExitCodeFromStatusLocked(const ProcessObject& process, int status) {
  if (process.launch_error != 0) return process.launch_error;
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    if (process.terminated && signal_number == SIGKILL) return process.terminate_code;
    if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP)
      return STATUS_CONTROL_C_EXIT;
    return 128u + static_cast<DWORD>(signal_number);
  }
  if (process.terminated) return process.terminate_code;
  return static_cast<DWORD>(WEXITSTATUS(status));
}

void FinishProcess(const std::shared_ptr<ProcessObject>& process) { Reap(process, 0); }

bool WatchProcess(std::shared_ptr<ProcessObject> process) {
  Reaper& reaper = TheReaper();
  std::lock_guard<std::mutex> guard(reaper.lock);
  if (!reaper.started) {
    UniqueFd epoll(sys::EpollCreate1(EPOLL_CLOEXEC));
    if (!epoll.valid()) return FailWithErrno(errno, ErrnoContext::kObject);
    try {
      reaper.epoll = std::move(epoll);
      std::thread(ReaperLoop).detach();
    } catch (const std::system_error& error) {
      reaper.epoll.Reset();
      return FailWithErrno(error.code().value(), ErrnoContext::kThread);
    }
    reaper.started = true;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = process->pidfd.get();
  int fd = process->pidfd.get();
  reaper.watched[fd] = process;
  if (sys::EpollCtl(reaper.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    int error = errno;
    reaper.watched.erase(fd);
    return FailWithErrno(error, ErrnoContext::kObject);
  }
  return true;
}

}  // namespace platform
