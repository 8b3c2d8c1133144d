// The section figures of every request code and the level check.
#include "request/sections.h"

#include "platform/error.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"

// The figures are minimums: a body with four strings passes where three are needed. Only the
// counts are compared, so an entry that is present may still be a null pointer.
bool HasSections(const MessageBody& body, const SectionCounts& needed) {
  return body.numberCount >= needed.numbers && body.stringCount >= needed.strings &&
         body.string2Count >= needed.strings2 && body.blobCount >= needed.blobs;
}

DWORD CheckSections(const MessageBody& body, const SectionCounts& needed) {
  return HasSections(body, needed) ? 0 : BATCH_ERR_BAD_REQUEST;
}

// Sections not named in an initializer stay at zero, which means that nothing is demanded of them.
SectionCounts RequestSections(DWORD code) {
  switch (code) {
    case REQUEST_DELETE_JOB:
      return {.strings = 3};
    case REQUEST_ABORT_JOB:
      return {.numbers = 2, .strings = 3};
    case REQUEST_ENUM_JOBS:
    case REQUEST_GET_JOB:
      return {.numbers = 2, .strings = 1};
    case REQUEST_SET_JOB:
      return {.numbers = 2, .strings = 3};
    case REQUEST_SUBMIT_JOB:
      return {.numbers = 11, .strings = 11, .blobs = 1};
    case REQUEST_HOLD_JOB:
    case REQUEST_RELEASE_JOB:
      return {.numbers = 1, .strings = 2};
    case REQUEST_MOVE_JOB:
      return {.strings = 3};
    case REQUEST_CREATE_QUEUE:
      return {.numbers = 8, .strings = 3, .blobs = 1};
    case REQUEST_DELETE_QUEUE:
    case REQUEST_CLOSE_QUEUE:
    case REQUEST_OPEN_QUEUE:
    case REQUEST_START_QUEUE:
    case REQUEST_STOP_QUEUE:
    case REQUEST_PURGE_QUEUE:
      return {.strings = 1};
    case REQUEST_ABORT_QUEUE_JOBS:
      return {.numbers = 1, .strings = 1};
    case REQUEST_ENUM_QUEUES:
      return {.numbers = 2};
    case REQUEST_GET_QUEUE:
      return {.numbers = 2, .strings = 1};
    case REQUEST_SET_QUEUE:
      return {.numbers = 2, .strings = 2};
    case REQUEST_SHUTDOWN:
    case REQUEST_GET_SERVER:
      return {.numbers = 1};
    case REQUEST_SET_SERVER:
      return {.numbers = 1, .strings = 2, .blobs = 1};
    case REQUEST_FILE_TRANSFER:
      return {.numbers = 1, .strings = 3};
    case REQUEST_JOB_REASON:
      return {.strings = 1};
    // A code without figures passes with any body, even an empty one, so this table cannot be used
    // to refuse unknown codes.
    default:
      return {};
  }
}

// The level matters for two codes. A full queue change needs 8 numbers, 3 strings and a blob, as a
// create does, against 2 numbers and 2 strings at other levels. An unknown level falls through to
// the plain figures; refusing it is CheckLevel's part.
SectionCounts RequestSections(DWORD code, DWORD level) {
  if (level == kQueueLevelFull) {
    if (code == REQUEST_SET_JOB) return {.numbers = 4, .strings = 3};
    if (code == REQUEST_SET_QUEUE) return {.numbers = 8, .strings = 3, .blobs = 1};
  }
  return RequestSections(code);
}

DWORD CheckLevel(DWORD level) {
  return level == kQueueLevelSummary || level == kQueueLevelFull ? 0 : ERROR_INVALID_LEVEL;
}
