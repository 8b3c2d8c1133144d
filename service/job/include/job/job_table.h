// The job table: every BatchJob of the server, newest first, each also entered in its queue's
// lists; job identifiers; creating, finding, deleting and loading jobs. Lookups hand out shared
// ownership, so a job found by one thread stays alive until that thread lets it go, even if it is
// deleted meanwhile. The table lives in the server object (BatchServer::job_table) and is guarded
// by its job-table lock, which is never held together with a queue's list lock or the
// configuration lock.
#pragma once

#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/batch_server.h"
#include "job/batch_job.h"

class JobTable {
 public:
  std::list<std::shared_ptr<BatchJob>> order;  // newest first
  std::unordered_map<std::string, std::list<std::shared_ptr<BatchJob>>::iterator> by_key;
  std::set<std::string> reserved;  // ids being created (NameKeys), not yet in the table
};

// The current job sequence number; the stored one becomes the next (99999 wraps to 0) and is
// written to `seqno`, under the configuration lock alone.
DWORD NextJobSeqno();

// "%lu.%s" of a sequence number and the computer name.
std::string MakeJobId(DWORD seqno, const char* computer);

// A new job of `queue_name`: BATCH_ERR_INVALID_ARGUMENT for a null queue name,
// BATCH_ERR_NO_SUCH_QUEUE, BATCH_ERR_QUEUE_CLOSED when `from_client` and the queue is not open.
// A non-empty `requested_id` is taken as it is with `origin` (BATCH_ERR_ALREADY_EXISTS when a job
// of that id is in the table; a stored key of that id is loaded); otherwise the id is made from
// the next sequence number, skipping every number whose id is in the table or has a key (after a
// whole cycle BATCH_ERR_ALREADY_EXISTS), and an origin of 0 becomes 1. Null with the last error.
std::shared_ptr<BatchJob> CreateJob(DWORD origin, const char* queue_name, const char* requested_id,
                                    BOOL from_client);

// A new occurrence of the recurring job `recurring` in `queue_name`: its id is "%s_%lu.%s" of the
// part of the recurring job's id before its first dot, its next recurrence sequence number and
// the part from the dot on (153.host.example gives 153_7.host.example); a number whose id is live
// is skipped. BATCH_ERR_INVALID_ID for an id without
// a dot.
std::shared_ptr<BatchJob> CreateOccurrence(BatchJob& recurring, DWORD origin,
                                           const char* queue_name);

// Enters a loaded job in its queue (the queue's list lock) and then, apart, at the head of the
// table (the job-table lock). FALSE with BATCH_ERR_NO_SUCH_QUEUE or the queue's error.
BOOL AddJobToServer(std::shared_ptr<BatchJob> job);

// The job of that id, ignoring case; null with BATCH_ERR_NO_SUCH_JOB.
std::shared_ptr<BatchJob> FindJob(const char* id);

// Deletes a job: out of its queue (refused with BATCH_ERR_JOB_ACTIVE in states 2, 5 and 6 unless
// `force`), out of the table, then its spool directory, key and spool key.
// BATCH_ERR_INVALID_ARGUMENT for a null id or a job whose queue is gone, BATCH_ERR_NO_SUCH_JOB.
BOOL DeleteJob(const char* id, BOOL force = FALSE);

// Start-up: loads every subkey of the open jobs key. A key that does not load is reported
// (kEventJobNotLoaded), one whose queue is gone likewise (kEventJobNotEntered); both are removed
// with their spool directories. A job waiting for its start time or next occurrence gets its
// timer. TRUE when the enumeration ended with ERROR_NO_MORE_ITEMS; FALSE with the last error
// otherwise.
BOOL LoadJobs();

// Shutdown: takes every job out of the table and lets it go (keys stay).
void FreeJobs();

// The jobs in table order, taken under the job-table lock.
std::vector<std::shared_ptr<BatchJob>> JobSnapshot();

// Calls routine(job, context) for each job of a snapshot, without a lock held; returns how many.
DWORD ForEachJob(void (*routine)(BatchJob* job, void* context), void* context);

// The ids of the running (2) and routing (6) jobs, for the shutdown's terminations.
std::vector<std::string> ActiveJobIds();
