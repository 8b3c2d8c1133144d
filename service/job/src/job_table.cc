// The job table: identifiers, creating (with ids skipped while in use), finding, deleting and
// loading jobs.
#include "job/job_table.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/event_report.h"
#include "host/status_text.h"
#include "job/job_hooks.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/system.h"
#include "qclient/protocol.h"
#include "queue/name_key.h"
#include "queue/queue_set.h"
#include "sched/filetime_math.h"

namespace {

class Hold {
 public:
  explicit Hold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~Hold() { LeaveCriticalSection(&lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

constexpr DWORD kSeqnoCycle = job::kLastSeqno + 1;
// LoadJobs reads keys on up to this many threads, one for every so many keys.
constexpr size_t kMostReaders = 8;
constexpr size_t kJobsPerReader = 256;

// The table of a server that has one; read with the job-table lock held.
JobTable* TableOf(BatchServer* server) { return server ? server->job_table.get() : nullptr; }

bool HasLocks(BatchServer* server) { return server && server->locks_initialised; }

bool KeyExists(HKEY jobs_key, const std::string& id) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(jobs_key, id.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Under the job-table lock: reserves `id` for a creation unless a job of the table or another
// creation has it, or (with `free_key`) a key of that id exists.
bool Reserve(BatchServer* server, const std::string& id, bool free_key) {
  std::string key = queue::NameKey(id.c_str());
  Hold hold(server->job_table_lock);
  JobTable* table = TableOf(server);
  if (!table) return false;
  if (table->by_key.count(key) || table->reserved.count(key)) return false;
  if (free_key && KeyExists(server->jobs_key, id)) return false;
  table->reserved.insert(key);
  return true;
}

void Unreserve(BatchServer* server, const std::string& id) {
  Hold hold(server->job_table_lock);
  if (JobTable* table = TableOf(server)) table->reserved.erase(queue::NameKey(id.c_str()));
}

// The creation behind CreateJob and CreateOccurrence, with `id` reserved.
std::shared_ptr<BatchJob> CreateReserved(BatchServer* server, const std::string& id, DWORD origin,
                                         const char* queue_name) {
  auto job = std::make_shared<BatchJob>();
  if (!job->LoadOrCreateJob(server->jobs_key, id.c_str(), origin, true) ||
      !job->SetQueue(queue_name) || !AddJobToServer(job)) {
    DWORD error = GetLastError();
    Unreserve(server, id);
    SetLastError(error);
    return nullptr;
  }
  return job;
}

void ReportJob(DWORD event_id, const char* name, const char* queue_name, DWORD error) {
  StatusText status;
  status.SetError(error);
  if (queue_name)
    status.Report(kDebugJobFailures, EVENTLOG_INFORMATION_TYPE, event_id, nullptr, 0,
                  {name, queue_name});
  else
    status.Report(kDebugJobFailures, EVENTLOG_INFORMATION_TYPE, event_id, nullptr, 0, {name});
}

// A job key that can never load: a value missing or of the wrong type, an id the table cannot
// hold, a script that is not there.
bool IsDamagedJobKey(DWORD error) {
  return error == ERROR_BAD_FORMAT || error == BATCH_ERR_INVALID_ID ||
         error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == BATCH_ERR_BAD_SCRIPT;
}

}  // namespace

DWORD NextJobSeqno() {
  BatchServer* server = TheServer();
  Hold hold(server->config_lock);
  DWORD current = server->seqno;
  server->seqno = current >= job::kLastSeqno ? 0 : current + 1;
  if (server->server_key)
    RegSetValueExA(server->server_key, "seqno", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&server->seqno), sizeof server->seqno);
  return current;
}

std::string MakeJobId(DWORD seqno, const char* computer) {
  char id[64];
  std::snprintf(id, sizeof id, "%lu.%s", static_cast<unsigned long>(seqno), computer);
  return id;
}

std::shared_ptr<BatchJob> CreateJob(DWORD origin, const char* queue_name, const char* requested_id,
                                    BOOL from_client) {
  if (!queue_name) return platform::FailWith(BATCH_ERR_INVALID_ARGUMENT, nullptr);
  std::shared_ptr<BatchQueue> queue = FindQueue(queue_name);
  if (!queue) return platform::FailWith(BATCH_ERR_NO_SUCH_QUEUE, nullptr);
  if (from_client && queue::Admission(queue->state()) != queue::kAdmissionOpen)
    return platform::FailWith(BATCH_ERR_QUEUE_CLOSED, nullptr);
  BatchServer* server = TheServer();
  if (!HasLocks(server) || !server->jobs_key)
    return platform::FailWith(BATCH_ERR_SERVER_STOPPING, nullptr);

  std::string id;
  if (requested_id && *requested_id) {
    id = requested_id;
    if (!Reserve(server, id, false)) return platform::FailWith(BATCH_ERR_ALREADY_EXISTS, nullptr);
  } else {
    char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size)) return nullptr;
    bool found = false;
    // After the numbers wrap, a number may still belong to a live job: skip it, once round.
    for (DWORD attempt = 0; attempt < kSeqnoCycle && !found; ++attempt) {
      id = MakeJobId(NextJobSeqno(), computer);
      found = Reserve(server, id, true);
    }
    if (!found) return platform::FailWith(BATCH_ERR_ALREADY_EXISTS, nullptr);
    if (origin == 0) origin = 1;
  }
  return CreateReserved(server, id, origin, queue_name);
}

std::shared_ptr<BatchJob> CreateOccurrence(BatchJob& recurring, DWORD origin,
                                           const char* queue_name) {
  const std::string& base = recurring.id();
  // The first dot: a computer name may hold dots of its own (153.host.example).
  size_t dot = base.find('.');
  if (dot == std::string::npos) return platform::FailWith(BATCH_ERR_INVALID_ID, nullptr);
  if (!queue_name || !FindQueue(queue_name))
    return platform::FailWith(BATCH_ERR_NO_SUCH_QUEUE, nullptr);
  BatchServer* server = TheServer();
  if (!HasLocks(server) || !server->jobs_key)
    return platform::FailWith(BATCH_ERR_SERVER_STOPPING, nullptr);
  std::string id;
  bool found = false;
  for (DWORD attempt = 0; attempt < kSeqnoCycle && !found; ++attempt) {
    char number[16];
    std::snprintf(number, sizeof number, "_%lu",
                  static_cast<unsigned long>(recurring.NextRecurrenceSeqno()));
    id = base.substr(0, dot) + number + base.substr(dot);
    found = Reserve(server, id, true);
  }
  if (!found) return platform::FailWith(BATCH_ERR_ALREADY_EXISTS, nullptr);
  return CreateReserved(server, id, origin, queue_name);
}

BOOL AddJobToServer(std::shared_ptr<BatchJob> job) {
  BatchServer* server = TheServer();
  if (!HasLocks(server) || !job) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  std::shared_ptr<BatchQueue> queue = FindQueue(job->queue().c_str());
  if (!queue) return platform::Fail(BATCH_ERR_NO_SUCH_QUEUE);
  // The queue's list lock first and alone: the job's state is read and entered in one step.
  queue->LockLists();
  BOOL entered = queue->AddJobToQueue(job.get(), job->id().c_str(), job->state(), job->priority());
  queue->UnlockLists();
  if (!entered) return FALSE;
  std::string key = queue::NameKey(job->id().c_str());
  Hold hold(server->job_table_lock);
  JobTable* table = TableOf(server);
  if (!table) return platform::Fail(BATCH_ERR_SERVER_STOPPING);
  table->reserved.erase(key);
  table->order.push_front(job);
  table->by_key[key] = table->order.begin();
  return TRUE;
}

std::shared_ptr<BatchJob> FindJob(const char* id) {
  BatchServer* server = TheServer();
  if (!id || !HasLocks(server)) return platform::FailWith(BATCH_ERR_NO_SUCH_JOB, nullptr);
  std::string key = queue::NameKey(id);
  Hold hold(server->job_table_lock);
  JobTable* table = TableOf(server);
  if (!table) return platform::FailWith(BATCH_ERR_NO_SUCH_JOB, nullptr);
  auto it = table->by_key.find(key);
  if (it == table->by_key.end()) return platform::FailWith(BATCH_ERR_NO_SUCH_JOB, nullptr);
  return *it->second;
}

BOOL DeleteJob(const char* id, BOOL force) {
  if (!id) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  std::shared_ptr<BatchJob> job = FindJob(id);
  if (!job) return FALSE;
  std::shared_ptr<BatchQueue> queue = FindQueue(job->queue().c_str());
  if (!queue) return platform::Fail(BATCH_ERR_INVALID_ARGUMENT);
  // The state check and the removal are one step under the list lock, released before the
  // job-table lock is taken.
  if (!queue->RemoveJobFromQueue(job->id().c_str(), force)) return FALSE;
  BatchServer* server = TheServer();
  {
    Hold hold(server->job_table_lock);
    JobTable* table = TableOf(server);
    if (!table) return platform::Fail(BATCH_ERR_NO_SUCH_JOB);
    auto it = table->by_key.find(queue::NameKey(job->id().c_str()));
    if (it == table->by_key.end() || *it->second != job)
      return platform::Fail(BATCH_ERR_NO_SUCH_JOB);
    table->order.erase(it->second);
    table->by_key.erase(it);
  }
  // The key is deleted after the table lets the job go: until then its id is not handed out again
  // (the key still exists), and a holder of the job writes into a deleted key harmlessly.
  job->DeleteJobKey(server->jobs_key);
  return TRUE;
}

namespace {

// How long start-up waits for the processes it ends to go.
constexpr DWORD kRemnantWaitMs = 10000;

// A job whose key still holds its run's group was running when the service died: the script's
// own process ended with the service, what it started may run on in its group. That goes before
// any job can start again (a restartable job would otherwise run beside its own remains).
void EndRemnantsOfInterruptedRuns(const std::vector<std::shared_ptr<BatchJob>>& jobs,
                                  const std::vector<char>& loaded) {
  std::vector<platform::ProcessGroupMark> marks;
  std::vector<BatchJob*> marked;
  for (size_t i = 0; i < jobs.size(); ++i) {
    platform::ProcessGroupMark mark{};
    if (loaded[i] && jobs[i]->run_group(&mark)) {
      marks.push_back(mark);
      marked.push_back(jobs[i].get());
    }
  }
  if (marks.empty()) return;
  DWORD ended = 0;
  platform::EndProcessGroupRemnants(marks.data(), static_cast<DWORD>(marks.size()), kRemnantWaitMs,
                                    &ended);
  for (BatchJob* job : marked) job->ForgetRunGroup();
}

}  // namespace

BOOL LoadJobs() {
  BatchServer* server = TheServer();
  if (!HasLocks(server) || !server->jobs_key) return platform::Fail(ERROR_INVALID_HANDLE);
  {
    Hold hold(server->job_table_lock);
    if (!server->job_table) server->job_table = std::make_shared<JobTable>();
  }
  // The names are read at once (a key of many subkeys), so removing a key that does not load
  // moves nothing under the walk, and a stored name of any length is seen.
  std::vector<std::string> names;
  LONG result = platform::ReadRegistrySubkeyNames(server->jobs_key, &names);
  if (result != ERROR_SUCCESS) return platform::Fail(static_cast<DWORD>(result));

  // The keys are read on a few threads (each read waits on the database, not on the others);
  // the jobs then enter their queues and the table one by one in the order of their keys.
  const size_t count = names.size();
  std::vector<std::shared_ptr<BatchJob>> jobs(count);
  std::vector<char> loaded(count, 0);
  std::vector<DWORD> errors(count, 0);
  std::atomic<size_t> next{0};
  auto read = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      jobs[i] = std::make_shared<BatchJob>();
      loaded[i] = jobs[i]->LoadOrCreateJob(server->jobs_key, names[i].c_str(), 0) ? 1 : 0;
      errors[i] = GetLastError();
    }
  };
  size_t readers =
      count < kJobsPerReader ? 1 : std::min<size_t>(kMostReaders, count / kJobsPerReader);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < readers; ++i) threads.emplace_back(read);
  read();
  for (std::thread& thread : threads) thread.join();

  EndRemnantsOfInterruptedRuns(jobs, loaded);
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<BatchJob> job = std::move(jobs[i]);
    const std::string& key_name = names[i];
    if (loaded[i] && AddJobToServer(job)) {
      DWORD state = job->state();
      sched::ActionRoutine timer = job::JobTimerRoutine();
      if ((state == JobWaiting || state == JobRecurring) && timer) {
        ULONG_PTR context = sched::MakeTextContext(job->id().c_str());
        if (context && !server->scheduler.timers().AddTimer(sched::FromTicks(job->start_time()),
                                                            timer, context, TRUE))
          sched::FreeContext(context);
      }
      continue;
    }
    if (loaded[i]) {
      ReportJob(kEventJobNotEntered, key_name.c_str(), job->queue().c_str(), GetLastError());
    } else {
      ReportJob(kEventJobNotLoaded, key_name.c_str(), nullptr, errors[i]);
      // Only a damaged key goes; one the registry could not read now (an I/O error, memory) is a
      // job that was acknowledged: it stays for the next start-up.
      if (!IsDamagedJobKey(errors[i])) continue;
    }
    job->DeleteJobKey(server->jobs_key);
  }
  return TRUE;
}

void FreeJobs() {
  BatchServer* server = TheServer();
  if (!HasLocks(server)) return;
  std::shared_ptr<JobTable> table;
  {
    Hold hold(server->job_table_lock);
    table.swap(server->job_table);
  }
  table.reset();  // the jobs go without the lock held
}

std::vector<std::shared_ptr<BatchJob>> JobSnapshot() {
  BatchServer* server = TheServer();
  if (!HasLocks(server)) return {};
  Hold hold(server->job_table_lock);
  JobTable* table = TableOf(server);
  if (!table) return {};
  return {table->order.begin(), table->order.end()};
}

DWORD ForEachJob(void (*routine)(BatchJob*, void*), void* context) {
  std::vector<std::shared_ptr<BatchJob>> jobs = JobSnapshot();
  for (const auto& job : jobs) routine(job.get(), context);
  return static_cast<DWORD>(jobs.size());
}

std::vector<std::string> ActiveJobIds() {
  std::vector<std::string> ids;
  for (const auto& job : JobSnapshot()) {
    DWORD state = job->state();
    if (state == JobRunning || state == JobRouting) ids.push_back(job->id());
  }
  return ids;
}
