// The public calls: each builds its request body, makes one exchange with the server and returns
// the result.
#include "qclient/batch_calls.h"

#include <string>

#include "call_support.h"
#include "platform/error.h"
#include "platform/system.h"
#include "qclient/client.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"

namespace {

using Body = qclient::OwnedBody;

// Strings job id, an unused entry and the requester, as requests on one job carry them.
DWORD AddJobStrings(LPCSTR job_id, MessageBody* body) {
  std::string requester;
  if (DWORD error = qclient::RequesterName(&requester)) return error;
  if (!AddString(job_id, body) || !AddString("", body) || !AddString(requester.c_str(), body))
    return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

}  // namespace

namespace qclient {

DWORD RequesterName(std::string* name) {
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computer_size = sizeof computer;
  char account[UNLEN + 1];
  DWORD account_size = sizeof account;
  if (!GetComputerNameA(computer, &computer_size) || !GetUserNameA(account, &account_size))
    return GetLastError();
  *name = std::string(computer) + "\\" + account;
  return 0;
}

}  // namespace qclient

DWORD BatchDeleteJob(LPCSTR job_id, LPCSTR server) {
  if (!job_id) return ERROR_INVALID_PARAMETER;
  Body request;
  if (DWORD error = AddJobStrings(job_id, request.get())) return error;
  return qclient::CallBatchServer(server, REQUEST_DELETE_JOB, 0, *request, nullptr);
}

DWORD BatchAbortJob(LPCSTR job_id, DWORD restartable, LONG signal, LPCSTR server) {
  if (!job_id) return ERROR_INVALID_PARAMETER;
  Body request;
  if (!AddNumber(restartable, request.get()) ||
      !AddNumber(static_cast<DWORD>(signal), request.get()))
    return ERROR_NOT_ENOUGH_MEMORY;
  if (DWORD error = AddJobStrings(job_id, request.get())) return error;
  return qclient::CallBatchServer(server, REQUEST_ABORT_JOB, 0, *request, nullptr);
}
