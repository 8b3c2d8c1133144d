// dropjob's command line: options (-k, -N, -u USER, -?, each also with "/"), then job
// identifiers. Parsing is pure; what follows from a mistake is the caller's.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace dropjob {

// Identifiers of dropjob's texts in argtext.
inline constexpr DWORD kUsageText = 0x88;
inline constexpr DWORD kSignalAfterKillText = 0x89;
inline constexpr DWORD kSignalNotDigitsText = 0x90;
inline constexpr DWORD kUserTwiceText = 0x91;
inline constexpr DWORD kUserMissingText = 0x92;
inline constexpr DWORD kUnknownOptionText = 0x93;
inline constexpr DWORD kNoJobText = 0x94;
inline constexpr DWORD kDeletedText = 0x95;
inline constexpr DWORD kHelpText = 0x96;

struct Parsed {
  enum class Outcome {
    kRun,               // handle jobs
    kMessage,           // print `message`, exit 1
    kMessageThenUsage,  // print `message`, then the usage, exit 1
    kHelp,              // print the help text, exit 0
  };
  Outcome outcome = Outcome::kRun;
  DWORD message = 0;
  bool kill = false;
  SHORT signal = 0;
  std::vector<std::string> jobs;
};

// Takes `words` (the arguments after the program's name) apart as dropjob does.
Parsed ParseCommandLine(const std::vector<std::string>& words);

}  // namespace dropjob
