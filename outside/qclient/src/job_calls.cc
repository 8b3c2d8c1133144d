// The job calls: each builds its request, makes one exchange (more for a sized reply that did not
// fit) and decodes the reply.
#include "qclient/job_calls.h"

#include <string>

#include "call_support.h"
#include "qclient/job_wire.h"

namespace {

using qclient::OwnedBody;

// Turns job queries and job changes into exchanges with a batch server. The list and get calls go
// through SizedCall, which builds the request again with a larger buffer figure when the reply did
// not fit, and then decode the reply into the caller's object. The hold, release, move and set
// calls go through RequesterCall, which puts the calling thread's account name into the request
// and ends in Call, where only a status comes back. The reason query makes a single exchange and
// decodes it itself.
DWORD Call(LPCSTR server, DWORD code, const MessageBody& request) {
  // A null reply does not skip reading: Transact still reads and decodes the answer, then frees
  // it, so a malformed one fails the call.
  return qclient::CallBatchServer(server, code, 0, request, nullptr);
}

// Builds with the requester and makes one exchange.
template <typename Build>
DWORD RequesterCall(LPCSTR server, DWORD code, Build build) {
  std::string requester;
  // The name is looked up first, so a failed lookup returns before a request is built or a pipe
  // opened.
  if (DWORD error = qclient::RequesterName(&requester)) return error;
  OwnedBody request;
  if (DWORD error = build(requester.c_str(), request.get())) return error;
  return Call(server, code, *request);
}

}  // namespace

DWORD BatchEnumJobs(LPCSTR queue, DWORD level, LPCSTR server, std::vector<BatchJobInfo>* jobs) {
  if (!jobs) return ERROR_INVALID_PARAMETER;
  return qclient::SizedCall(
      server, REQUEST_ENUM_JOBS,
      [&](DWORD buffer, MessageBody* request) {
        // This may run several times, each time into a fresh body with the current buffer figure.
        // A null queue travels as an empty string.
        return BuildEnumJobsRequest(level, buffer, queue ? queue : "", request);
      },
      [&](const MessageBody& reply) { return DecodeJobList(reply, level, jobs); });
}

DWORD BatchGetJob(LPCSTR job_id, DWORD level, LPCSTR server, BatchJobInfo* info) {
  if (!job_id || !info) return ERROR_INVALID_PARAMETER;
  return qclient::SizedCall(
      server, REQUEST_GET_JOB,
      [&](DWORD buffer, MessageBody* request) {
        return BuildGetJobRequest(level, buffer, job_id, request);
      },
      [&](const MessageBody& reply) { return DecodeJob(reply, level, info); });
}

DWORD BatchSetJob(DWORD level, const BatchJobSettings& settings, LPCSTR server) {
  return RequesterCall(server, REQUEST_SET_JOB, [&](const char* requester, MessageBody* request) {
    return BuildSetJobRequest(level, settings, requester, request);
  });
}

// Hold and release send the same body, so the request code alone tells the server which is meant.
DWORD BatchHoldJob(LPCSTR job_id, DWORD holds, LPCSTR server) {
  if (!job_id) return ERROR_INVALID_PARAMETER;
  return RequesterCall(server, REQUEST_HOLD_JOB, [&](const char* requester, MessageBody* request) {
    return BuildHoldRequest(holds, job_id, requester, request);
  });
}

DWORD BatchReleaseJob(LPCSTR job_id, DWORD holds, LPCSTR server) {
  if (!job_id) return ERROR_INVALID_PARAMETER;
  return RequesterCall(server, REQUEST_RELEASE_JOB,
                       [&](const char* requester, MessageBody* request) {
                         return BuildHoldRequest(holds, job_id, requester, request);
                       });
}

DWORD BatchMoveJob(LPCSTR job_id, LPCSTR queue, LPCSTR server) {
  if (!job_id || !queue) return ERROR_INVALID_PARAMETER;
  return RequesterCall(server, REQUEST_MOVE_JOB, [&](const char* requester, MessageBody* request) {
    return BuildMoveJobRequest(job_id, queue, requester, request);
  });
}

DWORD BatchGetJobReason(LPCSTR job_id, LPCSTR server, BatchJobReason* reason) {
  if (!job_id || !reason) return ERROR_INVALID_PARAMETER;
  OwnedBody request;
  // The request carries no buffer figure, so there is nothing to ask again with and SizedCall is
  // not used.
  if (DWORD error = BuildJobReasonRequest(job_id, request.get())) return error;
  OwnedBody reply;
  if (DWORD status = qclient::CallBatchServer(server, REQUEST_JOB_REASON, 0, *request, reply.get()))
    return status;
  return DecodeJobReason(*reply, reason);
}
