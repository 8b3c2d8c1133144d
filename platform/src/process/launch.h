// Private: making a child process without copying the caller's memory. A launch thread calls
// clone(CLONE_VM | CLONE_VFORK) with a fresh stack: the child runs in the caller's address space
// (no page tables are copied, so the cost does not grow with the caller's memory) and the launch
// thread sleeps until the child has executed its program or ended. The child tells the caller
// how far it got through a notes pipe; a suspended child parks on a release socket before it adopts
// its credentials and executes.
#pragma once

#include <sys/types.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "platform/types.h"

namespace platform {

class ProcessObject;

// What the child tells the caller, one record at a time.
struct LaunchNote {
  enum Kind : int { kStarted = 1, kParked = 2, kFailed = 3 };
  enum Stage : int { kClone = 1, kStandardHandles, kDirectory, kCredentials, kExec };
  int kind = 0;
  int value = 0;  // kStarted: the child's process id; kFailed: errno
  int stage = 0;  // kFailed: where
};

// Everything the child reads. Filled by the caller before the launch and not changed afterwards
// (the child reads it in the shared address space); the launch thread keeps it until the child
// has executed or ended.
struct LaunchPlan {
  LaunchPlan() = default;
  ~LaunchPlan();
  LaunchPlan(const LaunchPlan&) = delete;
  LaunchPlan& operator=(const LaunchPlan&) = delete;

  std::string program;  // absolute path
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string directory;   // empty: the caller's
  bool new_group = false;  // setpgid(0, 0)
  bool set_nice = false;
  int nice = 0;
  bool suspended = false;  // park on `release_read` before the credentials and exec
  // The child ends (SIGKILL) when the caller's process ends: the launch thread, its parent, stays
  // until the child has ended, and `creator` is the caller's process id.
  bool ends_with_creator = false;
  pid_t creator = 0;
  bool use_standard = false;
  int standard[3] = {-1, -1, -1};  // descriptors that become 0, 1, 2 (owned elsewhere, kept open)
  std::vector<std::shared_ptr<void>> keep;  // owners of `standard`
  UniqueFd notes_write;
  UniqueFd release_read;

  // Made by Prepare().
  std::vector<char*> argv, envp;
  void* stack = nullptr;
  size_t stack_size = 0;

  // The caller hands over the process object (null: the launch failed and the child is to be
  // reaped here) once it has read its notes.
  std::promise<std::shared_ptr<ProcessObject>> handoff;
  std::future<std::shared_ptr<ProcessObject>> handed;  // taken by PrepareLaunch
  UniqueFd notes_read;  // the launch thread reads the notes left after the handoff
};

// Makes the pointer arrays and the child's stack. False with the last error.
bool PrepareLaunch(LaunchPlan* plan);

// Starts the launch thread for a prepared plan. False with the last error (no thread); nothing
// has been started then.
bool StartLaunch(std::shared_ptr<LaunchPlan> plan);

}  // namespace platform
