// The echo of the terminal behind standard input, on a pseudo-terminal made standard input.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "platform/error.h"

namespace {

// Makes a pseudo-terminal's far end standard input for the test's life, and puts the old one back.
class TerminalInput {
 public:
  // Any failing step returns with ok_ still false, and the destructor undoes only what was done.
  // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal.
  TerminalInput() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int far = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (far < 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(far, STDIN_FILENO);
    ::close(far);
    ok_ = true;
  }
  ~TerminalInput() {
    // Standard input goes back before the master closes, since closing the master hangs up the far
    // end.
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return ok_; }

 private:
  int master_ = -1;
  int saved_ = -1;
  bool ok_ = false;
};

// Asks termios directly, so the result does not rest on the code under test. False also when
// standard input is no terminal.
bool Echoes() {
  termios mode{};
  return ::tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

TEST(Console, EchoGoesOffAndComesBackOnATerminal) {
  TerminalInput terminal;
  ASSERT_TRUE(terminal.ok());
  EXPECT_TRUE(platform::StandardInputIsTerminal());
  // Starts as the opposite of the expected answer, so the check proves the call wrote it; the
  // second call likewise must turn true into false.
  bool was_on = false;
  ASSERT_TRUE(platform::SetStandardInputEcho(false, &was_on));
  EXPECT_TRUE(was_on);
  EXPECT_FALSE(Echoes());
  ASSERT_TRUE(platform::SetStandardInputEcho(true, &was_on));
  EXPECT_FALSE(was_on);
  EXPECT_TRUE(Echoes());
}

TEST(Console, WithoutATerminalTheEchoCannotBeSet) {
  int saved = ::dup(STDIN_FILENO);
  // A character device that opens anywhere but is no terminal.
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  ::dup2(null, STDIN_FILENO);
  ::close(null);
  EXPECT_FALSE(platform::StandardInputIsTerminal());
  EXPECT_FALSE(platform::SetStandardInputEcho(false, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
