// The job submission call of the client library (request code 6): what a submission carries, the
// request body built from it, and the call that sends it and reads the new job's id.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "qclient/message_body.h"

// One submission. The numbers are sent as given, so a caller may also send values the server
// refuses; `send_recurrence` adds the recurrence value as a twelfth number.
struct BatchSubmission {
  DWORD origin = 0;
  LONG priority = 2000;  // 2000: the queue's default priority
  DWORD runPriority = 32;
  DWORD restartable = 0;
  DWORD hold = 0;
  DWORD flags = 0;
  DWORD sizeLimit = 0;
  bool send_recurrence = true;
  DWORD recurrence = 0;
  std::string queue;  // empty: the server's default queue
  std::string jobId;  // empty: the server assigns one
  std::string owner;  // "COMPUTER\account"; empty: the calling thread's own account
  std::string jobName;
  std::string script;  // the script's path as this client sees it
  std::string workingDirectory;
  std::string standardOutput;
  std::string standardError;
  std::string shell;
  std::string logMessage;
  std::string accounting;
  std::vector<std::string> inFiles;
  std::vector<std::string> outFiles;
  std::vector<std::string> mailNames;
  std::vector<std::string> environment;  // name=value
  ULONGLONG startTime = 0;               // a UTC FILETIME; 0 for at once
};

// Appends the request body of `submission` to the empty `body`: 0, or ERROR_NOT_ENOUGH_MEMORY.
DWORD BuildSubmitJobRequest(const BatchSubmission& submission, MessageBody* body);

// Submits the job to `server` (null or empty: this computer) and stores the new job's id in
// *job_id: 0, the server's status, or the client's own code for a fault of the exchange. An empty
// owner is filled with the calling thread's own account name.
DWORD BatchSubmitJob(const BatchSubmission& submission, LPCSTR server, std::string* job_id);
