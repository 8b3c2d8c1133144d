// BatchJob: one job of the service, mirrored value for value in its key Jobs\<id>; every setter
// writes its one value at once. Its state is not stored: it is worked out again whenever the job
// is loaded (ActivateJob).
//
// Locks: a job's state, and every change that depends on it (the setters with an active check, the
// holds, the state change with its move between the queue's lists), is one step under the list
// lock of the job's queue (a job without a queue uses a lock of its own). The strings are guarded
// by the job's field lock, a leaf lock, and are handed out as copies. Numbers are single atomic
// words, times atomic 64-bit values. Events are reported after the locks are released.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/types.h"

class BatchQueue;

enum JobState : DWORD {
  JobQueued = 1,
  JobRunning = 2,
  JobHeld = 3,
  JobWaiting = 4,
  JobExiting = 5,
  JobRouting = 6,
  JobArriving = 7,
  JobRecurring = 8,
};

namespace job {

inline constexpr LONG kQueueDefaultPriority = 2000;  // replaced by the queue's at submission
inline constexpr DWORD kDefaultRunPriority = 32;
inline constexpr DWORD kRecurrenceFlags = 0x7F0000;
inline constexpr DWORD kUserHold = 1;
inline constexpr DWORD kOperatorHold = 2;
inline constexpr DWORD kMaxRetries = 300;
inline constexpr DWORD kLastSeqno = 99999;

// States 2, 5 and 6: the job is running, exiting or routing.
inline constexpr bool IsActiveState(DWORD state) {
  return state == JobRunning || state == JobExiting || state == JobRouting;
}

// The 8.3 name SetScriptName gives the script of a client file name (empty when it has none).
std::string ShortScriptName(const char* client_name);

}  // namespace job

class BatchJob {
 public:
  BatchJob();
  // Closes the key and the launcher's handles and frees the logon record.
  ~BatchJob();
  BatchJob(const BatchJob&) = delete;
  BatchJob& operator=(const BatchJob&) = delete;

  // Creates or opens Jobs\<id> under `jobs_key`. A new key gets its spool directory and every
  // value in the key's write order. An existing key is read value by value (each of the right
  // type; every one up to Size except Recurrence must be there) and the job activated. FALSE with
  // the last error: BATCH_ERR_INVALID_ID for a job that has an id already, a null or empty id, or
  // one holding a backslash; ERROR_BAD_FORMAT for a missing or mistyped value.
  // `expect_new`: the key is most likely missing (a new job's id), so it is created at once
  // without a read first; an existing one is still opened and read.
  BOOL LoadOrCreateJob(HKEY jobs_key, const char* id, DWORD origin, bool expect_new = false);
  bool created_new() const { return created_new_; }
  // Deletes the spool directory (when set), closes and deletes the key, and deletes the spool key.
  BOOL DeleteJobKey(HKEY jobs_key);

  // ---- Getters ---------------------------------------------------------------------------------
  const std::string& id() const { return id_; }  // fixed once loaded
  std::string owner() const { return Text(owner_); }
  std::string job_name() const { return Text(job_name_); }
  std::string queue() const { return Text(queue_); }
  std::string script() const { return Text(script_); }
  std::string working_directory() const { return Text(working_directory_); }
  std::string standard_error() const { return Text(standard_error_); }
  std::string standard_output() const { return Text(standard_output_); }
  std::string shell() const { return Text(shell_); }
  std::string log_message() const { return Text(log_message_); }
  std::string accounting() const { return Text(accounting_); }
  std::string spool_directory() const { return Text(spool_directory_); }
  std::vector<std::string> environment() const { return List(environment_); }
  std::vector<std::string> in_files() const { return List(in_files_); }
  std::vector<std::string> out_files() const { return List(out_files_); }
  std::vector<std::string> mail_names() const { return List(mail_names_); }
  LONG priority() const { return priority_.load(); }
  DWORD run_priority() const { return run_priority_.load(); }
  DWORD restartable() const { return restartable_.load(); }
  DWORD size() const { return size_.load(); }
  DWORD state() const { return state_.load(); }
  DWORD holds() const { return holds_.load(); }
  DWORD origin() const { return origin_.load(); }
  DWORD flags() const { return flags_.load(); }
  DWORD size_limit() const { return size_limit_.load(); }
  DWORD recurrence() const { return recurrence_.load(); }
  DWORD exit_status() const { return exit_status_.load(); }
  DWORD started() const { return started_.load(); }
  DWORD recurrence_seqno() const { return recurrence_seqno_.load(); }
  DWORD retry_count() const { return retry_count_.load(); }
  ULONGLONG start_time() const { return start_time_.load(); }
  ULONGLONG next_occurrence() const { return next_occurrence_.load(); }
  ULONGLONG retry_time() const { return retry_time_.load(); }
  ULONGLONG kernel_time() const { return kernel_time_.load(); }
  ULONGLONG user_time() const { return user_time_.load(); }
  DWORD routing_cursor() const { return routing_cursor_.load(); }
  void set_routing_cursor(DWORD cursor) { routing_cursor_.store(cursor); }

  // ---- Setters: FALSE with BATCH_ERR_JOB_ACTIVE in states 2, 5, 6 where marked "active" -------
  // Null or empty clears the field (a REG_SZ without data is written). Active check.
  BOOL SetOwner(const char* text);
  BOOL SetJobName(const char* text);
  BOOL SetStandardOutput(const char* text);
  BOOL SetStandardError(const char* text);
  BOOL SetShell(const char* text);
  BOOL SetLogMessage(const char* text);
  BOOL SetAccounting(const char* text);
  // The same without the active check.
  BOOL SetWorkingDirectory(const char* text);
  BOOL SetQueue(const char* text);
  // -1024 to 1023, or 2000; else FALSE with no error code. Active.
  BOOL SetPriority(LONG priority);
  // The priority of a job that MoveJob has taken out of one queue and enters into another, where
  // it must have its place by the priority in force there: set whatever the state (a routed job
  // is routing), -1024 to 1023 only (else FALSE with no error code).
  BOOL SetMovedPriority(LONG priority);
  // 32, 64, 128 or 256; else FALSE with no error code. Active.
  BOOL SetRunPriority(DWORD priority);
  BOOL SetRestartable(DWORD value);  // active
  BOOL SetFlags(DWORD value);        // active
  BOOL SetSizeLimit(DWORD value);    // active
  BOOL SetRecurrence(DWORD value);   // active
  // Active; writes StartTime and works the state out again (a waiting or recurring job as queued).
  BOOL SetStartTime(ULONGLONG time);
  BOOL SetNextOccurrence(ULONGLONG time);  // active
  BOOL SetExitStatus(DWORD status);        // written at once, first written here
  // Appends one entry (null or empty: BATCH_ERR_INVALID_ID) and writes the list. Active.
  BOOL AddInFile(const char* entry);
  BOOL AddOutFile(const char* entry);
  // The same for mail names, where a null or empty entry gives FALSE without an error code.
  BOOL AddMailName(const char* entry);
  // Replace from a multi-string (`bytes`: entries with their NULs and a final NUL); null or empty
  // changes nothing and succeeds. Active.
  BOOL SetInFiles(const char* bytes);
  BOOL SetOutFiles(const char* bytes);
  BOOL SetMailNames(const char* bytes);
  BOOL SetEnvironmentBlock(const char* bytes);
  // `count` strings in array order; 0 or no array clears it. Active.
  BOOL SetEnvironment(DWORD count, const char* const* strings);
  // The script path: the spool directory and the client's file name shortened to 8.3. Active;
  // only while no script is set (else BATCH_ERR_INVALID_ARGUMENT); a null or empty name, or one
  // whose file part is empty or only dots, fails with BATCH_ERR_BAD_SCRIPT.
  BOOL SetScriptName(const char* client_name);
  // Launcher and completion (memory only, except Started and the run's group).
  void SetProcessTimes(ULONGLONG kernel, ULONGLONG user);
  BOOL SetStarted(DWORD started);
  // The run is let go: Started 1 and the mark of its process group (none: no mark kept), in one
  // registry transaction, so that a later start-up of a killed service can end what the run left
  // of its group.
  BOOL RecordRunStart(const platform::ProcessGroupMark* group);
  // The run has ended: its group's mark goes (stored and in memory).
  void ForgetRunGroup();
  // The mark of the run that was under way when the key was stored; false when there is none.
  bool run_group(platform::ProcessGroupMark* group) const;

  // ---- State ----------------------------------------------------------------------------------
  // Sets the state (1 is worked out: waiting, recurring or queued by the retry and start times)
  // and moves the job between its queue's lists; reports kEventJobStateChanged when it changed.
  // An arriving job (7) leaves that state only through ActivateJob.
  BOOL SetJobState(DWORD requested);
  // The scheduler's start, one step under the list lock: a queued job becomes `active` (2 or 6);
  // FALSE (BATCH_ERR_JOB_HELD) when it is no longer queued.
  BOOL BeginActiveState(DWORD active);
  // Bits 1, 2 or 3 (else BATCH_ERR_BAD_HOLD); active check. An arriving job keeps its state.
  BOOL HoldJob(DWORD bits);
  BOOL ReleaseJob(DWORD bits);
  // Sets the retry time (memory only) and works the state out again (waiting as queued).
  BOOL SetRetryTime(ULONGLONG time);
  // One more retry; true while the count is at most 300.
  bool CountRetry();
  // The script must be set and its file readable: then queued (or held with holds).
  BOOL ActivateJob();
  // The arrived script: `path` must be readable (else ERROR_FILE_NOT_FOUND), the job arriving
  // (else BATCH_ERR_INVALID_ARGUMENT) and `path` its script exactly (else BATCH_ERR_BAD_SCRIPT);
  // its size is added, Size written and the job activated.
  BOOL AddScriptSize(const char* path);
  // AddScriptSize without the activation: the job stays arriving, so that a submission can commit
  // its registry writes before the scheduler may see the job.
  BOOL RecordScriptSize(const char* path);
  // The recurrence sequence before the call; the stored one rises (99999 wraps to 0).
  DWORD NextRecurrenceSeqno();

  // The launcher's five handles and the owner's logon record, given to the job to release.
  void SetHandles(const HANDLE (&handles)[5]);
  void SetLogonRecord(void* record, void (*free_record)(void*));

 private:
  friend class JobStateStep;
  std::string Text(const std::string& field) const;
  std::vector<std::string> List(const std::vector<std::string>& field) const;
  BOOL SetText(std::string& field, const char* value_name, const char* text, bool check);
  BOOL SetNumber(std::atomic<DWORD>& field, const char* value_name, DWORD value);
  BOOL AppendEntry(std::vector<std::string>& field, const char* value_name, const char* entry);
  BOOL ReplaceList(std::vector<std::string>& field, const char* value_name, const char* bytes);
  BOOL CreateValues();
  BOOL LoadValues();
  // The state step: the new state for `requested` (see SetJobState); moves the lists.
  DWORD ChangeStateLocked(DWORD requested, BatchQueue* queue);
  void ReportStateChange(DWORD old_state, DWORD new_state);

  std::string id_;
  mutable std::mutex field_lock_;  // leaf: guards the strings and lists below
  std::string owner_, job_name_, queue_, script_, working_directory_, standard_error_,
      standard_output_, shell_, log_message_, accounting_, spool_directory_;
  std::vector<std::string> environment_, in_files_, out_files_, mail_names_;
  platform::ProcessGroupMark run_group_{};  // group 0: none
  std::atomic<LONG> priority_{job::kQueueDefaultPriority};
  std::atomic<DWORD> run_priority_{job::kDefaultRunPriority};
  std::atomic<DWORD> restartable_{1};
  std::atomic<ULONGLONG> start_time_{0};
  std::atomic<DWORD> size_{0};
  std::atomic<DWORD> state_{JobArriving};
  std::atomic<DWORD> holds_{0};
  std::atomic<ULONGLONG> kernel_time_{0};
  std::atomic<ULONGLONG> user_time_{0};
  std::atomic<DWORD> origin_{0};
  std::atomic<DWORD> flags_{0};
  std::atomic<DWORD> size_limit_{0};
  std::atomic<DWORD> recurrence_{0};
  std::atomic<ULONGLONG> next_occurrence_{0};
  std::atomic<DWORD> exit_status_{0xFFFFFFFFu};
  std::atomic<DWORD> routing_cursor_{0};
  std::atomic<ULONGLONG> retry_time_{0};
  std::atomic<DWORD> retry_count_{0};
  std::atomic<DWORD> started_{0};
  std::atomic<DWORD> recurrence_seqno_{0};
  HKEY key_ = nullptr;
  HANDLE handles_[5] = {};
  void* logon_ = nullptr;
  void (*free_logon_)(void*) = nullptr;
  CRITICAL_SECTION own_state_lock_{};  // the state lock of a job without a queue
  bool created_new_ = false;
};
