// The handlers of the job control and status requests: delete (1), abort (2), list (3), read (4),
// change (5), hold (7), release (8), move (9), and why a job is not running (33). Each checks its
// request's sections, finds the job (and holds it for the length of the request), makes its access
// check against the pipe's client (the owner test takes the requester only when it is the client's
// own authenticated identity; the operator test is the operate right on the server), carries the
// operation out and reports its events. Every handler keeps the contract of request/dispatch.h.
#pragma once

#include "platform/types.h"
#include "qclient/message_body.h"

namespace control {

// Installs the handlers of codes 1 to 5, 7 to 9 and 33 in the request table. Called by the
// start-up before the first pipe instance exists.
void RegisterControlHandlers();

// Owner or operator (refused with BATCH_ERR_NOT_OWNER). Deleting refuses a job that is running,
// exiting or routing (BATCH_ERR_JOB_ACTIVE); aborting one that is not running
// (BATCH_ERR_JOB_NOT_RUNNING).
DWORD DeleteJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD AbortJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
// Name and priority (2000: the queue's default), at level 2 also run priority and restartable;
// values the job refuses (it is active) keep the old ones and the request still succeeds.
DWORD SetJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
// A user hold needs the owner (BATCH_ERR_NOT_JOB_OWNER), an operator hold an operator
// (BATCH_ERR_NOT_OPERATOR).
DWORD HoldJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
// The owner or an operator lifts a user hold, an operator an operator hold; a release of which
// only part is allowed does that part and returns the refusal.
DWORD ReleaseJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
// Owner or operator, then the submit right on the target queue (job::MoveJob).
DWORD MoveJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);

// No right needed; sized replies (request/job_records.h). A level-2 record of a job whose owner
// is not the client, for a client that is not an operator, carries no environment entries (its
// count 0): environments carry secrets.
DWORD EnumJobsRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD GetJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
// Why a job is not running (control/not_running.h); no right needed.
DWORD JobReasonRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);

}  // namespace control
