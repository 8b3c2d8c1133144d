// The server right check, the queue look-up and the information events of the handlers.
#include "handler_support.h"

#include "host/batch_server.h"
#include "host/event_report.h"
#include "platform/error.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "security/access_control.h"

namespace admin {

// A missing server object gives the same refusal as a denied client, so a caller sees 0 or one
// code fixed by the right it asked for.
DWORD CheckServerRight(HANDLE pipe, DWORD right) {
  DWORD refusal =
      right == BATCH_ACCESS_ADMINISTER ? BATCH_ERR_NOT_ADMINISTRATOR : BATCH_ERR_NOT_OPERATOR;
  BatchServer* server = TheServer();
  if (!server) return refusal;
  return security::CheckServerAccess(server->secured, pipe, right) ? 0 : refusal;
}

std::shared_ptr<BatchQueue> FindNamedQueue(const MessageBody& request, DWORD* status) {
  // StringEntry does not check the index, so CheckSections must have passed before this call. The
  // error is read straight after the look-up, before another call can replace it.
  std::shared_ptr<BatchQueue> queue = FindQueue(StringEntry(request, 0));
  *status = queue ? 0 : GetLastError();
  return queue;
}

void ReportInformation(DWORD mask, DWORD event_id, const char* first, const char* second) {
  // Only a null second string is dropped; an empty one is still reported.
  if (second)
    ReportEventText(mask, EVENTLOG_INFORMATION_TYPE, event_id, nullptr, 0, {first, second},
                    nullptr);
  else
    ReportEventText(mask, EVENTLOG_INFORMATION_TYPE, event_id, nullptr, 0, {first}, nullptr);
}

}  // namespace admin
