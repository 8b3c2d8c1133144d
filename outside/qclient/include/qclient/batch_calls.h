// The public calls of the client library: delete or abort a job on a batch server, and the calls
// the service makes on other servers when it routes a job or stages its files. Every call returns
// 0 on success, the server's status (a BATCH_ERR_* code or a Win32 code), or the client's own code
// for a fault of the exchange (qclient/client.h). Any thread may call; each call makes its own
// connection and blocks until the server has answered.
#pragma once

#include "platform/types.h"

// A server argument names the server to ask: null or empty for this computer, otherwise its name
// ("HOST" or "\\HOST"). The requester these calls send is the calling thread's own account as this
// computer knows it ("COMPUTER\account"), which the server checks against the pipe client's
// identity: a thread that impersonates acts for the impersonated account.

// Deletes job `job_id` (request code 1): the job must be the requester's own or the requester an
// operator of the server.
DWORD BatchDeleteJob(LPCSTR job_id, LPCSTR server);

// Aborts the running job `job_id` (request code 2); `restartable` non-zero lets the job go back to
// its queue afterwards. `signal` travels with the request (a signal number, 0 for the default
// end); the server does not look at it. BATCH_ERR_JOB_NOT_RUNNING when the job is not running.
DWORD BatchAbortJob(LPCSTR job_id, DWORD restartable, LONG signal, LPCSTR server);

// A job handed to another server by a routing queue: 31 consecutive 32-bit fields in the job's
// order (pointers are pointer-sized on this platform). Strings may be null; lists are arrays of
// strings ended by a null entry, or null. The caller owns and frees everything.
struct RoutedJobRecord {
  LPSTR jobId;
  LPSTR owner;
  LPSTR jobName;
  LONG priority;
  DWORD runPriority;
  DWORD restartable;
  FILETIME startTime;
  DWORD size;
  DWORD state;
  LPSTR queue;
  DWORD holds;
  LPSTR script;
  LPSTR workingDirectory;
  LPSTR standardError;
  LPSTR standardOut;
  FILETIME kernelTime;
  FILETIME userTime;
  LPSTR shell;
  LPSTR* environment;
  LPSTR logMessage;
  LPSTR accounting;
  LPSTR* inFiles;
  LPSTR* outFiles;
  DWORD origin;
  LPSTR* mailNames;
  DWORD flags;
  DWORD sizeLimit;
  DWORD recurrence;
};

// Submits `job` to the queue `destination` names on another server ("\\HOST\QUEUE" or
// "QUEUE@HOST"); 0 once that server has accepted the job. Not available yet: returns
// ERROR_CALL_NOT_IMPLEMENTED.
DWORD PipeSubmitJob(LPCSTR destination, RoutedJobRecord job);

// Fetches the file `source` of another host ("\\HOST\PATH" or "HOST:PATH") into the local file
// `target`, as `owner` ("HOST\user"). Not available yet: returns ERROR_CALL_NOT_IMPLEMENTED.
DWORD PipeRequestFile(LPCSTR source, LPCSTR target, LPCSTR owner);

// Delivers the local file `local_file` to `destination` on another host ("\\HOST\PATH" or
// "HOST:PATH"), as `owner`. Not available yet: returns ERROR_CALL_NOT_IMPLEMENTED.
DWORD PipeReturnFile(LPCSTR destination, LPCSTR local_file, LPCSTR owner);
