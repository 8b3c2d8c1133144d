// Launch and supervision of a batch job: StartJob makes the job's thread, which runs RunJob (the
// owner's logon, the command line, the standard files, the environment, the process created
// suspended under the owner's token, the wait, and the completion of the run); TerminateJob ends a
// running job's process for the abort request and for shutdown.
#pragma once

#include "platform/types.h"

class BatchJob;

namespace exec {

// The exit code a run ended by TerminateJob reports (and the ExitStatus of a restartable job that
// goes back to its queue).
inline constexpr DWORD kJobTerminatedExitCode = 0x2EBF;

// Starts the thread of a queued job (state 1 becomes 2). The handle is the job's, kept until its
// next start or its destruction; callers wait on it and never close it. Null with the last error:
// BATCH_ERR_JOB_ACTIVE when the job is not queued or already ran and is not restartable,
// BATCH_ERR_BAD_SCRIPT without a script, else the system's error from the thread's creation.
HANDLE StartJob(BatchJob* job);

// The job thread's routine: the process's exit code, kJobTerminatedExitCode for a run ended by
// TerminateJob, or the error code of a failed launch.
DWORD RunJob(BatchJob* job);

// Ends a running job's process (its whole process group) and waits for its thread. The job's
// Restartable is ANDed with `restartable_mask` first. FALSE with BATCH_ERR_JOB_NOT_RUNNING when
// the job is not running. Never called on the job's own thread.
BOOL TerminateJob(BatchJob* job, DWORD restartable_mask);

// Start-up: registers the termination of running jobs with the jobs (job::SetTerminateJobRoutine),
// so that the abort requests and the shutdown reach TerminateJob, and removes the window
// station's and desktop's entries of logon sessions that no longer exist.
void RegisterJobLaunch();

namespace test_only {

// Called on the job thread just before the input files are fetched (null: nothing).
void SetBeforeFetchHook(void (*hook)(BatchJob* job));
// Whether TerminateJob has marked the job's current run.
bool RunAborted(BatchJob* job);

}  // namespace test_only

}  // namespace exec
