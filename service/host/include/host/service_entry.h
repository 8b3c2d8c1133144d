// The service's process entry and its dealings with the service control manager: the service
// table, ServiceMain, the control handler, status reports and the service body thread.
#pragma once

#include "platform/types.h"

inline constexpr const char kServiceName[] = "JOBHALL";

// The process entry: runs the control dispatcher with the one service. Returns 1 once the service
// has stopped, 0 when there is no service control manager (started from a shell).
int ServiceProcessMain();

void ServiceMain(DWORD argc, LPSTR* argv);
void ServiceControlHandler(DWORD control);

// Stores the state and reports it; a failed report (other than the final stop) shuts the server
// down two seconds later. Returns SetServiceStatus's result.
BOOL ReportServiceStatus(DWORD state, DWORD exit_code, DWORD checkpoint, DWORD wait_hint);

// The service body thread: loads the texts, builds the server, starts it, runs the main loop and
// tears it down. Returns 1.
DWORD WINAPI ServiceBody(LPVOID parameter);
