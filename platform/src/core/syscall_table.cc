// The system-call table and its faults. The table holds the real functions; a fault, armed by a
// test, is kept per entry under one lock that only calls made while some fault is armed take.
#include "core/syscall_table.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <security/pam_appl.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
// The C library's pidfd header (2.36) lacks its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <mutex>
#include <thread>

#include "core/unique_fd.h"
#include "platform/test_faults.h"

namespace platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) sys::Close(fd_);
  fd_ = fd;
}

namespace sys {

const Table kTable = {
#define PLATFORM_SYSCALL_ENTRY(name, type) {#name, &::name},
    PLATFORM_SYSCALL_TABLE(PLATFORM_SYSCALL_ENTRY)
#undef PLATFORM_SYSCALL_ENTRY
};

std::atomic<bool> g_faults_armed{false};

namespace {

constexpr int kCallCount = static_cast<int>(Call::kCount);

constexpr const char* kNames[kCallCount] = {
#define PLATFORM_SYSCALL_NAME(name, type) #name,
    PLATFORM_SYSCALL_TABLE(PLATFORM_SYSCALL_NAME)
#undef PLATFORM_SYSCALL_NAME
};

struct Fault {
  bool armed = false;
  int error = 0;
  unsigned pass = 0;       // calls still to let through
  unsigned remaining = 0;  // failures still to make; 0: no end
  bool any_thread = false;
  std::thread::id thread;
  std::string path;       // empty: every call; else only calls on a file whose path holds it
  unsigned stall_ms = 0;  // non-zero: the call waits and goes on instead of failing
  unsigned injected = 0;
};

struct Faults {
  std::mutex lock;
  Fault entries[kCallCount];
};

Faults& AllFaults() {
  static Faults* faults = new Faults;  // never destroyed: calls may come during exit
  return *faults;
}

int IndexOf(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < kCallCount; ++i)
    if (std::strcmp(kNames[i], name) == 0) return i;
  return -1;
}

// Call with the lock held.
void UpdateArmedLocked(const Faults& faults) {
  bool any = false;
  for (const Fault& f : faults.entries) any = any || f.armed;
  g_faults_armed.store(any, std::memory_order_relaxed);
}

// The path of the file `subject` works on; empty when it works on none.
std::string PathOf(const Subject& subject) {
  if (subject.path) return subject.path;
  sqlite3* db = subject.statement ? sqlite3_db_handle(subject.statement) : subject.db;
  if (db) {
    const char* name = sqlite3_db_filename(db, "main");
    return name ? name : "";
  }
  if (subject.fd < 0) return "";
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", subject.fd);
  ssize_t size = ::readlink(link, target, sizeof target - 1);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

}  // namespace

bool TakeFault(Call call, int* error, const Subject& subject) {
  unsigned stall_ms = 0;
  {
    Faults& faults = AllFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    Fault& f = faults.entries[static_cast<int>(call)];
    if (!f.armed || (!f.any_thread && f.thread != std::this_thread::get_id())) return false;
    if (!f.path.empty() && PathOf(subject).find(f.path) == std::string::npos) return false;
    if (f.pass > 0) {
      --f.pass;
      return false;
    }
    ++f.injected;
    stall_ms = f.stall_ms;
    if (!stall_ms) *error = f.error;
    if (f.remaining > 0 && --f.remaining == 0) {
      f.armed = false;
      UpdateArmedLocked(faults);
    }
  }
  if (!stall_ms) return true;
  // Outside the lock: other calls go on meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
  return false;
}

}  // namespace sys

namespace test_only {

bool ArmSystemCallFault(const SystemCallFault& fault) {
  int index = sys::IndexOf(fault.call);
  if (index < 0 || fault.nth == 0) return false;
  sys::Faults& faults = sys::AllFaults();
  std::lock_guard<std::mutex> guard(faults.lock);
  sys::Fault& f = faults.entries[index];
  f.armed = true;
  f.error = fault.error;
  f.pass = fault.nth - 1;
  f.remaining = fault.count;
  f.any_thread = fault.threads == FaultThreads::kAnyThread;
  f.thread = std::this_thread::get_id();
  f.path = fault.path ? fault.path : "";
  f.stall_ms = fault.stall_ms;
  f.injected = 0;
  sys::UpdateArmedLocked(faults);
  return true;
}

unsigned DisarmSystemCallFault(const char* call) {
  int index = sys::IndexOf(call);
  if (index < 0) return 0;
  sys::Faults& faults = sys::AllFaults();
  std::lock_guard<std::mutex> guard(faults.lock);
  sys::Fault& f = faults.entries[index];
  unsigned injected = f.injected;
  f = sys::Fault{};
  sys::UpdateArmedLocked(faults);
  return injected;
}

unsigned SystemCallFaultsInjected(const char* call) {
  int index = sys::IndexOf(call);
  if (index < 0) return 0;
  sys::Faults& faults = sys::AllFaults();
  std::lock_guard<std::mutex> guard(faults.lock);
  return faults.entries[index].injected;
}

}  // namespace test_only
}  // namespace platform
