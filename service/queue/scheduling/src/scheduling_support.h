// Private: what the scheduling routines share: taking a text context, reporting an event about a
// job, mailing a failure text, deleting a job that no thread runs.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/types.h"

class BatchJob;

namespace scheduling {

// The status a routing thread leaves when it has moved the job into a local queue.
inline constexpr DWORD kMovedToLocalQueue = 0x11000004;

// The text of a text context, which is freed; empty for 0.
std::string TakeText(ULONG_PTR context);

// Reports `event_id` with `inserts`, and the text of `error` when it is not 0.
void ReportJobEvent(DWORD mask, WORD type, DWORD event_id,
                    std::initializer_list<const char*> inserts, DWORD error = 0);

// Mails the job's people a notice of kind "aborted or failed" with the resource string
// `string_id` formatted with `code`.
void MailFailure(const BatchJob& job, UINT string_id, DWORD code);

// Deletes the job `id` unless it is running or routing: a job in any other state has no thread of
// its own any more, so an exiting job is deleted too.
void DeleteEndedJob(const std::string& id);

}  // namespace scheduling
