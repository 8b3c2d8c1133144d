// BatchJob: construction, its key (the write order of a new key, the reading of a stored one, the
// deletion), and the setters of its fields. The state operations are job_state.cc, the script's
// name script_name.cc.
#include "job/batch_job.h"

#include <cstring>
#include <optional>

#include "job/spool.h"
#include "job_state_step.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "qclient/protocol.h"
#include "queue/registry_values.h"

namespace {

// The mark of the process group of the run under way (platform::ProcessGroupMark as it is).
constexpr char kRunGroupValue[] = "RunGroup";

// Gives a null pointer for an empty text, so an unset field is passed on as "no value" rather than
// as an empty string. The pointer is into `text`, which must outlive the call that uses it.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::string MultiOf(const std::vector<std::string>& entries) {
  return entries.empty() ? std::string() : regval::JoinMulti(entries);
}

}  // namespace

// The lock must exist before any JobStateStep, which falls back on it when the job's queue cannot
// be found.
BatchJob::BatchJob() { InitializeCriticalSection(&own_state_lock_); }

BatchJob::~BatchJob() {
  if (key_) RegCloseKey(key_);
  // The job owns the handles given to SetHandles. A slot may be null or INVALID_HANDLE_VALUE, and
  // neither may be closed.
  for (HANDLE& handle : handles_) {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
  }
  if (logon_ && free_logon_) free_logon_(logon_);
  DeleteCriticalSection(&own_state_lock_);
}

// Takes a reference to a member but returns a copy made under the lock. A setter may replace the
// string at any moment, so no reference to it may leave here.
std::string BatchJob::Text(const std::string& field) const {
  std::lock_guard<std::mutex> guard(field_lock_);
  return field;
}

std::vector<std::string> BatchJob::List(const std::vector<std::string>& field) const {
  std::lock_guard<std::mutex> guard(field_lock_);
  return field;
}

// ---- The key ----------------------------------------------------------------------------------

BOOL BatchJob::LoadOrCreateJob(HKEY jobs_key, const char* id, DWORD origin, bool expect_new) {
  // A set id_ means this object was already bound to a key; it is set before the registry calls,
  // so even a failed load cannot be repeated on the same object. A backslash is refused because
  // the registry would take the id for a path of nested keys.
  if (!id_.empty() || !id || !*id || std::strchr(id, '\\'))
    return platform::Fail(BATCH_ERR_INVALID_ID);
  id_ = id;
  origin_.store(origin);
  // A stored key is opened with a read; only a missing one takes the creation's write. A key
  // expected to be new goes to the creation at once (which tells whether it was there).
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  LONG result =
      expect_new ? ERROR_FILE_NOT_FOUND : RegOpenKeyExA(jobs_key, id, 0, KEY_ALL_ACCESS, &key_);
  if (result == ERROR_FILE_NOT_FOUND)
    result = RegCreateKeyExA(jobs_key, id, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &key_, &disposition);
  if (result != ERROR_SUCCESS) {
    // The destructor and DeleteJobKey close a non-null key_, so a failed open must not leave
    // anything in it.
    key_ = nullptr;
    return platform::Fail(static_cast<DWORD>(result));
  }
  // RegCreateKeyExA also succeeds on a key that is already there and says so in `disposition`. A
  // job expected to be new but found stored is therefore loaded, not overwritten. After a plain
  // open the initial value still stands.
  created_new_ = disposition == REG_CREATED_NEW_KEY;
  return created_new_ ? CreateValues() : LoadValues();
}

BOOL BatchJob::CreateValues() {
  std::string spool;
  // The directory comes before the values because its path is stored among them as SpoolDir.
  if (!job::CreateSpoolDirectory(id_.c_str(), &spool)) return FALSE;
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    spool_directory_ = spool;
  }
  HKEY k = key_;
  // The names and types from here on must match those LoadValues reads. A value renamed or retyped
  // on one side only can make stored jobs fail to load.
  regval::WriteString(k, "Owner", OrNull(owner_));
  regval::WriteString(k, "JobName", OrNull(job_name_));
  // A negative priority is stored as its DWORD bit pattern: -5 becomes 0xFFFFFFFB, which
  // LoadValues casts back to the field's own type.
  regval::WriteDword(k, "Priority", static_cast<DWORD>(priority_.load()));
  regval::WriteDword(k, "RunPriority", run_priority_.load());
  regval::WriteDword(k, "Restartable", restartable_.load());
  regval::WriteTime(k, "StartTime", start_time_.load());
  regval::WriteString(k, "Queue", OrNull(queue_));
  regval::WriteDword(k, "Holds", holds_.load());
  regval::WriteString(k, "Script", OrNull(script_));
  regval::WriteString(k, "WorkingDirectory", OrNull(working_directory_));
  regval::WriteString(k, "StandardOut", OrNull(standard_output_));
  regval::WriteString(k, "StandardError", OrNull(standard_error_));
  regval::WriteString(k, "Shell", OrNull(shell_));
  regval::WriteMulti(k, "Environment", MultiOf(environment_));
  regval::WriteString(k, "LogMessage", OrNull(log_message_));
  regval::WriteString(k, "Accounting", OrNull(accounting_));
  regval::WriteString(k, "SpoolDir", OrNull(spool_directory_));
  regval::WriteMulti(k, "InFiles", MultiOf(in_files_));
  regval::WriteMulti(k, "OutFiles", MultiOf(out_files_));
  regval::WriteDword(k, "Origin", origin_.load());
  regval::WriteMulti(k, "MailNames", MultiOf(mail_names_));
  regval::WriteDword(k, "Flags", flags_.load());
  regval::WriteDword(k, "SizeLimit", size_limit_.load());
  regval::WriteDword(k, "Recurrence", recurrence_.load());
  regval::WriteDword(k, "Started", started_.load());
  regval::WriteDword(k, "Size", size_.load());
  // Only a recurring job gets these two values at creation, so LoadValues must accept a key
  // without them.
  if (flags_.load() & job::kRecurrenceFlags) {
    regval::WriteDword(k, "RecurrenceSeqno", recurrence_seqno_.load());
    regval::WriteTime(k, "NextOccurrence", next_occurrence_.load());
  }
  return TRUE;
}

BOOL BatchJob::LoadValues() {
  // The whole key in one read: a job key is read at every start-up, for every job.
  regval::KeyValues stored;
  LONG result = stored.Load(key_);
  // The registry's own code is passed on, because LoadJobs decides by the code whether the key is
  // damaged and to be deleted or is to stay for the next start-up.
  if (result != ERROR_SUCCESS) return platform::Fail(static_cast<DWORD>(result));
  // The first failure latches: each lambda below returns at once when `ok` is false, so one check
  // after the whole list is enough. Fields read before the failure keep their loaded values.
  bool ok = true;
  auto text = [&](const char* name, std::string& field) {
    if (!ok) return;
    std::string value;
    bool present = false;
    ok = stored.String(name, &value, &present);
    // A read that succeeds with the value not present empties the field; only a failed read spoils
    // the load.
    if (ok) field = present ? value : std::string();
  };
  auto list = [&](const char* name, std::vector<std::string>& field) {
    if (!ok) return;
    std::string bytes;
    bool present = false;
    ok = stored.Multi(name, &bytes, &present);
    if (ok) field = present ? regval::SplitMulti(bytes) : std::vector<std::string>{};
  };
  // Generic over the atomic's type, so that the signed priority and the DWORD fields share one
  // reader.
  auto number = [&](const char* name, auto& field) {
    if (!ok) return;
    DWORD value = 0;
    ok = stored.Dword(name, &value);
    if (ok) field.store(static_cast<std::remove_reference_t<decltype(field.load())>>(value));
  };
  auto time = [&](const char* name, std::atomic<ULONGLONG>& field) {
    if (!ok) return;
    ULONGLONG value = 0;
    ok = stored.Time(name, &value);
    if (ok) field.store(value);
  };
  {
    // Held once for the whole list. The lambdas write the strings directly and must not call Text
    // or List, which would lock this non-recursive mutex again.
    std::lock_guard<std::mutex> guard(field_lock_);
    text("Owner", owner_);
    text("JobName", job_name_);
    number("Priority", priority_);
    number("RunPriority", run_priority_);
    number("Restartable", restartable_);
    time("StartTime", start_time_);
    text("Queue", queue_);
    number("Holds", holds_);
    text("Script", script_);
    text("WorkingDirectory", working_directory_);
    text("StandardOut", standard_output_);
    text("StandardError", standard_error_);
    text("Shell", shell_);
    list("Environment", environment_);
    text("LogMessage", log_message_);
    text("Accounting", accounting_);
    text("SpoolDir", spool_directory_);
    list("InFiles", in_files_);
    list("OutFiles", out_files_);
    number("Origin", origin_);
    list("MailNames", mail_names_);
    number("Flags", flags_);
    number("SizeLimit", size_limit_);
    // Read without touching `ok`: a key that lacks Recurrence still loads, and the field keeps the
    // value it had.
    if (ok) {
      DWORD value = 0;
      if (stored.Dword("Recurrence", &value)) recurrence_.store(value);
    }
    number("Started", started_);
    number("Size", size_);
  }
  // LoadJobs counts ERROR_BAD_FORMAT as a damaged key and deletes the job, so this code must not
  // be used for a failure that may pass.
  if (!ok) return platform::Fail(ERROR_BAD_FORMAT);
  DWORD value = 0;
  ULONGLONG when = 0;
  // These values are optional: CreateValues does not write ExitStatus at all, and writes the other
  // two only for a recurring job. A missing one leaves the field as it is.
  if (stored.Dword("ExitStatus", &value)) exit_status_.store(value);
  if (stored.Dword("RecurrenceSeqno", &value)) recurrence_seqno_.store(value);
  if (stored.Time("NextOccurrence", &when)) next_occurrence_.store(when);
  std::string group;
  // The mark is stored as the raw bytes of the struct, so only a value of exactly that size is
  // copied. One of another length is ignored and the job counts as having no run group.
  if (stored.Binary(kRunGroupValue, &group) && group.size() == sizeof run_group_) {
    std::lock_guard<std::mutex> guard(field_lock_);
    std::memcpy(&run_group_, group.data(), sizeof run_group_);
  }
  // The load succeeds only if the activation does. A job whose script path is empty or whose
  // script file is gone fails here, with a code for which LoadJobs deletes the key.
  return ActivateJob();
}

BOOL BatchJob::DeleteJobKey(HKEY jobs_key) {
  // The path is copied out first, and an empty one is skipped so that no tree deletion starts from
  // an empty path.
  std::string spool = spool_directory();
  if (!spool.empty()) job::DeleteDirectoryTree(spool);
  if (key_) RegCloseKey(key_);
  // Keeps the destructor from closing the handle a second time, and tells ForgetRunGroup that
  // there is no key left.
  key_ = nullptr;
  if (!id_.empty()) {
    // The job key and its spool key go in one transaction: neither outlives the other.
    platform::RegistryBatch batch;
    RegDeleteKeyA(jobs_key, id_.c_str());
    job::DeleteSpoolKey(id_.c_str());
    batch.Commit();
  }
  return TRUE;
}

// ---- Setters ----------------------------------------------------------------------------------

BOOL BatchJob::SetText(std::string& field, const char* value_name, const char* text, bool check) {
  // With `check` the step lives until the function returns, past the registry write. The job
  // therefore cannot become active between the state check and the change. Without it the field
  // can also be set on an active job.
  std::optional<JobStateStep> step;
  if (check) {
    step.emplace(*this);
    if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  }
  // A null text clears the field. The copy is made before field_lock_ is taken, and the registry
  // write comes after its release, so readers of the fields do not wait for either.
  std::string value = text ? text : "";
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    field = value;
  }
  regval::WriteString(key_, value_name, OrNull(value));
  return TRUE;
}

BOOL BatchJob::SetOwner(const char* text) { return SetText(owner_, "Owner", text, true); }
BOOL BatchJob::SetJobName(const char* text) { return SetText(job_name_, "JobName", text, true); }
BOOL BatchJob::SetStandardOutput(const char* text) {
  return SetText(standard_output_, "StandardOut", text, true);
}
BOOL BatchJob::SetStandardError(const char* text) {
  return SetText(standard_error_, "StandardError", text, true);
}
BOOL BatchJob::SetShell(const char* text) { return SetText(shell_, "Shell", text, true); }
BOOL BatchJob::SetLogMessage(const char* text) {
  return SetText(log_message_, "LogMessage", text, true);
}
BOOL BatchJob::SetAccounting(const char* text) {
  return SetText(accounting_, "Accounting", text, true);
}
BOOL BatchJob::SetWorkingDirectory(const char* text) {
  return SetText(working_directory_, "WorkingDirectory", text, false);
}
// JobStateStep rereads the queue's name once it has that queue's list lock. This works only if a
// job already in a queue changes its name under that lock; no lock is taken here, so the caller
// must hold it.
BOOL BatchJob::SetQueue(const char* text) { return SetText(queue_, "Queue", text, false); }

// The check, the store and the registry write are one step, so memory and key get concurrent
// changes in the same order and none slips in after the job has become active.
BOOL BatchJob::SetNumber(std::atomic<DWORD>& field, const char* value_name, DWORD value) {
  JobStateStep step(*this);
  if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  field.store(value);
  regval::WriteDword(key_, value_name, value);
  return TRUE;
}

BOOL BatchJob::SetPriority(LONG priority) {
  // Accepts -1024 to 1023, plus the one special value that stands for the queue's default. 1023
  // passes; 1024 is refused unless it is that value.
  if ((priority < -1024 || priority > 1023) && priority != job::kQueueDefaultPriority) return FALSE;
  JobStateStep step(*this);
  if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  priority_.store(priority);
  regval::WriteDword(key_, "Priority", static_cast<DWORD>(priority));
  return TRUE;
}

// Takes no step and makes no state check, so it also goes through for an active job. The
// queue-default value gets no exception here: the priority must be a number within the range.
BOOL BatchJob::SetMovedPriority(LONG priority) {
  if (priority < -1024 || priority > 1023) return FALSE;
  priority_.store(priority);
  regval::WriteDword(key_, "Priority", static_cast<DWORD>(priority));
  return TRUE;
}

BOOL BatchJob::SetRunPriority(DWORD priority) {
  if (!queue::IsPriorityClass(priority)) return FALSE;
  return SetNumber(run_priority_, "RunPriority", priority);
}

BOOL BatchJob::SetRestartable(DWORD value) { return SetNumber(restartable_, "Restartable", value); }
BOOL BatchJob::SetFlags(DWORD value) { return SetNumber(flags_, "Flags", value); }
BOOL BatchJob::SetSizeLimit(DWORD value) { return SetNumber(size_limit_, "SizeLimit", value); }
BOOL BatchJob::SetRecurrence(DWORD value) { return SetNumber(recurrence_, "Recurrence", value); }

BOOL BatchJob::SetNextOccurrence(ULONGLONG time) {
  JobStateStep step(*this);
  if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  next_occurrence_.store(time);
  regval::WriteTime(key_, "NextOccurrence", time);
  return TRUE;
}

// Has no state check, since SetNumber would refuse the value while the job is active.
BOOL BatchJob::SetExitStatus(DWORD status) {
  exit_status_.store(status);
  regval::WriteDword(key_, "ExitStatus", status);
  return TRUE;
}

BOOL BatchJob::SetStarted(DWORD started) {
  started_.store(started);
  regval::WriteDword(key_, "Started", started);
  return TRUE;
}

BOOL BatchJob::RecordRunStart(const platform::ProcessGroupMark* group) {
  // A null `group` gives an empty mark, which takes the deleting branch below, so the mark of an
  // earlier run cannot survive into this one.
  platform::ProcessGroupMark mark = group ? *group : platform::ProcessGroupMark{};
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    run_group_ = mark;
  }
  started_.store(1);
  // Both values go in one transaction. LoadJobs ends the processes of a stored group, so Started
  // must not be stored beside a group left from another run. The fields in memory are already set
  // when the commit's result is known.
  platform::RegistryBatch batch;
  regval::WriteDword(key_, "Started", 1);
  if (mark.group)
    RegSetValueExA(key_, kRunGroupValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&mark),
                   sizeof mark);
  else
    RegDeleteValueA(key_, kRunGroupValue);
  return batch.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

void BatchJob::ForgetRunGroup() {
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    // A job without a mark costs no registry call.
    if (!run_group_.group) return;
    run_group_ = platform::ProcessGroupMark{};
  }
  if (key_) RegDeleteValueA(key_, kRunGroupValue);
}

bool BatchJob::run_group(platform::ProcessGroupMark* group) const {
  std::lock_guard<std::mutex> guard(field_lock_);
  // A zero `group` member means that there is no mark; the caller's struct is then left untouched.
  if (!run_group_.group) return false;
  *group = run_group_;
  return true;
}

// Kept in memory only, so the times do not survive a restart. The two stores are separate: a
// reader between them sees the new kernel time with the old user time.
void BatchJob::SetProcessTimes(ULONGLONG kernel, ULONGLONG user) {
  kernel_time_.store(kernel);
  user_time_.store(user);
}

BOOL BatchJob::AppendEntry(std::vector<std::string>& field, const char* value_name,
                           const char* entry) {
  JobStateStep step(*this);
  if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  std::string bytes;
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    // The entry must not be null; the Add methods check that before they call.
    field.emplace_back(entry);
    // The list is one registry value, so adding an entry rewrites it whole. The bytes are joined
    // under the same lock as the append, so they match the list in memory.
    bytes = regval::JoinMulti(field);
  }
  regval::WriteMulti(key_, value_name, bytes);
  return TRUE;
}

BOOL BatchJob::AddInFile(const char* entry) {
  // An empty entry is refused because an empty string marks the end of a multi-string list.
  if (!entry || !*entry) return platform::Fail(BATCH_ERR_INVALID_ID);
  return AppendEntry(in_files_, "InFiles", entry);
}

BOOL BatchJob::AddOutFile(const char* entry) {
  if (!entry || !*entry) return platform::Fail(BATCH_ERR_INVALID_ID);
  return AppendEntry(out_files_, "OutFiles", entry);
}

BOOL BatchJob::AddMailName(const char* entry) {
  if (!entry || !*entry) return FALSE;
  return AppendEntry(mail_names_, "MailNames", entry);
}

BOOL BatchJob::ReplaceList(std::vector<std::string>& field, const char* value_name,
                           const char* bytes) {
  // A null or empty block leaves the list as it was and still succeeds, so a list cannot be
  // cleared this way.
  if (!bytes || !*bytes) return TRUE;
  std::vector<std::string> entries;
  // The block must end in two zero bytes. For "a\0bc\0\0" the walk goes from offset 0 to 2 and
  // then to 5, where the second zero stops it with two entries.
  for (const char* at = bytes; *at; at += std::strlen(at) + 1) entries.emplace_back(at);
  JobStateStep step(*this);
  if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  // Joined before the move below, which leaves `entries` without its content.
  std::string multi = regval::JoinMulti(entries);
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    field = std::move(entries);
  }
  regval::WriteMulti(key_, value_name, multi);
  return TRUE;
}

BOOL BatchJob::SetInFiles(const char* bytes) { return ReplaceList(in_files_, "InFiles", bytes); }
BOOL BatchJob::SetOutFiles(const char* bytes) { return ReplaceList(out_files_, "OutFiles", bytes); }
BOOL BatchJob::SetMailNames(const char* bytes) {
  return ReplaceList(mail_names_, "MailNames", bytes);
}
BOOL BatchJob::SetEnvironmentBlock(const char* bytes) {
  return ReplaceList(environment_, "Environment", bytes);
}

BOOL BatchJob::SetEnvironment(DWORD count, const char* const* strings) {
  std::vector<std::string> entries;
  // Unlike ReplaceList, a zero count or a null array clears the environment. A null string inside
  // the array becomes an empty entry, since a std::string cannot be built from null.
  if (count && strings)
    for (DWORD i = 0; i < count; ++i) entries.emplace_back(strings[i] ? strings[i] : "");
  JobStateStep step(*this);
  if (job::IsActiveState(state_.load())) return platform::Fail(BATCH_ERR_JOB_ACTIVE);
  std::string multi = MultiOf(entries);
  {
    std::lock_guard<std::mutex> guard(field_lock_);
    environment_ = std::move(entries);
  }
  regval::WriteMulti(key_, "Environment", multi);
  return TRUE;
}

// The job takes the handles over and closes them in its destructor, so the caller must not close
// them too.
void BatchJob::SetHandles(const HANDLE (&handles)[5]) {
  for (int i = 0; i < 5; ++i) handles_[i] = handles[i];
}

void BatchJob::SetLogonRecord(void* record, void (*free_record)(void*)) {
  // The old record goes with the routine it came with, before both are replaced. The new record
  // must therefore not be the one already held.
  if (logon_ && free_logon_) free_logon_(logon_);
  logon_ = record;
  free_logon_ = free_record;
}
