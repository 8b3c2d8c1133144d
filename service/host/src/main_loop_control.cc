// RunMainLoop: the server's side of the scheduler's loop, with the pause gate.
#include "host/main_loop_control.h"

#include <atomic>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/status_text.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "sched/filetime_math.h"

namespace {

// Signalled while the loop may run; reset while the service is paused.
HANDLE RunningGate() {
  static HANDLE gate = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  return gate;
}

std::atomic<bool> g_paused{false};

class ServerLoopHost : public sched::LoopHost {
 public:
  explicit ServerLoopHost(BatchServer& server) : server_(server) {}

  void LoopStarting() override {
    // A shutdown asked for while the server was starting runs two seconds from now, as a stop
    // would have scheduled it.
    FILETIME due = sched::Now();
    sched::AddSecondsToFileTime(&due, 2);
    MarkServerRunning(due);
    ReportEventText(kDebugStartStop | kDebugHousekeeping, EVENTLOG_INFORMATION_TYPE,
                    kEventServerRunning, nullptr, 0, {}, nullptr);
  }

  bool LoopShouldEnd() override { return server_.state() == ServerStopped; }

  void ParkWhilePaused() override {
    if (g_paused.load()) WaitForSingleObject(RunningGate(), INFINITE);
  }

  void WaitFailed(DWORD error) override {
    StatusText status;
    status.SetError(error);
    status.Report(kDebugHousekeeping, EVENTLOG_INFORMATION_TYPE, kEventWaitFailed, nullptr, 0, {});
  }

 private:
  BatchServer& server_;
};

}  // namespace

void RunMainLoop() {
  BatchServer* server = TheServer();
  if (!server) return;
  ServerLoopHost host(*server);
  server->scheduler.Run(host);
}

void PauseMainLoop() {
  g_paused.store(true);
  ResetEvent(RunningGate());
}

void ContinueMainLoop() {
  g_paused.store(false);
  SetEvent(RunningGate());
}

bool IsMainLoopPaused() { return g_paused.load(); }
