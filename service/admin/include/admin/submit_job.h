// The job submission request (code 6) and the helpers it shares with the job requests: the run
// priority check against a queue's limit, the copy of a client's file made while impersonating the
// client, and the checks that keep a submission to what its client may ask for (its own identity
// as the owner, an id of the service's own shape).
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"
#include "qclient/message_body.h"

class BatchJob;
class BatchQueue;

namespace admin {

// Installs the submission handler in the request table. Called by the start-up before the first
// pipe instance exists.
void RegisterSubmitHandler();

// Creates a job from the request (the contract of request/dispatch.h): on 0 the reply's only
// string is the new job's id and the job is whole (key, spool directory and, for a client of this
// computer, its script); on an error no job of the request remains.
DWORD SubmitJobRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);

// Step 20 of a submission, once its registry writes are committed: a job waiting for its start
// time (4) or its next occurrence (8) gets a timer at its start time for the job-timer routine
// (job/job_hooks.h), to run on a new thread with a copy of its id as context; a queued job (1)
// asks for its queue's examination (host/queue_examination.h); a held job (3) waits for its
// release. Nothing is handed over while the routine it needs is not registered.
void HandOverSubmittedJob(BatchJob& job, const std::string& queue_name);

// A priority of 2000 becomes the queue's default priority in *priority; the run priority must be
// one the queue's run priority limit allows (a limit of 0 allows every class). The size limit is
// not checked. 0 or BATCH_ERR_RUN_PRIORITY_LIMIT.
DWORD ValidateJobLimits(const BatchQueue& queue, LONG* priority, DWORD run_priority,
                        DWORD size_limit);

// Copies `source`, opened while impersonating the pipe's client, to `destination`, written as the
// service (CREATE_NEW when `fail_if_exists`, else CREATE_ALWAYS). FALSE with the last error:
// BATCH_ERR_BAD_SCRIPT for a source that is not a regular file (a FIFO or device would block the
// connection thread) or of 4 GiB or more, the mapping's error for an empty file, else the failed
// call's error. A destination this call created is removed again on failure.
BOOL CopyFileAsClient(HANDLE pipe, const char* source, const char* destination,
                      BOOL fail_if_exists);

// 0 when the pipe's client can open `path` for reading (impersonated, then reverted) and it is a
// regular file below 4 GiB; otherwise BATCH_ERR_BAD_SCRIPT.
DWORD CheckClientScript(HANDLE pipe, const char* path);

// Whether `id` has the shape the service gives its own jobs: digits, optionally "_" and digits, a
// dot and a host name (letters, digits, '-', '.'), short enough that an occurrence id made from it
// still fits an enumeration entry (kMaxRequestedJobId characters at most).
inline constexpr size_t kMaxRequestedJobId = 52;
bool IsServiceJobIdShape(const char* id);

// Whether `owner` is the pipe's client's own authenticated identity: this computer's name, a
// backslash and the client's account name, compared as the owner test of
// security/access_control.h compares them.
bool IsClientOwnIdentity(const char* owner, HANDLE pipe);

// Whether the pipe's client runs as the service's own account (the only client that may pass a
// non-zero origin, until servers route jobs to each other).
bool IsServiceAccountClient(HANDLE pipe);

}  // namespace admin
