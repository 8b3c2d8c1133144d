// The public calls of job control and status (request codes 3, 4, 5, 7, 8, 9; deleting and
// aborting a job are in qclient/batch_calls.h). Each returns 0, the server's status (a BATCH_ERR_*
// code or a Win32 code such as ERROR_INVALID_LEVEL), or the client's own code for a fault of the
// exchange (qclient/client.h). `server` names the server as in qclient/batch_calls.h (null or
// empty: this computer); the requester sent is the calling thread's own account, as there. Any
// thread may call; each exchange makes its own connection.
#pragma once

#include <vector>

#include "platform/types.h"
#include "qclient/job_records.h"

// The jobs of `queue` (null or empty: every job of the server) at `level` (3), or one job (4).
// Sized like the queue replies of qclient/admin_calls.h: asked again with the figure the server
// gives, a few times (then ERROR_INSUFFICIENT_BUFFER). No right is needed.
DWORD BatchEnumJobs(LPCSTR queue, DWORD level, LPCSTR server, std::vector<BatchJobInfo>* jobs);
DWORD BatchGetJob(LPCSTR job_id, DWORD level, LPCSTR server, BatchJobInfo* info);

// Changes a job (5) at `level`: 1 name and priority, 2 also run priority and restartable. The
// job's owner or an operator may; values the job refuses (it is running) keep the old ones while
// the call still succeeds.
DWORD BatchSetJob(DWORD level, const BatchJobSettings& settings, LPCSTR server);

// Places (7) or lifts (8) holds: `holds` is kJobHoldUser, kJobHoldOperator or both. Only the owner
// places a user hold (else BATCH_ERR_NOT_JOB_OWNER), only an operator an operator hold (else
// BATCH_ERR_NOT_OPERATOR). The owner or an operator lifts a user hold, an operator an operator
// hold; a release of which only part was allowed does that part and returns the refusal.
DWORD BatchHoldJob(LPCSTR job_id, DWORD holds, LPCSTR server);
DWORD BatchReleaseJob(LPCSTR job_id, DWORD holds, LPCSTR server);

// Moves a job to the queue `queue` (9): the owner or an operator may, with the submit right on the
// target queue (else BATCH_ERR_NO_SUBMIT_ACCESS); a closed target gives BATCH_ERR_QUEUE_CLOSED.
DWORD BatchMoveJob(LPCSTR job_id, LPCSTR queue, LPCSTR server);

// Why the job `job_id` is not running (33), as its server words it. No right is needed. A server
// older than this request answers BATCH_ERR_BAD_CODE (or BATCH_ERR_NOT_SUPPORTED); callers then
// show no reason.
DWORD BatchGetJobReason(LPCSTR job_id, LPCSTR server, BatchJobReason* reason);
