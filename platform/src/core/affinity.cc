// Processor affinity: the process's and the machine's processor masks, and restricting one thread
// to some of them (sched_getaffinity and sched_setaffinity of the system threads behind them).
#include <sched.h>
#include <unistd.h>

#include <mutex>

#include "core/kernel_object.h"
#include "core/thread_state.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "process/process_object.h"

namespace platform {
namespace {

constexpr int kMaskBits = 64;

DWORD_PTR MaskOf(const cpu_set_t& set) {
  DWORD_PTR mask = 0;
  for (int cpu = 0; cpu < kMaskBits && cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
  return mask;
}

bool ReadAffinity(long native_id, DWORD_PTR* mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(static_cast<pid_t>(native_id), sizeof set, &set) != 0) {
    SetLastError(Win32FromErrno(errno));
    return false;
  }
  *mask = MaskOf(set);
  return true;
}

DWORD_PTR InitialAffinity() {
  DWORD_PTR mask = 0;
  return ReadAffinity(static_cast<long>(getpid()), &mask) ? mask : 0;
}

// The process's mask as it was when the platform was loaded: threads narrowed later do not narrow
// it.
const DWORD_PTR g_process_affinity = InitialAffinity();

}  // namespace

DWORD_PTR ProcessAffinity() { return g_process_affinity; }

DWORD_PTR ApplyNativeAffinity(long native_id, DWORD_PTR mask) {
  DWORD_PTR previous = 0;
  if (!ReadAffinity(native_id, &previous)) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < kMaskBits; ++cpu)
    if (mask & (DWORD_PTR{1} << cpu)) CPU_SET(cpu, &set);
  if (sched_setaffinity(static_cast<pid_t>(native_id), sizeof set, &set) != 0) {
    SetLastError(Win32FromErrno(errno));
    return 0;
  }
  return previous;
}

}  // namespace platform

BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR process_mask, PDWORD_PTR system_mask) {
  if (process != GetCurrentProcess())
    return platform::CreatedProcessAffinityMask(process, process_mask, system_mask);
  if (!process_mask || !system_mask) return platform::Fail(ERROR_INVALID_PARAMETER);
  DWORD_PTR mask = platform::ProcessAffinity();
  if (!mask) return FALSE;
  long processors = sysconf(_SC_NPROCESSORS_CONF);
  DWORD_PTR all =
      processors >= platform::kMaskBits ? ~DWORD_PTR{0} : (DWORD_PTR{1} << processors) - 1;
  *process_mask = mask;
  *system_mask = all | mask;
  return TRUE;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  DWORD_PTR process = platform::ProcessAffinity();
  if (mask == 0 || (mask & ~process)) return platform::FailWith(ERROR_INVALID_PARAMETER, 0);
  // The primary thread of a process made by CreateProcessA restricts that process.
  if (std::dynamic_pointer_cast<platform::PrimaryThread>(platform::LookupHandle(thread)))
    return platform::SetPrimaryThreadAffinityMask(thread, mask);
  auto object = platform::LookupHandleAs<platform::ThreadObject>(thread);
  if (!object) return 0;
  std::lock_guard<std::mutex> lock(platform::SyncLock());
  if (object->ended) return platform::FailWith(ERROR_INVALID_HANDLE, 0);
  if (object == platform::CurrentThreadObject() || object->native_id != 0) {
    long id = object == platform::CurrentThreadObject() ? 0 : object->native_id;
    DWORD_PTR previous = platform::ApplyNativeAffinity(id, mask);
    if (previous) object->affinity_set = true;
    return previous;
  }
  // Not running yet (made suspended): the mask is applied when it starts.
  DWORD_PTR previous = object->pending_affinity ? object->pending_affinity : process;
  object->pending_affinity = mask;
  return previous;
}
