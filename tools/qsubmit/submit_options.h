// qsubmit's command line taken apart into a submission, with a usage problem
// (tools::UsageProblem) for every bad or missing argument. Nothing here talks to a server.
#pragma once

#include <ctime>
#include <string>

#include "qclient/submit_call.h"
#include "tools/command.h"

namespace qsubmit {

struct SubmitCommand {
  std::string host;         // empty: this computer
  std::string script_file;  // the script's path; empty: the script comes on standard input
  bool json = false;
  BatchSubmission submission;  // every field but the script's path
};

// Where relative paths are taken from, and the present time (tests give their own).
struct Context {
  std::string current_directory;
  std::time_t now = 0;
};

// Reads the options and the script operand ("-" or none: standard input). Relative paths of the
// script, the working directory and local output, error and staged files become absolute against
// the current directory; the working directory is the current one when not given; the job's name
// is the script's file name ("STDIN" for standard input) when not given.
SubmitCommand ParseSubmitCommand(tools::Arguments& arguments, const Context& context);

// "YYYY-MM-DD[ HH:MM[:SS]]" (also with 'T' between), "HH:MM[:SS]" (today), in local time, or
// "@SECONDS" since 1970, as a UTC FILETIME. Every field must be in range and the day one of its
// month; throws tools::UsageProblem naming `option` otherwise.
ULONGLONG ParseStartTime(const std::string& text, const std::string& option, std::time_t now);

// The run priority class of "normal", "idle", "high", "realtime" or 32, 64, 128, 256.
DWORD ParseRunPriority(const std::string& text);

// The mail flag bits of EVENTS: any of b (begins, 0x10), e (ends, 0x20), a (aborted or failed,
// 0x40), or n alone (none).
DWORD ParseMailEvents(const std::string& text);

}  // namespace qsubmit
