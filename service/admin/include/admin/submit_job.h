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

// A file of the pipe's client held open from its check to its copy (for the connection thread
// that opened it): CheckClientScript and CopyFileAsClient in two steps with one opening.
class ClientFile {
 public:
  ClientFile() = default;
  ~ClientFile();
  ClientFile(const ClientFile&) = delete;
  ClientFile& operator=(const ClientFile&) = delete;

  // CheckClientScript's result; on 0 the file stays open (as the client could open it) until the
  // object goes or the next Open.
  DWORD Open(HANDLE pipe, const char* path);
  // CopyFileAsClient's copy of the open file (its size as Open found it) to `destination`, opened
  // with the CreateFileA `disposition` (OPEN_EXISTING writes into an empty file made before, which
  // spares the file system the flush that follows a truncation), with its results; on failure
  // the destination is removed; ERROR_INVALID_HANDLE when no file is open.
  BOOL CopyTo(const char* destination, DWORD disposition);

 private:
  friend BOOL CopyFileAsClient(HANDLE, const char*, const char*, BOOL);
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD size_ = 0;
};

// Whether `id` has the shape the service gives its own jobs: digits, optionally "_" and digits, a
// dot and a host name (letters, digits, '-', '.'), short enough that an occurrence id made from it
// still fits an enumeration entry (kMaxRequestedJobId characters at most).
inline constexpr size_t kMaxRequestedJobId = 52;
bool IsServiceJobIdShape(const char* id);

// Whether `owner` is the pipe's client's own authenticated identity: this computer's name, a
// backslash and the client's account name, compared as the owner test of
// security/access_control.h compares them.
bool IsClientOwnIdentity(const char* owner, HANDLE pipe);

// Whether the pipe's client runs as the service's own account on this computer.
bool IsServiceAccountClient(HANDLE pipe);

// Whether the pipe's client may submit a job routed from another server (a non-zero origin): an
// authenticated peer server (the batch service of a computer of the host table, proven by its
// remote pipe), or the service's own account on this computer. On true *routed_by is who the
// script of that job must later come from: the peer's computer name, or kRoutedByThisComputer.
inline constexpr const char kRoutedByThisComputer[] = ".";
bool IsRoutingClient(HANDLE pipe, std::string* routed_by);

// Whether the pipe's client is who `routed_by` (IsRoutingClient's answer for the submission that
// made a job) names.
bool IsSameRoutingClient(HANDLE pipe, const std::string& routed_by);

// The job's key value that keeps who submitted a routed job, so that only that client sends its
// script: written once when the job is created, read by the file transfer. False with the last
// error; ReadRoutedBy is false (ERROR_FILE_NOT_FOUND) for a job that no routing client made.
inline constexpr const char kRoutedByValue[] = "RoutedBy";
bool WriteRoutedBy(const std::string& job_id, const std::string& routed_by);
bool ReadRoutedBy(const std::string& job_id, std::string* routed_by);

}  // namespace admin
