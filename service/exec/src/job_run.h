// Private: what the launch keeps per job across its runs (the job thread's handle, the kept logon)
// and what one run shares with TerminateJob (the process, its id and the aborted flag, one record
// under one lock, published before the process first runs). The record hangs off the job and goes
// with it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "exec/logon_record.h"
#include "job/batch_job.h"

namespace exec {

enum class RunPhase { kIdle, kLaunching, kRunning, kEnded };

struct JobRun {
  // Shared with TerminateJob, guarded by `lock`.
  std::mutex lock;
  RunPhase phase = RunPhase::kIdle;
  HANDLE process = nullptr;  // the job's process while it exists (the run's own handle)
  DWORD process_id = 0;      // its id and process group; 0 when none
  bool aborted = false;      // TerminateJob came during this run
  DWORD restartable_mask = 1;
  DWORD thread_id = 0;  // the job thread of this run

  // StartJob's and the job thread's alone.
  HANDLE thread = nullptr;       // kept until the next start or the job's end
  LogonRecord* logon = nullptr;  // the kept logon of the job's owner
  std::string logon_account;     // the mapped account's SID bytes the kept logon is for
};

// The job's record, made on first use (StartJob) and freed with the job: it is kept in the job's
// logon slot (BatchJob::SetLogonRecord), which nothing else sets, with the kept logon inside it.
JobRun* RunOf(BatchJob* job);

// The job thread's end of a run, in the run's phases: the process's times and exit code become
// the job's, the output is returned and the job's final state, exit status, event and mail are
// set. `terminated` tells a run ended by TerminateJob. Returns the exit code.
struct RunContext;
DWORD CompleteRun(RunContext& context, HANDLE process, DWORD exit_code, bool terminated);

// What the launch worked out that the completion needs.
struct RunContext {
  BatchJob* job = nullptr;
  JobRun* run = nullptr;
  std::string id, owner, domain, user, home_directory, computer, logon_sid;
  DWORD flags = 0;  // the job's Flags with 0x4 and 0x8 as the launch decided them
  bool runs_as_service = false;
};

// The computer's name ("" when it cannot be read).
std::string ComputerNameText();

// Impersonates the run's owner when it has a logon; true when the thread now runs as the owner
// (or the job runs as the service and needs none).
bool ImpersonateOwner(const RunContext& context);
void StopImpersonatingOwner(const RunContext& context);

}  // namespace exec
