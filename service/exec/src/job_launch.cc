// RunJob up to the end of the job's process: the owner mapped and logged on, the shell and command
// line, the input files fetched and the standard files opened as the owner, the environment, the
// process made suspended (to end with the service), given the owner's token and published in the
// run record before it first runs, and the wait. A failure before the process runs ends the launch
// on one path (event, state by the error, exit status, mail).
#include "exec/job_launch.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "exec/desktop_access.h"
#include "exec/job_environment.h"
#include "exec/staging.h"
#include "exec/transient_error.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/status_text.h"
#include "job_run.h"
#include "mapping/credential_cipher.h"
#include "mapping/user_mapping.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/winsta.h"
#include "qclient/protocol.h"
#include "queue/affinity.h"
#include "queue/batch_queue.h"
#include "queue/queue_set.h"
#include "ucstring/user_text.h"

namespace exec {
namespace {

std::atomic<void (*)(BatchJob*)> g_before_fetch{nullptr};

// Mail texts of a failed launch (qardenres).
constexpr UINT kTextNotMapped = 0x30;
constexpr UINT kTextLogonFailed = 0x1C;
constexpr UINT kTextNotFetched = 0x31;
constexpr UINT kTextBadDirectory = 0x32;
constexpr UINT kTextNotFound = 0x33;
constexpr UINT kTextBadProgram = 0x0A;
constexpr UINT kTextNotCreated = 0x0B;

constexpr DWORD kInPlaceOutput = 0x4;
constexpr DWORD kInPlaceError = 0x8;
constexpr DWORD kStartupFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;  // 0x101
// The longest command line a process takes; a longer one fails rather than being cut.
constexpr size_t kMaxCommandLine = 32767;

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The extension after the last '.', with the dot ("" without one).
std::string ExtensionOf(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.find_last_of("\\/");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// The program part of a shell command: what follows its last backslash.
std::string ShellBaseName(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes a handle that is valid.
void CloseValid(HANDLE* handle) {
  if (*handle && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
  *handle = INVALID_HANDLE_VALUE;
}

// Opens a standard output or error file for writing, inheritable, created anew or truncated.
HANDLE OpenOutputFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The file of a standard stream: in place (as the owner) when `bit` is set in the run's flags and
// `name` is local, else the spool file `spool_name` (as the service). The bit is cleared in the
// run's flags when the name is not local.
HANDLE OpenStream(RunContext& c, const std::string& name, DWORD bit, const char* spool_name) {
  std::string local;
  if (!LocalPathOf(name, &local)) c.flags &= ~bit;
  if (c.flags & bit) {
    // A name the submitter gave is opened as the owner, never as the service: a file the owner
    // may not write stays as it is.
    if (!ImpersonateOwner(c)) return INVALID_HANDLE_VALUE;
    HANDLE file = OpenOutputFile(local);
    StopImpersonatingOwner(c);
    return file;
  }
  HANDLE file = OpenOutputFile(c.job->spool_directory() + spool_name);
  // The returns read the spool file as the owner: the owner's own output is the owner's file.
  if (file != INVALID_HANDLE_VALUE && c.run->logon) {
    std::string owner = UserSidOf(*c.run->logon);
    if (!owner.empty())
      SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner.data(), nullptr,
                      nullptr, nullptr);
  }
  return file;
}

}  // namespace

std::string ComputerNameText() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) return name;
  std::string bigger(size + 1, '\0');
  if (size && GetComputerNameA(bigger.data(), &size)) return bigger.c_str();
  return {};
}

bool ImpersonateOwner(const RunContext& c) {
  if (c.runs_as_service) return true;
  if (!c.run->logon) return false;
  return ImpersonateLogon(c.run->logon) >= 0;
}

void StopImpersonatingOwner(const RunContext& c) {
  if (!c.runs_as_service) StopImpersonation();
}

namespace {

// The common end of a failed launch: the event (with the error's text), the state by the error,
// the exit status, mail of kind 3 with `mail_text` (already formatted) and the error's text.
DWORD FailLaunch(RunContext& c, DWORD error, DWORD event,
                 std::initializer_list<const char*> inserts, const GUserText* mail_text,
                 DWORD mask = kDebugJobFailures) {
  StatusText status;
  status.SetError(error);
  status.Report(mask, EVENTLOG_INFORMATION_TYPE, event, nullptr, 0, inserts);
  if (!c.logon_sid.empty()) RevokeDesktopAccess(c.logon_sid);
  c.logon_sid.clear();
  {
    std::lock_guard<std::mutex> guard(c.run->lock);
    c.run->phase = RunPhase::kEnded;
    c.run->process = nullptr;
    c.run->process_id = 0;
  }
  c.job->SetExitStatus(error);
  c.job->SetJobState(IsTransientError(error) ? JobQueued : JobExiting);
  GUserText copy;
  if (mail_text) copy = *mail_text;
  const std::string text = static_cast<const char*>(copy);
  status.MailText(*c.job, 3, text.c_str());
  return error;
}

GUserText Format1(UINT id, const char* a) {
  GUserText text;
  text.FormatString(ResourceModule(), id, a);
  return text;
}

GUserText Format2(UINT id, const char* a, const char* b) {
  GUserText text;
  text.FormatString(ResourceModule(), id, a, b);
  return text;
}

GUserText Load(UINT id) {
  GUserText text;
  text.LoadStringResource(ResourceModule(), id);
  return text;
}

}  // namespace

DWORD RunJob(BatchJob* job) {
  RunContext c;
  c.job = job;
  c.run = RunOf(job);
  c.id = job->id();
  c.owner = job->owner();
  c.flags = job->flags();
  c.computer = ComputerNameText();
  StatusText status;

  // 1. Mail at the start (sent only when the job asks for it).
  status.MailText(*job, 1, nullptr);

  // 2-3. The shell and the script mode.
  const std::string script = job->script();
  std::shared_ptr<BatchQueue> queue = FindQueue(job->queue().c_str());
  std::string shell = job->shell(), command;
  bool have_command = false;
  if (queue) {
    std::string name = shell;
    if (name.empty()) queue->default_shell(&name);
    if (!name.empty()) have_command = queue->LookupShellCommand(name.c_str(), &command);
  }
  if (!have_command && !shell.empty()) command = shell, have_command = true;
  const bool no_shell = !have_command && EqualsIgnoringCase(ExtensionOf(script), ".exe");
  if (!have_command && !no_shell) command = "cmd.exe";
  const std::string shell_base = ShellBaseName(command);
  const std::string script_extension = ExtensionOf(script);
  const bool command_line_mode =
      !no_shell &&
      (EqualsIgnoringCase(shell_base, "cmd") || EqualsIgnoringCase(shell_base, "cmd.exe")) &&
      (EqualsIgnoringCase(script_extension, ".cmd") ||
       EqualsIgnoringCase(script_extension, ".bat"));
  const bool stdin_mode = !no_shell && !command_line_mode;

  // 4. The command line, as long as it needs to be.
  // A script path with a blank is quoted, so that the command line's splitting keeps it whole.
  const std::string script_word =
      script.find_first_of(" \t") == std::string::npos ? script : "\"" + script + "\"";
  std::string command_line = no_shell            ? script_word
                             : command_line_mode ? command + " /c " + script_word
                                                 : command + " ";
  if (command_line.size() > kMaxCommandLine) {
    GUserText text = Load(kTextNotCreated);
    return FailLaunch(c, ERROR_FILENAME_EXCED_RANGE, kEventProcessNotCreated, {c.id.c_str()},
                      &text);
  }

  // 5. Creation flags.
  const DWORD creation_flags = job->run_priority() | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;

  // 6. The local account of the owner, with its SID.
  char domain[mapping::kAccountTextSize] = {}, user[mapping::kAccountTextSize] = {};
  char password[mapping::kPasswordSize] = {};
  BYTE account_sid[mapping::kMaxSidSize] = {};
  DWORD account_sid_size = sizeof account_sid;
  if (!mapping::MapUserWithSid(c.owner.c_str(), domain, user, password, account_sid,
                               &account_sid_size)) {
    std::string host = c.owner, name;
    if (size_t slash = c.owner.find('\\'); slash != std::string::npos)
      host = c.owner.substr(0, slash), name = c.owner.substr(slash + 1);
    GUserText text = Format2(kTextNotMapped, host.c_str(), name.c_str());
    return FailLaunch(c, BATCH_ERR_BAD_USER, kEventOwnerNotMapped, {c.id.c_str(), c.owner.c_str()},
                      &text);
  }
  c.domain = domain;
  c.user = user;
  const std::string account(reinterpret_cast<const char*>(account_sid), account_sid_size);
  c.runs_as_service = mapping::IsServiceAccount(account_sid);

  // 7. The account text.
  DWORD account_size = 0;
  mapping::BuildQualifiedName(domain, user, nullptr, &account_size);
  std::string account_text(account_size, '\0');
  if (mapping::BuildQualifiedName(domain, user, account_text.data(), &account_size)) {
    account_text.resize(account_size - 1);
    ReportEventText(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventOwnerMapped, nullptr, 0,
                    {c.owner.c_str(), account_text.c_str(), c.id.c_str()}, nullptr);
  } else {
    account_text.clear();
  }

  // 8. The logon: none for the service's own account; a kept logon only while the mapping still
  // names the account it was made for.
  if (c.run->logon && (c.runs_as_service || c.run->logon_account != account)) {
    FreeLogonRecord(c.run->logon);
    c.run->logon = nullptr;
    c.run->logon_account.clear();
  }
  if (!c.runs_as_service && !c.run->logon) {
    LogonRecord* record = nullptr;
    DWORD error = LogonJobOwner(domain, user, password, 2, &record);
    mapping::ClearSecret(password, sizeof password);
    if (error != ERROR_SUCCESS) {
      GUserText text = Format1(kTextLogonFailed, user);
      return FailLaunch(c, error, kEventLogonFailed, {c.id.c_str(), user}, &text);
    }
    c.run->logon = record;
    c.run->logon_account = account;
  }
  mapping::ClearSecret(password, sizeof password);

  // 9. The home directory, in a buffer as large as the record's needs.
  MSV1_0_INTERACTIVE_PROFILE profile{};
  if (c.run->logon) profile = ProfileOf(*c.run->logon);
  const MSV1_0_INTERACTIVE_PROFILE* profile_pointer = c.run->logon ? &profile : nullptr;
  {
    size_t size = kHomeDirectorySize;
    if (c.run->logon) size += c.run->logon->home_directory.length * 2u;
    std::vector<char> home(size, '\0');
    if (GetHomeDirectory(profile_pointer, home.data(), home.size())) {
      c.home_directory = home.data();
    } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      GUserText text = Load(kTextNotCreated);
      return FailLaunch(c, ERROR_FILENAME_EXCED_RANGE, kEventProcessNotCreated, {c.id.c_str()},
                        &text);
    }
  }

  // 10. The window station and desktop admit the owner's logon SID for this run.
  if (c.run->logon) {
    GetThreadDesktop(GetCurrentThreadId());
    std::string logon_sid = LogonSidOf(*c.run->logon);
    DWORD error = logon_sid.empty() ? ERROR_NO_SUCH_LOGON_SESSION : GrantDesktopAccess(logon_sid);
    if (error != ERROR_SUCCESS) {
      GUserText text = Load(kTextNotCreated);
      return FailLaunch(c, error, kEventProcessNotCreated, {c.id.c_str()}, &text);
    }
    c.logon_sid = logon_sid;
  }

  // 11-13. The input files, fetched as the owner until TerminateJob comes.
  const std::vector<std::string> in_files = job->in_files();
  if (auto hook = g_before_fetch.load(); hook && !in_files.empty()) hook(job);
  if (!in_files.empty()) {
    bool as_owner = ImpersonateOwner(c);
    DWORD impersonation_error = as_owner ? 0 : ERROR_ACCESS_DENIED;
    for (size_t i = 0; i < in_files.size(); ++i) {
      {
        std::lock_guard<std::mutex> guard(c.run->lock);
        if (c.run->aborted) break;
      }
      std::string local, source;
      SplitInFileEntry(in_files[i], &local, &source);
      std::string target = ResolveAgainstDirectory(local, c.home_directory);
      DWORD error = as_owner ? FetchInputFile(source, target, c.owner) : impersonation_error;
      if (error != 0) {
        if (as_owner) StopImpersonatingOwner(c);
        // What was fetched so far goes again, removed as the owner.
        if (as_owner && ImpersonateOwner(c)) {
          RemoveInputFiles(in_files, c.home_directory, static_cast<int>(i));
          StopImpersonatingOwner(c);
        }
        GUserText text = Format2(kTextNotFetched, source.c_str(), target.c_str());
        return FailLaunch(c, error, kEventInputFileNotFetched, {source.c_str(), target.c_str()},
                          &text, kDebugJobSteps);
      }
    }
    if (as_owner) StopImpersonatingOwner(c);
  }

  // 14. The standard handles.
  HANDLE output = OpenStream(c, job->standard_output(), kInPlaceOutput, "stdout");
  HANDLE error_stream = INVALID_HANDLE_VALUE;
  const std::string standard_error = job->standard_error();
  if (standard_error.empty()) {
    if (output != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), output, GetCurrentProcess(), &error_stream, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
      error_stream = INVALID_HANDLE_VALUE;
  } else {
    error_stream = OpenStream(c, standard_error, kInPlaceError, "stderr");
  }
  HANDLE input = INVALID_HANDLE_VALUE;
  if (stdin_mode) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    input = CreateFileA(script.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
      StatusText script_status;
      script_status.SetError(GetLastError());
      script_status.Report(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventScriptNotOpened,
                           nullptr, 0, {script.c_str(), c.id.c_str()});
    }
  }

  // 15. Startup information.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = kStartupFlags;
  startup.wShowWindow = SW_SHOWMINNOACTIVE;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error_stream;

  // 16. The environment block; an empty one fails rather than give the job the service's.
  EnvironmentBlock environment;
  if (!BuildJobEnvironment(*job, domain, user, profile_pointer, &environment) ||
      environment.empty()) {
    CloseValid(&output);
    CloseValid(&error_stream);
    CloseValid(&input);
    GUserText text = Load(kTextNotCreated);
    return FailLaunch(c, ERROR_NOT_ENOUGH_MEMORY, kEventProcessNotCreated, {c.id.c_str()}, &text);
  }

  // 17-19. The process, made as the owner (its program is checked with the owner's rights).
  bool aborted_before;
  {
    std::lock_guard<std::mutex> guard(c.run->lock);
    aborted_before = c.run->aborted;
  }
  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  DWORD create_error = 0;
  if (!aborted_before) {
    ReportEventText(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventProcessCreating, nullptr, 0,
                    {command_line.c_str(), c.id.c_str(), c.home_directory.c_str()}, nullptr);
    bool as_owner = c.run->logon && ImpersonateOwner(c);
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    // The job's process ends with the service, however the service ends: a restarted service
    // never meets a run of the job that is still going on when it starts the job again.
    const BOOL ended_with_service = platform::SetChildrenEndWithProcess(TRUE);
    created = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, creation_flags,
                             const_cast<char*>(environment.data()),
                             c.home_directory.empty() ? nullptr : c.home_directory.c_str(),
                             &startup, &pi);
    create_error = created ? 0 : GetLastError();
    platform::SetChildrenEndWithProcess(ended_with_service);
    if (as_owner) StopImpersonatingOwner(c);
  }
  CloseValid(&output);
  CloseValid(&error_stream);
  CloseValid(&input);

  // 20. A process that could not be made.
  if (!aborted_before && !created) {
    if (ImpersonateOwner(c)) {
      RemoveInputFiles(in_files, c.home_directory);
      StopImpersonatingOwner(c);
    }
    GUserText text;
    switch (create_error) {
      case ERROR_DIRECTORY:
        text = Format1(kTextBadDirectory, c.home_directory.c_str());
        break;
      case ERROR_FILE_NOT_FOUND:
        text = Load(kTextNotFound);
        break;
      case ERROR_BAD_EXE_FORMAT:
        text = Load(kTextBadProgram);
        break;
      default:
        text = Load(kTextNotCreated);
        break;
    }
    return FailLaunch(c, create_error, kEventProcessNotCreated, {c.id.c_str()}, &text);
  }

  HANDLE process = nullptr;
  bool terminated = aborted_before;
  if (created) {
    // 21. Affinity, the owner's token, then the process is published and let go. A process whose
    // token cannot be assigned never runs: it would run the owner's script as the service.
    DWORD affinity = queue ? queue->affinity() : 0;
    if (!queue::ApplyJobAffinity(affinity, pi.hProcess, pi.hThread)) {
      StatusText affinity_status;
      affinity_status.SetError(GetLastError());
      affinity_status.Report(kDebugJobSteps, EVENTLOG_INFORMATION_TYPE, kEventAffinityNotApplied,
                             nullptr, 0, {c.id.c_str()});
    }
    if (c.run->logon) {
      DWORD token_error = AssignPrimaryToken(pi.hProcess, pi.hThread, *c.run->logon);
      if (token_error != ERROR_SUCCESS) {
        TerminateProcess(pi.hProcess, token_error);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        if (ImpersonateOwner(c)) {
          RemoveInputFiles(in_files, c.home_directory);
          StopImpersonatingOwner(c);
        }
        GUserText text = Load(kTextNotCreated);
        return FailLaunch(c, token_error, kEventProcessNotCreated, {c.id.c_str()}, &text);
      }
    }
    bool release;
    {
      std::lock_guard<std::mutex> guard(c.run->lock);
      release = !c.run->aborted;
      if (release) {
        c.run->process = pi.hProcess;
        c.run->process_id = pi.dwProcessId;
        c.run->phase = RunPhase::kRunning;
      }
    }
    if (release) {
      // 23 comes first: once the script may run, the registry says the job has started, so that a
      // service killed at any moment from here never starts a job that is not restartable again
      // (a process still suspended then ends with the service without having run).
      // The run's group is marked with it: a start-up after a kill of the service ends what the
      // script left running in its group (its own process ends with the service).
      platform::ProcessGroupMark group{};
      job->RecordRunStart(platform::GetProcessGroupMark(pi.hProcess, &group) ? &group : nullptr);
      ResumeThread(pi.hThread);
    } else {
      TerminateProcess(pi.hProcess, kJobTerminatedExitCode);
      terminated = true;
    }
    CloseHandle(pi.hThread);
    process = pi.hProcess;

    // 22 (23 is above).
    if (release && !account_text.empty())
      ReportEventText(kDebugJobs, EVENTLOG_INFORMATION_TYPE, kEventProcessStarted, nullptr, 0,
                      {c.id.c_str(), account_text.c_str()}, nullptr);
  }

  // 24. The wait, without a limit of the service's own.
  DWORD exit_code = kJobTerminatedExitCode;
  if (process) {
    WaitForSingleObject(process, INFINITE);
    if (!GetExitCodeProcess(process, &exit_code)) exit_code = kJobTerminatedExitCode;
    job->ForgetRunGroup();
  }
  {
    std::lock_guard<std::mutex> guard(c.run->lock);
    c.run->phase = RunPhase::kEnded;
    c.run->process = nullptr;
    c.run->process_id = 0;
    // Only TerminateJob's own mark, or a console event while the server stops, ends a run as
    // terminated; a script that exits with the terminated code or takes SIGTERM ended by itself.
    BatchServer* server = TheServer();
    terminated =
        terminated || c.run->aborted ||
        (exit_code == STATUS_CONTROL_C_EXIT && server && server->state() == ServerStopping);
  }
  if (terminated) exit_code = kJobTerminatedExitCode;
  return CompleteRun(c, process, exit_code, terminated);
}

namespace test_only {

void SetBeforeFetchHook(void (*hook)(BatchJob* job)) { g_before_fetch.store(hook); }

bool RunAborted(BatchJob* job) {
  JobRun* run = RunOf(job);
  std::lock_guard<std::mutex> guard(run->lock);
  return run->aborted;
}

}  // namespace test_only

}  // namespace exec
