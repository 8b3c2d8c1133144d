// Private: the objects behind process handles and primary-thread handles. A process object is
// signalled once its process has been reaped (by the reaper, which watches its pidfd); its primary
// thread object is signalled at the same moment and holds, while the process is suspended, the
// descriptor that releases the parked child and the credentials it is to adopt.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/thread_state.h"
#include "core/unique_fd.h"
#include "platform/time.h"

namespace platform {

// What the parked child reads when it is released: the account to adopt (when `adopt`), and the
// errno values of faults armed on the credential entries (0: none), taken by the parent.
struct ReleaseMessage {
  static constexpr int kMostGroups = 256;
  int adopt = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int group_count = 0;
  uint32_t groups[kMostGroups] = {};
  int setgroups_fault = 0;
  int setresgid_fault = 0;
  int setresuid_fault = 0;
};

class ProcessObject;

class PrimaryThread : public ThreadObject {
 public:
  // Writes the release message (once the count reaches 0) and closes the release descriptor.
  DWORD ResumeLocked() override;
  DWORD SuspendLocked() override;
  // Closing the last handle of a process that was never resumed lets its child end unrun.
  void OnLastHandleClosed() override;

  pid_t pid = -1;
  UniqueFd release;            // guarded by SyncLock(); valid while parked
  ReleaseMessage credentials;  // guarded by SyncLock()
  bool has_token = false;      // guarded by SyncLock()
};

class ProcessObject : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return ended; }

  pid_t pid = -1;
  bool leads_group = false;
  UniqueFd pidfd;  // kept until the object goes, so signals never reach a reused id
  FILETIME creation_time{};
  std::shared_ptr<PrimaryThread> thread;

  // Guarded by SyncLock().
  bool ended = false;
  bool terminated = false;
  DWORD terminate_code = 0;
  DWORD launch_error = 0;  // the program could not be started after the release
  DWORD exit_code = STILL_ACTIVE;
  FILETIME exit_time{};
  ULONGLONG kernel_time = 0, user_time = 0;  // 100 ns units
};

// Watches the process's pidfd and reaps it (wait4) when it ends: records the exit code, times and
// end under SyncLock() and wakes the waiters of the process and its primary thread. The reaper
// keeps the object until then. False with the last error when it cannot watch (the caller then
// reaps the child itself).
bool WatchProcess(std::shared_ptr<ProcessObject> process);

// Waits for the process to end and records it as the reaper does; for a process that cannot be
// watched.
void FinishProcess(const std::shared_ptr<ProcessObject>& process);

// The exit code reported for a wait status (see GetExitCodeProcess); SyncLock() held.
DWORD ExitCodeFromStatusLocked(const ProcessObject& process, int status);

// The affinity calls on a process made by CreateProcessA and on its primary thread (and on the
// pseudo handles): GetProcessAffinityMask and SetThreadAffinityMask hand such handles here.
BOOL CreatedProcessAffinityMask(HANDLE process, PDWORD_PTR process_mask, PDWORD_PTR system_mask);
DWORD_PTR SetPrimaryThreadAffinityMask(HANDLE thread, DWORD_PTR mask);

}  // namespace platform
