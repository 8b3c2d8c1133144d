// Installs the administration handlers in the request table.
#include "admin/admin_handlers.h"
#include "qclient/protocol.h"
#include "request/dispatch.h"

namespace admin {

// Each request code is tied to one handler, and no access right is passed along: the handlers that
// change queues or the server call CheckServerRight themselves, so a new one added here must do
// the same.
void RegisterAdminHandlers() {
  SetRequestHandler(REQUEST_CREATE_QUEUE, CreateQueueRequest);
  SetRequestHandler(REQUEST_DELETE_QUEUE, DeleteQueueRequest);
  SetRequestHandler(REQUEST_CLOSE_QUEUE, CloseQueueRequest);
  SetRequestHandler(REQUEST_OPEN_QUEUE, OpenQueueRequest);
  SetRequestHandler(REQUEST_ABORT_QUEUE_JOBS, AbortQueueJobsRequest);
  SetRequestHandler(REQUEST_START_QUEUE, StartQueueRequest);
  SetRequestHandler(REQUEST_STOP_QUEUE, StopQueueRequest);
  SetRequestHandler(REQUEST_PURGE_QUEUE, PurgeQueueRequest);
  SetRequestHandler(REQUEST_ENUM_QUEUES, EnumQueuesRequest);
  SetRequestHandler(REQUEST_GET_QUEUE, GetQueueRequest);
  // This handler checks its sections twice, because the second check depends on the level in the
  // request's first number.
  SetRequestHandler(REQUEST_SET_QUEUE, SetQueueRequest);
  SetRequestHandler(REQUEST_SHUTDOWN, ShutdownRequest);
  SetRequestHandler(REQUEST_GET_SERVER, GetServerRequest);
  SetRequestHandler(REQUEST_SET_SERVER, SetServerRequest);
}

}  // namespace admin
