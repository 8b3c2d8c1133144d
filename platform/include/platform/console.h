// The terminal behind standard input, for commands that ask for a secret: whether there is one, and
// turning its echo off while the secret is typed.
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

namespace platform {

// Whether standard input is a terminal.
bool StandardInputIsTerminal();

// Turns the echo of the terminal behind standard input on or off; *was_on (when not null) gets
// whether it echoed before, so that a caller can put it back. FALSE with the last error when
// standard input is no terminal (ERROR_INVALID_HANDLE) or its mode cannot be set.
BOOL SetStandardInputEcho(bool on, bool* was_on);

}  // namespace platform

#pragma GCC visibility pop
