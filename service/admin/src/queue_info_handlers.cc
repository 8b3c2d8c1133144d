// The handlers that read and change queues: list the queues (18), read one (19), change one (20).
#include <string>
#include <vector>

#include "admin/admin_handlers.h"
#include "handler_support.h"
#include "host/event_report.h"
#include "host/queue_examination.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "request/admin_records.h"
#include "request/admin_requests.h"
#include "request/sections.h"
#include "security/access_control.h"
#include "ucstring/user_text.h"

namespace admin {

namespace {

// qardenres strings of the change texts.
constexpr UINT kDescriptionText = 71;
constexpr UINT kPriorityText = 72;
constexpr UINT kDefaultShellText = 73;
constexpr UINT kNoDefaultText = 75;

// A queue's record values at `level`, each read under the lock that guards it.
BatchQueueInfo InfoOf(BatchQueue& queue, DWORD level) {
  BatchQueueInfo info;
  info.name = queue.name();
  info.description = queue.description();
  info.type = queue.type();
  info.state = queue.state();
  info.priority = queue.priority();
  info.jobCount = queue.QueueJobCount(queue::kAllJobsList);
  if (level != kQueueLevelFull) return info;
  info.defaultPriority = queue.default_priority();
  info.runPriorityLimit = queue.run_priority_limit();
  info.runLimit = queue.run_limit();
  info.sizeLimit = queue.size_limit();
  info.affinity = queue.affinity();
  info.hasDefaultShell = queue.default_shell(&info.defaultShell);
  info.shells = queue.shell_entries();
  DWORD length = 0;
  if (PSECURITY_DESCRIPTOR copy = queue.CopyDescriptor(&length)) {
    const BYTE* bytes = static_cast<const BYTE*>(copy);
    info.descriptor.assign(bytes, bytes + length);
    LocalFree(copy);
  }
  queue.GetSystemTime(&info.systemTime);
  queue.GetUserTime(&info.userTime);
  return info;
}

// The text of a change event: the new description, then the priority, or for a batch queue at
// level 2 the default shell.
std::string ChangeText(const BatchQueueSettings& settings, DWORD level, bool batch) {
  HMODULE resources = ResourceModule();
  GUserText text;
  text.FormatString(resources, kDescriptionText, settings.description.c_str());
  GUserText more;
  if (level == kQueueLevelFull && batch) {
    if (settings.defaultShell.empty())
      more.LoadStringResource(resources, kNoDefaultText);
    else
      more.FormatString(resources, kDefaultShellText, settings.defaultShell.c_str());
  } else {
    more.FormatString(resources, kPriorityText, settings.priority);
  }
  text += more;
  return static_cast<const char*>(text);
}

}  // namespace

DWORD EnumQueuesRequest(const MessageBody& request, MessageBody* reply, HANDLE, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_ENUM_QUEUES))) return status;
  const DWORD level = request.numbers[0];
  if (DWORD status = CheckLevel(level)) return status;
  // The records are read from a snapshot of the set taken under its lock; each queue stays alive
  // while it is read even if another request deletes it meanwhile.
  std::vector<BatchQueueInfo> queues;
  for (const std::shared_ptr<BatchQueue>& queue : QueueSnapshot())
    queues.push_back(InfoOf(*queue, level));
  return BuildQueueListReply(queues, level, request.numbers[1], reply);
}

DWORD GetQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_GET_QUEUE))) return status;
  const DWORD level = request.numbers[0];
  if (DWORD status = CheckLevel(level)) return status;
  DWORD status = 0;
  std::shared_ptr<BatchQueue> queue = FindNamedQueue(request, &status);
  if (!queue) return status;
  return BuildQueueReply(InfoOf(*queue, level), level, request.numbers[1], reply);
}

DWORD SetQueueRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_SET_QUEUE))) return status;
  if (DWORD status = CheckServerRight(pipe, BATCH_ACCESS_ADMINISTER)) return status;
  const DWORD level = request.numbers[0];
  if (DWORD status = CheckLevel(level)) return status;
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_SET_QUEUE, level)))
    return status;
  DWORD status = 0;
  std::shared_ptr<BatchQueue> queue = FindNamedQueue(request, &status);
  if (!queue) return status;
  BatchQueueSettings settings = ReadSetQueue(request);
  const bool batch = queue->type() == QueueTypeBatch;
  DWORD event_id = kEventQueueChanging;
  if (level == kQueueLevelFull)
    event_id = batch ? kEventBatchQueueChanging : kEventRoutingQueueChanging;
  // The event comes before the changes.
  ReportInformation(kDebugQueues, event_id, StringEntry(request, 0),
                    ChangeText(settings, level, batch).c_str());
  // The setters' results are ignored: a value they refuse leaves the old one.
  queue->SetPriority(settings.priority);
  if (level == kQueueLevelFull) {
    queue->SetDefaultPriority(settings.defaultPriority);
    queue->SetRunPriorityLimit(settings.runPriorityLimit);
    queue->SetRunLimit(settings.runLimit);
    queue->SetSizeLimit(settings.sizeLimit);
    queue->SetAffinity(settings.affinity);
  }
  queue->SetDescription(settings.description.c_str());
  if (level == kQueueLevelFull) {
    queue->ClearShellList();
    for (const std::string& shell : settings.shells) queue->AddShell(shell.c_str());
    if (!queue->SetDefaultShell(settings.defaultShell.c_str())) {
      // The new list may have lost the entry the old default named: a default left naming no
      // entry would give jobs no command, so it goes.
      std::string old_default;
      if (queue->default_shell(&old_default) && !queue->FindShellEntry(old_default.c_str()))
        queue->SetDefaultShell("");
    }
    if (!settings.descriptor.empty())
      queue->SetQueueSD(settings.descriptor.data(), static_cast<DWORD>(settings.descriptor.size()));
  }
  RequestQueueExamination(queue->name().c_str());
  return 0;
}

}  // namespace admin
