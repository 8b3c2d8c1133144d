// The job submission call: the request body in the order the server reads it, and the exchange.
#include "qclient/submit_call.h"

#include "call_support.h"

namespace {

// Appends the entries in order and stops at the first failure. Entries added before it stay in the
// body, so the caller has to give up the whole body.
bool AddAll(const std::vector<std::string>& entries, MessageBody* body) {
  for (const std::string& entry : entries)
    if (!AddString(entry.c_str(), body)) return false;
  return true;
}

}  // namespace

DWORD BuildSubmitJobRequest(const BatchSubmission& s, MessageBody* body) {
  // The order here is the wire order. The last four figures announce the list lengths, so they
  // must match what is appended below, where the eleven fixed strings come before the in, out and
  // mail entries.
  const DWORD numbers[] = {s.origin,
                           static_cast<DWORD>(s.priority),
                           s.runPriority,
                           s.restartable,
                           s.hold,
                           s.flags,
                           s.sizeLimit,
                           static_cast<DWORD>(s.environment.size()),
                           static_cast<DWORD>(s.inFiles.size()),
                           static_cast<DWORD>(s.outFiles.size()),
                           static_cast<DWORD>(s.mailNames.size())};
  for (DWORD value : numbers)
    if (!AddNumber(value, body)) return ERROR_NOT_ENOUGH_MEMORY;
  // Sent as a twelfth number when asked for; without it the body holds eleven.
  if (s.send_recurrence && !AddNumber(s.recurrence, body)) return ERROR_NOT_ENOUGH_MEMORY;
  const std::string* strings[] = {&s.queue,          &s.jobId,         &s.owner,
                                  &s.jobName,        &s.script,        &s.workingDirectory,
                                  &s.standardOutput, &s.standardError, &s.shell,
                                  &s.logMessage,     &s.accounting};
  for (const std::string* text : strings)
    if (!AddString(text->c_str(), body)) return ERROR_NOT_ENOUGH_MEMORY;
  if (!AddAll(s.inFiles, body) || !AddAll(s.outFiles, body) || !AddAll(s.mailNames, body))
    return ERROR_NOT_ENOUGH_MEMORY;
  for (const std::string& entry : s.environment)
    if (!AddString2(entry.c_str(), body)) return ERROR_NOT_ENOUGH_MEMORY;
  BYTE start[8];
  // Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) start[i] = static_cast<BYTE>(s.startTime >> (8 * i));
  if (!AddBlob(start, sizeof start, body)) return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

DWORD BatchSubmitJob(const BatchSubmission& submission, LPCSTR server, std::string* job_id) {
  // Works on a copy, so that filling in the owner leaves the caller's submission as it was.
  BatchSubmission filled = submission;
  if (filled.owner.empty())
    if (DWORD error = qclient::RequesterName(&filled.owner)) return error;
  qclient::OwnedBody request;
  if (DWORD error = BuildSubmitJobRequest(filled, request.get())) return error;
  qclient::OwnedBody reply;
  if (DWORD status = qclient::CallBatchServer(server, REQUEST_SUBMIT_JOB, 0, *request, reply.get()))
    return status;
  // A zero status without a first string in the reply still counts as a failure, and job_id stays
  // untouched.
  if ((*reply).stringCount < 1 || !(*reply).strings[0]) return BATCH_ERR_BAD_BODY;
  if (job_id) *job_id = (*reply).strings[0];
  return 0;
}
