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
// A shutdown asked for and not yet carried out (see ScheduleShutdown).
std::atomic<bool> g_shutdown_asked{false};
std::atomic<void (*)()> g_hand_over_hook{nullptr};
// The due time (in ticks) of the earliest shutdown timer of the running server's stop; no stop
// scheduled: kNoShutdown.
constexpr ULONGLONG kNoShutdown = ~0ull;
std::atomic<ULONGLONG> g_shutdown_due{kNoShutdown};

ULONGLONG Ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// While the server stops: a stop asked for earlier than the shutdown timer set so far (a stop
// control after a shutdown request delayed by hours) gets a timer of its own at its time. The first
// timer to fire shuts the server down; the later ones then find it no longer stopping.
void BringShutdownForward(BatchServer* server, const FILETIME& due) {
  sched::ActionRoutine routine = g_shutdown_routine.load();
  ULONGLONG wanted = Ticks(due);
  ULONGLONG scheduled = g_shutdown_due.load();
  while (wanted < scheduled) {
    if (g_shutdown_due.compare_exchange_weak(scheduled, wanted)) {
      if (routine) server->scheduler.timers().AddTimer(due, routine, 0, FALSE);
      return;
    }
  }
}

// Takes a stored shutdown request and carries it out on a server that runs. Whoever takes the
// request moves the state from running; the one that moves it adds the timer, so a request is
// carried out once however many threads meet here.
void TakeShutdownRequest(BatchServer* server, const FILETIME& due) {
  sched::ActionRoutine routine = g_shutdown_routine.load();
  if (!routine || !g_shutdown_asked.exchange(false)) return;
  if (server->TransitionState(ServerRunning, ServerStopping)) {
    g_shutdown_due.store(Ticks(due));
    server->scheduler.timers().AddTimer(due, routine, 0, FALSE);
  } else if (server->state() == ServerStopping) {
    BringShutdownForward(server, due);
  }
}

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

void SetShutdownHandOverHookForTesting(void (*hook)()) { g_hand_over_hook.store(hook); }

void ScheduleShutdown(const FILETIME& due) {
  BatchServer* server = TheServer();
  if (server && server->state() == ServerStopping) {
    BringShutdownForward(server, due);
    return;
  }
  // A stop before the server runs (not yet built, or still starting) cannot be carried out yet,
  // and the service control manager takes no second stop while one is pending: it is stored for
  // MarkServerRunning. It is stored before the state is read, so that a main loop starting at the
  // same moment either finds it or has already made the state one that lets this call carry it
  // out.
  g_shutdown_asked.store(true);
  if (auto hook = g_hand_over_hook.load()) hook();
  if (!server) return;
  DWORD state = server->state();
  if (state == ServerStarting || state == ServerStopped) return;
  TakeShutdownRequest(server, due);
}

void MarkServerRunning(const FILETIME& due) {
  BatchServer* server = TheServer();
  g_shutdown_due.store(kNoShutdown);
  server->set_state(ServerRunning);
  TakeShutdownRequest(server, due);
}
