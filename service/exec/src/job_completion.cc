// The end of a run, on the job's own thread once its process has ended: the processor times into
// the job and its queue's totals, the output returned as the owner, the event, the input files
// removed as the owner, the final state with its exit status, and the end-of-run mail.
#include <string>
#include <vector>

#include "exec/desktop_access.h"
#include "exec/job_launch.h"
#include "exec/staging.h"
#include "host/event_report.h"
#include "host/status_text.h"
#include "job_run.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/time.h"
#include "queue/batch_queue.h"
#include "queue/queue_set.h"
#include "ucstring/user_text.h"

namespace exec {
namespace {

// Mail texts of the returns (qardenres): failed, copy kept, no copy.
struct ReturnTexts {
  UINT failed, kept, no_copy;
};
constexpr ReturnTexts kOutputTexts = {0x34, 0x35, 0x11};
constexpr ReturnTexts kErrorTexts = {0x36, 0x37, 0x15};
constexpr ReturnTexts kFileTexts = {0x38, 0x39, 0x19};
constexpr UINT kTextExitCode = 0x1A;

constexpr DWORD kOutputRelative = 0x1;
constexpr DWORD kErrorRelative = 0x2;
constexpr DWORD kInPlaceOutput = 0x4;
constexpr DWORD kInPlaceError = 0x8;
constexpr DWORD kMailAtEnd = 0x20;

ULONGLONG Ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string ErrorText(DWORD code) {
  StatusText status;
  status.SetError(code);
  return static_cast<const char*>(status.GetText());
}

// One return through the staging: on failure the failure's text and the error's, then the text
// of the copy kept in the home directory or of the copy that could not be kept, go to `mail`.
void Return(const RunContext& c, bool as_owner, const std::string& destination,
            const std::string& local_file, int index, const ReturnTexts& texts,
            const char* failed_insert_a, const char* failed_insert_b, GUserText* mail) {
  DWORD saved = 0;
  // Never returned as the service: without the owner's identity the return fails.
  DWORD error = as_owner ? ReturnOutputFile(destination, local_file, c.home_directory, c.owner,
                                            c.id, index, &saved)
                         : ERROR_ACCESS_DENIED;
  if (!as_owner) saved = ERROR_ACCESS_DENIED;
  if (error == 0) return;
  HMODULE resources = ResourceModule();
  GUserText piece;
  if (failed_insert_b)
    piece.FormatString(resources, texts.failed, failed_insert_a, failed_insert_b);
  else
    piece.FormatString(resources, texts.failed, failed_insert_a);
  *mail += piece;
  *mail += ErrorText(error).c_str();
  if (saved == 0) {
    piece.FormatString(resources, texts.kept, c.home_directory.c_str(), c.user.c_str(),
                       c.computer.c_str());
    *mail += piece;
  } else {
    piece.LoadStringResource(resources, texts.no_copy);
    *mail += piece;
    *mail += ErrorText(saved).c_str();
  }
}

}  // namespace

DWORD CompleteRun(RunContext& c, HANDLE process, DWORD exit_code, bool terminated) {
  BatchJob* job = c.job;
  // 1. The processor times, into the job and its queue's totals.
  std::shared_ptr<BatchQueue> queue = FindQueue(job->queue().c_str());
  if (process) {
    FILETIME created{}, ended{}, kernel{}, user{};
    if (GetProcessTimes(process, &created, &ended, &kernel, &user)) {
      ULONGLONG kernel_time = Ticks(kernel), user_time = Ticks(user);
      job->SetProcessTimes(kernel_time, user_time);
      if (queue) {
        queue->AddQueueSystemTime(&kernel_time);
        queue->AddQueueUserTime(&user_time);
      }
    }
    CloseHandle(process);
  }

  // 2-5. The output returns, as the owner, unless TerminateJob ended the run.
  GUserText mail;
  if (!terminated) {
    bool as_owner = ImpersonateOwner(c);
    const std::string spool = job->spool_directory();
    const std::string standard_output = job->standard_output();
    const std::string standard_error = job->standard_error();
    if (!(c.flags & kInPlaceOutput) && !standard_output.empty()) {
      std::string destination = (c.flags & kOutputRelative)
                                    ? ResolveAgainstDirectory(standard_output, c.home_directory)
                                    : standard_output;
      Return(c, as_owner, destination, spool + "stdout", -1, kOutputTexts, standard_output.c_str(),
             nullptr, &mail);
    }
    if (!(c.flags & kInPlaceError) && !standard_error.empty()) {
      std::string destination = (c.flags & kErrorRelative)
                                    ? ResolveAgainstDirectory(standard_error, c.home_directory)
                                    : standard_error;
      Return(c, as_owner, destination, spool + "stderr", -2, kErrorTexts, standard_error.c_str(),
             nullptr, &mail);
    }
    const std::vector<std::string> out_files = job->out_files();
    for (size_t i = 0; i < out_files.size(); ++i) {
      const std::string& entry = out_files[i];
      std::string destination, local_name;
      SplitOutFileEntry(entry, &destination, &local_name);
      std::string local = ResolveAgainstDirectory(local_name, c.home_directory);
      Return(c, as_owner, destination, local, static_cast<int>(i + 1), kFileTexts, local.c_str(),
             destination.c_str(), &mail);
    }
    if (as_owner) StopImpersonatingOwner(c);
  }

  // 6. The event.
  ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE,
                  terminated ? kEventJobTerminated : kEventJobEnded, nullptr, 0, {c.id.c_str()},
                  nullptr);

  // 8, before the state: the fetched input files go as the owner while the job is still running,
  // so that a run started again at once never loses the inputs it fetched anew.
  const std::vector<std::string> in_files = job->in_files();
  if (!in_files.empty() && ImpersonateOwner(c)) {
    RemoveInputFiles(in_files, c.home_directory);
    StopImpersonatingOwner(c);
  }
  if (!c.logon_sid.empty()) RevokeDesktopAccess(c.logon_sid);
  c.logon_sid.clear();

  // 7. The final state.
  DWORD restartable_mask;
  {
    std::lock_guard<std::mutex> guard(c.run->lock);
    restartable_mask = c.run->restartable_mask;
  }
  if (terminated && (job->restartable() & restartable_mask)) {
    job->SetExitStatus(kJobTerminatedExitCode);
    job->SetJobState(JobQueued);
  } else {
    job->SetExitStatus(0);
    job->SetJobState(JobExiting);
  }

  // 9. The mail.
  StatusText status;
  if (terminated) {
    status.MailText(*job, 3, nullptr);
  } else if (job->flags() & kMailAtEnd) {
    GUserText line;
    line.FormatString(ResourceModule(), kTextExitCode, static_cast<int>(exit_code));
    mail += line;
    const std::string text = static_cast<const char*>(mail);
    status.MailText(*job, 2, text.c_str());
  } else {
    const std::string text = static_cast<const char*>(mail);
    if (!text.empty()) status.MailText(*job, 0, text.c_str());
  }
  return exit_code;
}

}  // namespace exec
