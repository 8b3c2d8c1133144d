// RequestQueueExamination: the registered examination routine put on the timer list (see
// queue_examination.h).
#include "host/queue_examination.h"

#include <atomic>

#include "host/batch_server.h"
#include "platform/error.h"
#include "qclient/protocol.h"

namespace {

std::atomic<sched::ActionRoutine> g_examination{nullptr};

}  // namespace

void SetQueueExaminationRoutine(sched::ActionRoutine routine) { g_examination.store(routine); }

BOOL RequestQueueExamination(const char* queue_name) {
  // Not yet built: queue scheduling registers ExamineQueue; until then nothing is examined.
  sched::ActionRoutine routine = g_examination.load();
  BatchServer* server = TheServer();
  if (!routine || !server || !queue_name) return platform::Fail(BATCH_ERR_NOT_SUPPORTED);
  ULONG_PTR context = sched::MakeTextContext(queue_name);
  if (!context) return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!server->scheduler.timers().AddTimer(FILETIME{0, 0}, routine, context, FALSE)) {
    sched::FreeContext(context);
    return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
}
