// The helpers the scheduling routines share (see scheduling_support.h).
#include "scheduling_support.h"

#include "host/event_report.h"
#include "host/status_text.h"
#include "job/batch_job.h"
#include "job/job_table.h"
#include "mail/mail_queue.h"
#include "sched/timer_list.h"
#include "ucstring/user_text.h"

namespace scheduling {

std::string TakeText(ULONG_PTR context) {
  if (!context) return {};
  // Copied before the context is freed, so the result outlives it; the caller must not use or free
  // the context afterwards.
  std::string text = reinterpret_cast<const char*>(context);
  sched::FreeContext(context);
  return text;
}

void ReportJobEvent(DWORD mask, WORD type, DWORD event_id,
                    std::initializer_list<const char*> inserts, DWORD error) {
  StatusText status;
  status.SetError(error);
  status.Report(mask, type, event_id, nullptr, 0, inserts);
}

void MailFailure(const BatchJob& job, UINT string_id, DWORD code) {
  GUserText text;
  // `code` is the only insert, so the resource string may hold at most one placeholder, fit for a
  // DWORD.
  text.FormatString(ResourceModule(), string_id, code);
  StatusText status;
  status.MailText(job, mail::kMailJobAborted, static_cast<const char*>(text));
}

void DeleteEndedJob(const std::string& id) {
  std::shared_ptr<BatchJob> job = FindJob(id.c_str());
  if (!job) return;
  DWORD state = job->state();
  // Queued, held and waiting jobs pass this test too and are deleted, so callers decide beforehand
  // that the job is to go.
  if (state == JobRunning || state == JobRouting) return;
  DeleteJob(id.c_str(), TRUE);
}

}  // namespace scheduling
