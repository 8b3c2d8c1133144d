// The main loop as the service runs it: RunMainLoop and the pause gate. A pause does not stop the
// body thread at an arbitrary point (it could hold a lock others need): the loop parks itself at
// the top of its round until the service continues or is stopped.
#pragma once

#include "platform/types.h"

// Marks the server running, reports it, and runs the main loop until the server is stopped.
void RunMainLoop();

// Called from the control handler's thread. PauseMainLoop makes the loop park at its next round;
// ContinueMainLoop lets it go on. Both return at once.
void PauseMainLoop();
void ContinueMainLoop();
bool IsMainLoopPaused();
