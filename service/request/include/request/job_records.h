// The records of the job information replies (REQUEST_ENUM_JOBS, REQUEST_GET_JOB), built from
// plain values: the handlers fill a BatchJobInfo from each job and these functions lay it out on
// the wire (the layout is in qclient/job_wire.h) and add up the size a client needs. Pure
// functions of their arguments.
#pragma once

#include <vector>

#include "platform/types.h"
#include "qclient/job_records.h"
#include "qclient/message_body.h"
#include "request/sized_reply.h"

// The size a client needs for one job record at `level`, the figures of a 32-bit client's records
// on every platform: level 1, 28 plus id, owner and job name each with its NUL; level 2, 124 plus
// the eleven text fields each with its NUL, and for each of the four lists its entries with their
// NULs plus 4 per entry plus 7. A missing text field counts 0. Any other level: 0. The recurrence
// value that follows the records at level 2 is not part of it (JobRecurrenceSize).
DWORD JobRecordSize(const BatchJobInfo& job, DWORD level);

// The size a client needs for the recurrence value each job has at the end of a level-2 reply.
inline constexpr DWORD kJobRecurrenceSize = 4;

// Appends one job record at `level` and adds its size to the reply's figure; returns the size.
// Any other level appends nothing and returns 0. The recurrence value is not appended.
DWORD AppendJobInfo(const BatchJobInfo& job, DWORD level, SizedReply& reply);

// Whole replies into an empty `reply`, with the client's `buffer_size`: a list of jobs
// (REQUEST_ENUM_JOBS: the count, the records, at level 2 every job's recurrence value, each
// adding kJobRecurrenceSize to the figure) and one job (REQUEST_GET_JOB: 1, the record, at level
// 2 its recurrence). Each returns 0 (the reply then holds the records, or kReplyTooSmall and the
// size needed), ERROR_INVALID_LEVEL for a level other than 1 or 2 (reply left empty), or
// ERROR_NOT_ENOUGH_MEMORY (reply emptied).
DWORD BuildJobListReply(const std::vector<BatchJobInfo>& jobs, DWORD level, DWORD buffer_size,
                        MessageBody* reply);
DWORD BuildJobReply(const BatchJobInfo& job, DWORD level, DWORD buffer_size, MessageBody* reply);
