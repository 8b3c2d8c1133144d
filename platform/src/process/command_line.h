// Private: reading a Win32 command line, shared by process creation and the service launcher:
// splitting it into words and finding the program a word names.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

// Splits `text` by the Win32 rules: blanks and tabs separate words, double quotes group (and are
// removed), 2n backslashes before a quote are n backslashes and the quote groups, 2n+1 are n and
// a literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& text);

// The POSIX path of a program word: a drive prefix maps through the drive map, '\' becomes '/',
// repeated separators collapse.
std::string ProgramPath(const std::string& word);

// Whether `word` names the command interpreter: its last component is "cmd" or "cmd.exe",
// compared without regard to case.
bool IsCommandInterpreterName(const std::string& word);

// Finds the executable file `program` (a POSIX path from ProgramPath): with a '/' as it is, made
// absolute against the current directory; a bare name on the caller's PATH. A name not found is
// tried with ".exe" removed, or added when its last component has no '.'. On success stores the
// absolute path in *found; otherwise returns the Win32 error: ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND (a directory on the way is missing) or ERROR_ACCESS_DENIED (found but not
// executable, or a directory).
DWORD FindProgram(const std::string& program, std::string* found);

}  // namespace platform
