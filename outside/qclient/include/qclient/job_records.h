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

// Why a job is not running (request code 33): what the server derives from the job's state,
// holds, start and retry times and retry count and its queue's state and limits.
enum BatchJobReasonCode : DWORD {
  kJobReasonRunning = 1,          // it runs
  kJobReasonExiting = 2,          // its completion is under way
  kJobReasonRouting = 3,          // it is being handed to another queue
  kJobReasonArriving = 4,         // its script has not arrived
  kJobReasonHeldByOwner = 5,      // a user hold
  kJobReasonHeldByOperator = 6,   // an operator hold
  kJobReasonHeldByBoth = 7,       // both holds
  kJobReasonWaitingUntil = 8,     // its start time has not come; `time`
  kJobReasonRetryAt = 9,          // retry `first` of `second` at `time`
  kJobReasonNextOccurrence = 10,  // a recurring job waiting for its next start; `time`
  kJobReasonQueueStopped = 11,    // its queue does not start jobs
  kJobReasonQueueStopping = 12,   // its queue is stopping
  kJobReasonRunLimit = 13,        // its queue runs `second` jobs, its run limit `first`
  kJobReasonJobsAhead = 14,       // `first` queued jobs come before it
  kJobReasonNextToStart = 15,     // it is the next to start
  kJobReasonNoQueue = 16,         // its queue does not exist
};

// The answer of request 33: the reason's code, its two figures and its time where it has them,
// and its text as the server words it ("run limit 2 reached", "retry 3 of 300 at 14:05").
struct BatchJobReason {
  DWORD code = 0;
  DWORD first = 0;
  DWORD second = 0;
  ULONGLONG time = 0;  // FILETIME, UTC; 0 when the reason has none
  std::string text;
};
