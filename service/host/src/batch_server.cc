// The server object, its configuration setters and the scheduling of its shutdown.
#include "host/batch_server.h"

#include <cstring>

#include "platform/error.h"
#include "platform/security.h"
#include "qclient/protocol.h"
#include "resources/identifiers.h"

namespace {

std::atomic<BatchServer*> g_server{nullptr};
std::atomic<sched::ActionRoutine> g_shutdown_routine{nullptr};
std::atomic<bool> g_shutdown_asked_during_startup{false};

}  // namespace

BatchServer::BatchServer() = default;

BatchServer::~BatchServer() {
  if (security_descriptor) DestroyPrivateObjectSecurity(&security_descriptor);
}

DWORD BatchServer::SetDebug(DWORD mask) {
  EnterCriticalSection(&config_lock);
  DWORD value = mask & kDebugAll;
  debug_.store(value);
  if (server_key)
    RegSetValueExA(server_key, "debug", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
  LeaveCriticalSection(&config_lock);
  return value;
}

BOOL BatchServer::SetAccountFile(const char* path) {
  if (!path) return platform::Fail(BATCH_ERR_INVALID_SETTING);
  EnterCriticalSection(&config_lock);
  account_file_ = path;
  if (server_key)
    RegSetValueExA(server_key, "accountfile", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(account_file_.c_str()),
                   static_cast<DWORD>(account_file_.size() + 1));
  LeaveCriticalSection(&config_lock);
  return TRUE;
}

BatchServer* TheServer() { return g_server.load(); }
void SetTheServer(BatchServer* server) { g_server.store(server); }

void SetShutdownRoutine(sched::ActionRoutine routine) { g_shutdown_routine.store(routine); }

void ScheduleShutdown(const FILETIME& due) {
  BatchServer* server = TheServer();
  sched::ActionRoutine routine = g_shutdown_routine.load();
  // A stop before the server runs (not yet built, or still starting) cannot be carried out yet,
  // and the service control manager takes no second stop while one is pending: keep it for when
  // the server runs.
  if (!server || !routine || server->state() == ServerStarting ||
      server->state() == ServerStopped) {
    g_shutdown_asked_during_startup.store(true);
    return;
  }
  // Only the caller that moves the state from running adds the timer: a second stop adds nothing.
  if (!server->TransitionState(ServerRunning, ServerStopping)) return;
  server->scheduler.timers().AddTimer(due, routine, 0, FALSE);
}

bool TakeShutdownAskedDuringStartup() { return g_shutdown_asked_during_startup.exchange(false); }
