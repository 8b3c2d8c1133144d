// Queue scheduling: when a queue starts a job and which one, and what becomes of a job when its
// thread or routing thread has ended or its start or retry time has come. Examinations run on the
// main-loop thread, the only thread that starts jobs; the end-of-job routines and the job timer run
// on threads of their own and reach the examinations only through RequestQueueExamination.
//
// Locks: StartNextJob holds the queue's list lock from its checks to the start, so the job it
// picks cannot be held, moved or deleted meanwhile; inside it the queue-set lock (finding queues),
// the job-table lock (finding and creating jobs) and the queue's attribute lock (its destinations)
// are taken, each alone. The order is written in docs/architecture.md.
//
// Every routine run on a thread of its own passes the scheduling gate: StopScheduling closes it and
// waits until no routine is inside, so none touches what shutdown frees.
#pragma once

#include <string>

#include "platform/types.h"

class BatchJob;
class BatchQueue;

namespace scheduling {

// A job whose start failed for a transient reason, or whose routing round failed with one, is
// tried again this much later; the next destination of a routing round is tried kNextDestination
// seconds after the last.
inline constexpr DWORD kRetryDelaySeconds = 300;
inline constexpr DWORD kNextDestinationSeconds = 2;
// How long shutdown waits for job and routing threads that are still running: with the shutdown's
// two seconds and the mail queue's five, inside the nine seconds the stop announces.
inline constexpr DWORD kThreadsEndBound = 2000;

// The examination routine (main-loop thread, inline): `queue_name` is a text context, freed here.
// Starts the queue's queued jobs, first first, while it is started, below its run limit and the
// wait list has room; each started job's thread is added to the wait list with its end routine.
// 0, or 1 when there is no such queue.
DWORD ExamineQueue(ULONG_PTR queue_name);

// Deals with the first queued job of `queue` under its list lock: starts it (a batch job), starts
// its occurrence (a recurring job), or routes it (a routing queue), or else retries it later or
// deletes it. The handle to wait for (the job's, never closed by the caller), or null. *id is the
// job dealt with (empty when none was). *end_pass is set when nothing more should be tried in this
// examination: the launch is not available here (BATCH_ERR_NOT_SUPPORTED), or a routing attempt
// left no error code (the job stays first, unchanged).
HANDLE StartNextJob(BatchQueue& queue, std::string* id, bool* end_pass);

// End-of-job routines, run on a thread of their own when a batch job's thread or a routing thread
// has ended; `job_id` is a text context, freed here. A restartable termination (state 1 with exit
// status 0x2EBF) goes straight back to its queue; another non-zero exit status is retried later
// when it is transient and retries remain, else the job is deleted; a job that ended normally is
// deleted. The queue is examined again.
DWORD BatchJobEnded(ULONG_PTR job_id);
DWORD RoutedJobEnded(ULONG_PTR job_id);

// The timer routine of a job whose start or retry time has come (a thread of its own; `job_id` a
// text context, freed here): clears the retry time and works the state out again; a job that is
// then queued has its queue examined, one still waiting gets its timer again. 0 when the job is
// gone, else 1.
DWORD JobTimerRoutine(ULONG_PTR job_id);

// Puts the job into waiting until now plus 2 seconds (`soon`) or 300 seconds, with its timer;
// reports kEventJobRetriedLater for the long wait.
void RetryJobLater(BatchJob& job, BOOL soon);

// Start-up, before the jobs are loaded: ExamineQueue becomes the examination routine and
// JobTimerRoutine the job table's timer routine, and the gate opens.
void StartScheduling();

// Shutdown, on the main-loop thread, after the running jobs were terminated and before queues and
// jobs are freed: waits up to `bound` milliseconds for the job and routing threads of the wait
// list; a job whose thread still runs after that is kept alive for the rest of the process. Then
// closes the gate and waits until no routine is inside.
void StopScheduling(DWORD bound);

// Routines inside the gate now (for tests).
DWORD RoutinesInside();

}  // namespace scheduling
