// What the administration handlers share: reading request entries, the server right check with
// its refusal code, and reporting an event with or without the error text.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"
#include "qclient/message_body.h"
#include "queue/batch_queue.h"

namespace admin {

// s[index] of the request, "" for a null entry; the index must be below the string count.
inline const char* StringEntry(const MessageBody& request, DWORD index) {
  const char* entry = request.strings[index];
  return entry ? entry : "";
}

// 0 when the pipe's client holds `right` (BATCH_ACCESS_OPERATE or BATCH_ACCESS_ADMINISTER) on the
// server; otherwise BATCH_ERR_NOT_OPERATOR or BATCH_ERR_NOT_ADMINISTRATOR.
DWORD CheckServerRight(HANDLE pipe, DWORD right);

// The queue named by s[0], or null with *status set to the lookup's error.
std::shared_ptr<BatchQueue> FindNamedQueue(const MessageBody& request, DWORD* status);

// An information event of the queue requests, with `strings` and no error text.
void ReportInformation(DWORD mask, DWORD event_id, const char* first, const char* second = nullptr);

}  // namespace admin
