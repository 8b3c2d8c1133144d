// Installs the job control and status handlers in the request table.
#include "control/control_handlers.h"
#include "qclient/protocol.h"
#include "request/dispatch.h"

namespace control {

// Pairs each request code with the function that serves it, which works because all the handlers
// share one signature; the handler tests call it in every SetUp, so the same pairs are then simply
// set again.
void RegisterControlHandlers() {
  SetRequestHandler(REQUEST_DELETE_JOB, DeleteJobRequest);
  SetRequestHandler(REQUEST_ABORT_JOB, AbortJobRequest);
  SetRequestHandler(REQUEST_ENUM_JOBS, EnumJobsRequest);
  SetRequestHandler(REQUEST_GET_JOB, GetJobRequest);
  SetRequestHandler(REQUEST_SET_JOB, SetJobRequest);
  SetRequestHandler(REQUEST_HOLD_JOB, HoldJobRequest);
  SetRequestHandler(REQUEST_RELEASE_JOB, ReleaseJobRequest);
  SetRequestHandler(REQUEST_MOVE_JOB, MoveJobRequest);
  SetRequestHandler(REQUEST_JOB_REASON, JobReasonRequest);
}

}  // namespace control
