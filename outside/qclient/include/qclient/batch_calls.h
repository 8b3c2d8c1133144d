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

// A job handed to another server by a routing queue, declared once for the service and this
// library: the job's fields in the job's order, native strings and lists (pointers are the
// platform's size; nothing of this record crosses the wire as it is). Strings may be null; lists
// are arrays of strings ended by a null entry, or null. The caller owns and frees everything.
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
  LPSTR script;  // this computer's path of the job's script, sent to the other server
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
// "QUEUE@HOST") as a routed job (a non-zero origin, its own id kept), then sends its script (the
// local file job.script) with a file transfer; the other server takes both only from a peer
// server. 0 once the other server has the job and its script; ERROR_INVALID_PARAMETER for a
// destination without a host or a job without id, owner or script; otherwise the submission's or
// the transfer's status, the local script's open error (nothing is submitted then), or the
// client's own code (client.h). When the script does not all arrive after the submission was
// taken, the job is deleted there again, as the server that routed it, before the call returns.
DWORD PipeSubmitJob(LPCSTR destination, RoutedJobRecord job);

// Fetches the file `source` of another host ("\\HOST\PATH" or "HOST:PATH") into the local file
// `target` (made anew, written as the calling thread runs), as `owner` ("HOST\user"), which the
// other server maps to the account it reads the file as. 0 when the whole file has arrived;
// ERROR_INVALID_PARAMETER for a source of neither form; the server's status; the local target's
// create or write error (the target is removed then); the read's error when the stream breaks
// off other than at its end.
DWORD PipeRequestFile(LPCSTR source, LPCSTR target, LPCSTR owner);

// Delivers the local file `local_file` to `destination` on another host ("\\HOST\PATH" or
// "HOST:PATH"), as `owner`. 0 once every byte is written to the connection and the server has
// closed it; ERROR_INVALID_PARAMETER for a destination of neither form; the local file's open or
// read error; the server's status; the write's error.
DWORD PipeReturnFile(LPCSTR destination, LPCSTR local_file, LPCSTR owner);
