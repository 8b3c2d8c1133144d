// The service's side of the service control manager. ServiceMain reports the start, starts the
// body thread and waits for it to set stopEvent; the control handler turns a stop into a scheduled
// shutdown and a pause into parking the main loop.
#include "host/service_entry.h"

#include <clocale>
#include <cstdlib>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/main_loop_control.h"
#include "host/startup.h"
#include "nlsbridge/nlsbridge.h"
#include "platform/eventlog.h"
#include "platform/handle.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "sched/filetime_math.h"

namespace {

// Connects the process to the service control manager and runs the batch server on a thread of its
// own. The dispatcher calls ServiceMain, which starts ServiceBody and then waits on the stop
// event. ServiceBody creates the server, runs its main loop and sets the event when the loop has
// ended, after which ServiceMain reports the service stopped. Controls arriving meanwhile act on
// the loop through its pause gate and a shutdown timer. The state last reported stays in g_status,
// where the control handler reads it.
SERVICE_STATUS g_status{};
SERVICE_STATUS_HANDLE g_status_handle = 0;
HANDLE g_stop_event = nullptr;
HANDLE g_body_thread = nullptr;
DWORD g_body_thread_id = 0;

constexpr DWORD kShutdownDelaySeconds = 2;

void ScheduleShutdownSoon() {
  FILETIME due = sched::Now();
  sched::AddSecondsToFileTime(&due, kShutdownDelaySeconds);
  ScheduleShutdown(due);
}

}  // namespace

int ServiceProcessMain() {
  SERVICE_TABLE_ENTRYA table[] = {
      {const_cast<char*>(kServiceName), ServiceMain},
      {nullptr, nullptr},
  };
  return StartServiceCtrlDispatcherA(table) ? 1 : 0;
}

BOOL ReportServiceStatus(DWORD state, DWORD exit_code, DWORD checkpoint, DWORD wait_hint) {
  // No control is accepted while the start is pending.
  g_status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
  g_status.dwCurrentState = state;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwCheckPoint = checkpoint;
  g_status.dwWaitHint = wait_hint;
  BOOL reported = SetServiceStatus(g_status_handle, &g_status);
  // A failed report schedules a shutdown, except for the final stopped report.
  if (!reported && state != SERVICE_STOPPED) ScheduleShutdownSoon();
  return reported;
}

void ServiceMain(DWORD, LPSTR*) {
  g_status_handle = RegisterServiceCtrlHandlerA(kServiceName, ServiceControlHandler);
  if (!g_status_handle) return;
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwServiceSpecificExitCode = 0;
  // A failed step breaks out to the common end, which closes the event if it was created and
  // reports stopped.
  do {
    if (!ReportServiceStatus(SERVICE_START_PENDING, 0, 1, 3000)) break;
    g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g_stop_event) break;
    if (!ReportServiceStatus(SERVICE_START_PENDING, 0, 2, 3000)) break;
    if (!ReportServiceStatus(SERVICE_START_PENDING, 0, 3, 3000)) break;
    g_body_thread = CreateThread(nullptr, 0, ServiceBody, nullptr, 0, &g_body_thread_id);
    if (!g_body_thread) break;
    // Running is reported without waiting for StartServer, so a stop can arrive while the server
    // is still starting; ScheduleShutdown then stores it.
    if (ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0)) WaitForSingleObject(g_stop_event, INFINITE);
  } while (false);
  if (g_stop_event) CloseHandle(g_stop_event);
  g_stop_event = nullptr;
  ReportServiceStatus(SERVICE_STOPPED, 0, 0, 0);
}

void ServiceControlHandler(DWORD control) {
  DWORD state = g_status.dwCurrentState;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      ReportServiceStatus(SERVICE_STOP_PENDING, 0, 1, 9000);
      // A paused loop must run again to carry the shutdown out.
      if (IsMainLoopPaused()) ContinueMainLoop();
      ScheduleShutdownSoon();
      // Returning here skips the report at the end, which would put back the state read before the
      // stop.
      return;
    case SERVICE_CONTROL_PAUSE:
      if (state == SERVICE_RUNNING) {
        PauseMainLoop();
        state = SERVICE_PAUSED;
      }
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (state == SERVICE_PAUSED) {
        ContinueMainLoop();
        state = SERVICE_RUNNING;
      }
      break;
    default:
      break;
  }
  // Controls that change nothing, such as an interrogation or a pause when not running, report the
  // current state again.
  ReportServiceStatus(state, 0, 0, 0);
}

DWORD WINAPI ServiceBody(LPVOID) {
  std::setlocale(LC_ALL, "");
  HMODULE resources = AttachLocaleResDLL("qarden.exe", "qardenres.dll", 3, 0, 0);
  if (!resources) {
    // Without its texts the service cannot say anything sensible: one event, then the process ends.
    HANDLE source = RegisterEventSourceA(nullptr, kEventSourceName);
    if (source) {
      ReportEventA(source, EVENTLOG_ERROR_TYPE, 1, kEventNoResourceModule, nullptr, 0, 0, nullptr,
                   nullptr);
      DeregisterEventSource(source);
    }
    std::exit(1);
  }
  SetResourceModule(resources);
  auto* server = new BatchServer;
  // Registered before the loop can run: without a routine, MarkServerRunning would leave a stored
  // stop request waiting.
  SetShutdownRoutine(ShutdownServer);
  SetTheServer(server);
  if (StartServer()) RunMainLoop();
  // The pointer is withdrawn before the object is deleted, so a later stop finds no server and is
  // merely stored.
  SetTheServer(nullptr);
  delete server;
  SetEvent(g_stop_event);
  return 1;
}
