// Bringing the server up and taking it down, in the fixed order every subsystem relies on.
#pragma once

#include "platform/types.h"

// Runs the start-up on the service body thread: true when the server is ready for its main loop.
// A failure is reported to the event log and leaves the state at ServerStarting.
bool StartServer();

// The shutdown timer's routine, run on the main-loop thread: does nothing unless the server is
// stopping; otherwise ends the listener, frees the server's objects and marks it stopped. Returns
// 0.
DWORD ShutdownServer(ULONG_PTR context);
