// The plain records of the job control and status requests (codes 3, 4, 5, 7, 8, 9), as both
// sides see them: what the service's record encoders read to build a job list or one job, what
// qclient's decoders give back, and what a change request carries. Plain values only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

// Information levels of the job requests: 1 a summary, 2 every field. Any other level is refused
// with ERROR_INVALID_LEVEL (124).
inline constexpr DWORD kJobLevelSummary = 1;
inline constexpr DWORD kJobLevelFull = 2;

// Hold bits of the hold and release requests.
inline constexpr DWORD kJobHoldUser = 0x1;
inline constexpr DWORD kJobHoldOperator = 0x2;

// The priority a change request gives to take the queue's default priority (batch queues).
inline constexpr LONG kJobDefaultPriority = 2000;

// A text field of a job that may be missing. A missing field and an empty one look the same on the
// wire (an empty string): a decoded record holds an empty string for both. Only the size a client
// needs tells them apart (a missing field counts nothing, an empty one its NUL).
using JobText = std::optional<std::string>;

// One job as a job reply carries it. Level 1 fills priority, size, state, id, owner and job name;
// level 2 every field.
struct BatchJobInfo {
  LONG priority = 0;
  DWORD size = 0;
  DWORD state = 0;  // JobQueued 1 ... JobRecurring 8
  JobText id;
  JobText owner;  // "HOST\user"
  JobText jobName;
  // Level 2.
  DWORD runPriority = 0;
  DWORD restartable = 0;
  DWORD holds = 0;
  DWORD origin = 0;
  DWORD flags = 0;
  DWORD sizeLimit = 0;
  JobText queue;
  JobText script;
  JobText workingDirectory;
  JobText standardError;
  JobText standardOut;
  JobText shell;
  JobText logMessage;
  JobText accounting;
  std::vector<std::string> environment;  // "NAME=value" entries
  std::vector<std::string> inFiles;
  std::vector<std::string> outFiles;
  std::vector<std::string> mailNames;
  ULONGLONG startTime = 0;  // FILETIME values, 100 ns units
  ULONGLONG kernelTime = 0;
  ULONGLONG userTime = 0;
  DWORD recurrence = 0;  // travels after the records, one per job, at level 2 only
};

// What a change request (5) carries: level 1 the job name and priority, level 2 also the run
// priority and the restartable flag.
struct BatchJobSettings {
  std::string jobId;
  std::string jobName;
  LONG priority = 0;  // kJobDefaultPriority: the queue's default priority
  DWORD runPriority = 32;
  DWORD restartable = 1;
};
