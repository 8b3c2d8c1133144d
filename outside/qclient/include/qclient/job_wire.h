// The client's side of the job requests' bodies: builders of every job request and decoders of the
// job list and one-job replies. Decoders walk the decoded sections and take only what is there: a
// record count or a list-length figure the sections do not back is a bad reply, never a size to
// allocate by.
//
// A job record in a reply's sections (level 1 / level 2):
//   numbers   priority, size, state
//             / the same, run priority, restartable, holds, origin, flags, size limit, then the
//               lengths of the environment, in-file, out-file and mail-name lists
//   strings   id, owner, job name
//             / the same, queue, script, working directory, standard error, standard output,
//               shell, log message, accounting, then the in-file, out-file and mail-name entries
//   strings2  none / the environment entries
//   blobs     none / start time, kernel time, user time (8 bytes each)
// A reply's numbers begin with the count of records (1 for one job); at level 2 the recurrence
// value of every job follows the records, in their order.
#pragma once

#include <vector>

#include "platform/types.h"
#include "qclient/job_records.h"
#include "qclient/message_body.h"

// Fill an empty body; 0, or ERROR_NOT_ENOUGH_MEMORY (the body may then be partly filled; the
// caller frees it). `requester` is the name the server checks ("COMPUTER\account").
// List (3): n level, buffer size; s queue (empty: every job of the server).
DWORD BuildEnumJobsRequest(DWORD level, DWORD buffer_size, const char* queue, MessageBody* body);
// One job (4): n level, buffer size; s job id.
DWORD BuildGetJobRequest(DWORD level, DWORD buffer_size, const char* job_id, MessageBody* body);
// Change (5): n level, priority (and at level 2 run priority, restartable); s job id, job name,
// requester. Another level is sent with the level-1 numbers and refused by the server.
DWORD BuildSetJobRequest(DWORD level, const BatchJobSettings& settings, const char* requester,
                         MessageBody* body);
// Hold (7) and release (8): n hold bits; s job id, requester.
DWORD BuildHoldRequest(DWORD holds, const char* job_id, const char* requester, MessageBody* body);
// Move (9): s job id, target queue, requester.
DWORD BuildMoveJobRequest(const char* job_id, const char* queue, const char* requester,
                          MessageBody* body);

// Why a job is not running (33): s job id. The reply: n code, first, second; s text; b time (8
// bytes).
DWORD BuildJobReasonRequest(const char* job_id, MessageBody* body);
// 0, or BATCH_ERR_BAD_BODY when the reply does not hold exactly that.
DWORD DecodeJobReason(const MessageBody& reply, BatchJobReason* reason);

// Decode the records of a reply at `level` (1 or 2). 0, or BATCH_ERR_BAD_BODY when the sections
// do not hold exactly the records (and at level 2 the recurrence values) the reply's count and
// list figures announce, or a time that is not 8 bytes; ERROR_INVALID_LEVEL for another level. The
// output is replaced only on success.
DWORD DecodeJobList(const MessageBody& reply, DWORD level, std::vector<BatchJobInfo>* jobs);
// A one-job reply: the count must be 1.
DWORD DecodeJob(const MessageBody& reply, DWORD level, BatchJobInfo* job);
