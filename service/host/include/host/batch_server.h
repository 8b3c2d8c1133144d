// The one server object: its state, configuration (mirrored in the Server registry key), locks,
// the scheduler (timer list, wait list, pending timer) and the handles of the pipe listener. Every
// subsystem reaches it through TheServer(). Created by the service body, brought up by StartServer
// and taken down by ShutdownServer (service/host/startup.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "sched/main_loop.h"
#include "security/access_control.h"

enum BatchServerState : DWORD {
  ServerStarting = 1,
  ServerRunning = 2,
  ServerStopping = 3,
  ServerStopped = 4,
};

class QueueSet;  // service/queue: the queues, newest first
class JobTable;  // service/job: the jobs, newest first

inline constexpr const char kBatchServiceKey[] = "SOFTWARE\\Corvath\\Batch Service";

class BatchServer {
 public:
  BatchServer();
  // Frees the strings and the security descriptor; keys, locks and handles are ShutdownServer's.
  ~BatchServer();
  BatchServer(const BatchServer&) = delete;
  BatchServer& operator=(const BatchServer&) = delete;

  // Readable at any time without a lock; a string read so may be replaced by a concurrent setter.
  DWORD state() const { return state_.load(); }
  void set_state(DWORD state) { state_.store(state); }
  // Moves the state from `from` to `to` only if it is `from`; true when this call moved it.
  bool TransitionState(DWORD from, DWORD to) { return state_.compare_exchange_strong(from, to); }
  DWORD debug() const { return debug_.load(); }
  const std::string& default_queue() const { return default_queue_; }
  const std::string& account_file() const { return account_file_; }
  const std::string& spool_root() const { return spool_root_; }

  // Under the configuration lock: debug := mask & kDebugAll (0x3FF), written to the registry value
  // `debug`. Returns the new value.
  DWORD SetDebug(DWORD mask);
  // A null path fails with BATCH_ERR_INVALID_SETTING; otherwise the account file becomes `path`
  // (empty clears it) and is written to `accountfile`.
  BOOL SetAccountFile(const char* path);

  // Fields the start-up and the subsystems fill; guarded as noted.
  DWORD seqno = 0;                      // configuration lock
  PVOID security_descriptor = nullptr;  // configuration lock; private object security
  // Made by LoadJobs and LoadQueues, let go by FreeJobs and FreeQueues (or with the server after
  // a failed start-up); the pointers change under the job-table and queue-set locks.
  std::shared_ptr<JobTable> job_table;
  std::shared_ptr<QueueSet> queue_set;
  HKEY server_key = nullptr;
  HKEY jobs_key = nullptr;
  HKEY queues_key = nullptr;
  CRITICAL_SECTION config_lock{};
  CRITICAL_SECTION queue_set_lock{};
  CRITICAL_SECTION job_table_lock{};
  bool locks_initialised = false;
  HANDLE client_connected_event = nullptr;
  HANDLE instance_ready_event = nullptr;
  HANDLE pipe_instance = nullptr;
  HANDLE listener_thread = nullptr;
  ULONG_PTR lsa_connection = 0;
  sched::Scheduler scheduler;

  // The server's descriptor as the access checks see it (descriptor, configuration lock, Server
  // key); filled by the start-up.
  security::SecuredObject secured;

  // Start-up fills these from the registry.
  std::string default_queue_;
  std::string account_file_;
  std::string spool_root_;
  std::atomic<DWORD> debug_{0};

 private:
  std::atomic<DWORD> state_{ServerStopped};
};

// The process-wide server pointer; null while no server exists.
BatchServer* TheServer();
void SetTheServer(BatchServer* server);

// Only when the server is running: it becomes stopping and ShutdownServer is put on the timer list
// for `due` (to run on the main-loop thread). A shutdown asked for before the server runs (while it
// is being built or still starting) is remembered and carried out by MarkServerRunning. While it is
// stopping, only a stop due earlier than every shutdown timer set so far adds one more, at its own
// time (a stop control after a shutdown request delayed by hours proceeds at once). Any thread may
// call it, at the same time as the main loop starts: the request is stored before the state is
// read, and MarkServerRunning sets the state before it looks for a request, so one of the two
// always sees the other and the shutdown is scheduled once.
void ScheduleShutdown(const FILETIME& due);

// The main loop's first step, on the main-loop thread: the server becomes running, and a shutdown
// asked for before (see ScheduleShutdown) is scheduled now for `due`.
void MarkServerRunning(const FILETIME& due);

// The routine ScheduleShutdown puts on the timer list; set once by the program's start-up code.
void SetShutdownRoutine(sched::ActionRoutine routine);

// Test seam: called by ScheduleShutdown between storing its request and reading the server's
// state, so that a test can start the main loop right there. Null (the default) outside tests.
void SetShutdownHandOverHookForTesting(void (*hook)());
