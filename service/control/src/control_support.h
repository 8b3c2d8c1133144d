// What the job request handlers share: reading request entries, the owner and operator tests of
// the pipe's client, a job's record values, and what a client may see of other owners'
// environments.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "job/batch_job.h"
#include "platform/types.h"
#include "qclient/job_records.h"
#include "qclient/message_body.h"

namespace control {

// s[index] of the request, "" for a null entry; the index must be below the string count.
inline const char* StringEntry(const MessageBody& request, DWORD index) {
  const char* entry = request.strings[index];
  return entry ? entry : "";
}

// Whether the pipe's client holds the operate right on the server.
bool IsOperator(HANDLE pipe);

// The access tests of a request on `job` (JOB_ACCESS_OWNER_TEST, JOB_ACCESS_OPERATOR_TEST): the
// owner test passes only when `requester` names the owner and is the pipe's client's own
// authenticated identity.
bool JobAccess(const BatchJob& job, HANDLE pipe, const char* requester, DWORD tests);

// A job's record values at `level` (1 or 2); a missing text field is an empty one in the job.
BatchJobInfo InfoOf(const BatchJob& job, DWORD level);

// Which owners' environments the pipe's client may read: its own and, for an operator, every
// one. Each question is asked of the system once per request.
class EnvironmentRight {
 public:
  explicit EnvironmentRight(HANDLE pipe) : pipe_(pipe) {}
  bool MaySee(const JobText& owner);
  // Empties the environment of `job` unless the client may see it.
  void Filter(BatchJobInfo* job);

 private:
  HANDLE pipe_;
  std::optional<bool> operator_;
  std::map<std::string, bool> owners_;
};

}  // namespace control
