// How the administrators' and users' commands report a failure: one line on standard error,
// "PROGRAM: WHAT: TEXT (error N)", with the system's text for the Win32 code, after a line saying
// so when the instance root does not exist. Exit statuses: 0 success, 1 failure, 2 usage error.
#pragma once

#include <string>

#include "platform/types.h"

namespace tools {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The system's text for a Win32 code (FormatMessageA from the system), without a final line
// break; "unknown error" when the system has none.
std::string ErrorText(DWORD code);

// When the instance root in force is not a directory: the line that says so and how to make one
// ("the instance root R does not exist; ..."), without a line break. Empty when it exists.
std::string MissingRootNote();

// Prints "PROGRAM: WHAT: TEXT (error CODE)" on standard error (after MissingRootNote's line,
// once per process, when the root is missing). WHAT says what failed ("open the event log",
// "query JOBHALL"). Returns kExitFailure.
int Failure(const char* program, const std::string& what, DWORD code);

// Prints "PROGRAM: WHAT: DETAIL" for a failure that has no Win32 code (a document that is not
// well formed, a service that ended in another state). Returns kExitFailure.
int Failure(const char* program, const std::string& what, const std::string& detail);

// Prints "PROGRAM: PROBLEM (PROGRAM --help shows the usage)" on standard error; PROBLEM names the
// bad or missing argument. Returns kExitUsage.
int UsageError(const char* program, const std::string& problem);

}  // namespace tools
