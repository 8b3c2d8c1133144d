// The first two steps every handler takes: a request body must hold at least the numbers,
// strings, second strings and blobs its code needs (else BATCH_ERR_BAD_REQUEST), and a level
// argument must be one the service knows (else ERROR_INVALID_LEVEL). The figures of every code
// are kept here once.
#pragma once

#include "platform/types.h"
#include "qclient/message_body.h"

// The least count of each section.
struct SectionCounts {
  DWORD numbers = 0;
  DWORD strings = 0;
  DWORD strings2 = 0;
  DWORD blobs = 0;
};

// Whether `body` holds at least `needed` in every section.
bool HasSections(const MessageBody& body, const SectionCounts& needed);

// 0 when `body` holds at least `needed`, else BATCH_ERR_BAD_REQUEST.
DWORD CheckSections(const MessageBody& body, const SectionCounts& needed);

// The base figures of request `code` (1 to 23, 32, 33), checked before anything else; all zero for
// a code without arguments or without a handler.
SectionCounts RequestSections(DWORD code);

// The larger figures some codes need at information level 2 (REQUEST_SET_JOB,
// REQUEST_SET_QUEUE), checked once the level is known; for other codes and levels the base
// figures.
SectionCounts RequestSections(DWORD code, DWORD level);

// 0 for kQueueLevelSummary and kQueueLevelFull, else ERROR_INVALID_LEVEL.
DWORD CheckLevel(DWORD level);
