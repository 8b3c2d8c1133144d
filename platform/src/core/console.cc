// The terminal behind standard input (termios): its presence and its echo.
#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

BOOL SetStandardInputEcho(bool on, bool* was_on) {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0)
    return Fail(errno == ENOTTY || errno == EBADF ? ERROR_INVALID_HANDLE : Win32FromErrno(errno));
  if (was_on) *was_on = (mode.c_lflag & ECHO) != 0;
  if (on)
    mode.c_lflag |= ECHO;
  else
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH: what was typed before the change is not read as part of the secret.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) != 0) return FailWithErrno(errno);
  return TRUE;
}

}  // namespace platform
