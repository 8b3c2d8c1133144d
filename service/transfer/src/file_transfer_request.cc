// The file transfer request: phase one's checks and the open, phase two's copy (ended abortively
// when it breaks off), and the activation of an arriving job whose script has come. Phase two runs
// outside the server gate and enters it again only to find the job (by its id: it may have been
// deleted meanwhile) and activate it.
#include "transfer/file_transfer_request.h"

#include <string>
#include <vector>

#include "admin/submit_job.h"
#include "exec/logon.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/queue_examination.h"
#include "host/status_text.h"
#include "job/batch_job.h"
#include "job/job_hooks.h"
#include "job/job_table.h"
#include "mapping/user_mapping.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/pipe_peer.h"
#include "qclient/protocol.h"
#include "request/connections.h"
#include "request/limits.h"
#include "request/listener.h"
#include "sched/timer_list.h"

namespace transfer {

namespace {

constexpr DWORD kInteractiveLogon = 2;

const char* StringAt(const MessageBody& body, DWORD index) {
  return index < body.stringCount && body.strings[index] ? body.strings[index] : "";
}

// Overwrites a password with zeros in a way the compiler keeps.
void WipePassword(char* password, size_t size) {
  volatile char* p = password;
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

void Report(DWORD mask, DWORD event_id, std::initializer_list<const char*> strings) {
  StatusText status;
  status.Report(mask, EVENTLOG_INFORMATION_TYPE, event_id, nullptr, 0, strings);
}

// What phase one opened, released when the transfer ends whichever way.
class OpenTransfer : public FileTransfer {
 public:
  OpenTransfer(HANDLE file, DWORD direction, std::string job_id, std::string path,
               exec::LogonRecord* logon)
      : file_(file),
        direction_(direction),
        job_id_(std::move(job_id)),
        path_(std::move(path)),
        logon_(logon) {}

  ~OpenTransfer() override {
    CloseFile();
    if (logon_) {
      exec::StopImpersonation();
      exec::FreeLogonRecord(logon_);
    }
  }

  DWORD Run(HANDLE pipe) override {
    DWORD error = Copy(pipe);
    // A copy that broke off ends the connection abortively, so that the client never takes what
    // it got (or sent) for the whole file, as it would at the end of the stream.
    if (error != 0) platform::AbortPipeConnection(pipe);
    CloseFile();
    // A path file received in part is no file: it goes, removed as the account that wrote it.
    if (error != 0 && direction_ != 0 && job_id_.empty()) DeleteFileA(path_.c_str());
    if (logon_) {
      exec::StopImpersonation();
      exec::FreeLogonRecord(logon_);
      logon_ = nullptr;
    }
    if (job_id_.empty()) return error;
    if (error != 0) {
      // A script cut short is no script: the job stays arriving for another attempt.
      DeleteFileA(path_.c_str());
      return error;
    }
    return Activate();
  }

 private:
  void CloseFile() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

  // Moves the bytes: from the file to the pipe (direction 0) or from the pipe to the file. Only
  // the end of the client's stream ends what it sends; any other failure of a read is an error.
  DWORD Copy(HANDLE pipe) {
    const DWORD idle = CurrentRequestLimits().transfer_idle_timeout_ms;
    std::vector<char> buffer(kTransferPieceSize);
    const bool sending = direction_ == 0;
    HANDLE source = sending ? file_ : pipe;
    HANDLE destination = sending ? pipe : file_;
    for (;;) {
      SetConnectionDeadline(pipe, idle);
      DWORD got = 0;
      if (!ReadFile(source, buffer.data(), kTransferPieceSize, &got, nullptr)) {
        DWORD error = GetLastError();
        if (!sending && error == ERROR_BROKEN_PIPE) return 0;
        return error ? error : ERROR_READ_FAULT;
      }
      if (got == 0) return 0;
      SetConnectionDeadline(pipe, idle);
      DWORD put = 0;
      if (!WriteFile(destination, buffer.data(), got, &put, nullptr) || put != got) {
        DWORD error = GetLastError();
        return error ? error : ERROR_WRITE_FAULT;
      }
    }
  }

  // The script has come: the job, found again, records its size and leaves the arriving state.
  DWORD Activate() {
    if (!EnterServerUse()) return BATCH_ERR_SERVER_STOPPING;
    DWORD result = ActivateInGate();
    LeaveServerUse();
    return result;
  }

  DWORD ActivateInGate() {
    std::shared_ptr<BatchJob> job = FindJob(job_id_.c_str());
    if (!job) {
      DeleteFileA(path_.c_str());
      return BATCH_ERR_NO_SUCH_JOB;
    }
    Report(kDebugJobSteps, kEventScriptArrived, {job_id_.c_str(), path_.c_str()});
    if (!job->AddScriptSize(path_.c_str())) return GetLastError();
    DWORD state = job->state();
    if (state == JobWaiting || state == JobRecurring) {
      BatchServer* server = TheServer();
      sched::ActionRoutine routine = job::JobTimerRoutine();
      if (!server || !routine) return 0;
      ULONG_PTR context = sched::MakeTextContext(job_id_.c_str());
      if (!context) return ERROR_NOT_ENOUGH_MEMORY;
      ULONGLONG start = job->start_time();
      FILETIME due{static_cast<DWORD>(start), static_cast<DWORD>(start >> 32)};
      if (!server->scheduler.timers().AddTimer(due, routine, context, TRUE))
        sched::FreeContext(context);
    } else if (state == JobQueued) {
      RequestQueueExamination(job->queue().c_str());
    }
    return 0;
  }

  HANDLE file_;
  const DWORD direction_;
  const std::string job_id_;  // empty for a path transfer
  const std::string path_;
  exec::LogonRecord* logon_;  // a path transfer's logon, impersonated on this thread
};

// Opens `path` in the direction asked for, as the thread runs now.
HANDLE OpenForTransfer(const std::string& path, DWORD direction) {
  if (direction != 0) {
    Report(kDebugFilesAndMail, kEventFileToReceive, {path.c_str()});
    return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  Report(kDebugFilesAndMail, kEventFileToSend, {path.c_str()});
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A path transfer: who may ask, the owner's logon, the impersonation, the open.
DWORD OpenPath(const std::string& path, DWORD direction, const char* owner, HANDLE pipe,
               std::unique_ptr<FileTransfer>* transfer) {
  std::string routed_by;
  if (!admin::IsClientOwnIdentity(owner, pipe) && !admin::IsRoutingClient(pipe, &routed_by))
    return ERROR_ACCESS_DENIED;
  char domain[mapping::kAccountTextSize], name[mapping::kAccountTextSize];
  char password[mapping::kPasswordSize] = {};
  if (!mapping::MapUser(owner, domain, name, password)) {
    WipePassword(password, sizeof password);
    return BATCH_ERR_BAD_USER;
  }
  exec::LogonRecord* logon = nullptr;
  DWORD error = exec::LogonJobOwner(domain, name, password, kInteractiveLogon, &logon);
  WipePassword(password, sizeof password);
  if (error != 0) return error;
  if (!logon) return ERROR_NOT_ENOUGH_MEMORY;
  // Never as the service: without the owner's identity on this thread nothing is opened.
  if (exec::ImpersonateLogon(logon) < 0) {
    exec::FreeLogonRecord(logon);
    return ERROR_CANNOT_IMPERSONATE;
  }
  HANDLE file = OpenForTransfer(path, direction);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    exec::StopImpersonation();
    exec::FreeLogonRecord(logon);
    return error ? error : ERROR_ACCESS_DENIED;
  }
  *transfer = std::make_unique<OpenTransfer>(file, direction, std::string(), path, logon);
  return 0;
}

// A script transfer: the arriving job, and the client that routed it here.
DWORD OpenScript(const char* job_id, DWORD direction, HANDLE pipe,
                 std::unique_ptr<FileTransfer>* transfer) {
  if (!*job_id || direction == 0) return BATCH_ERR_INVALID_ARGUMENT;
  std::shared_ptr<BatchJob> job = FindJob(job_id);
  if (!job) return GetLastError() ? GetLastError() : BATCH_ERR_NO_SUCH_JOB;
  if (job->state() != JobArriving) return BATCH_ERR_INVALID_ARGUMENT;
  const std::string path = job->script();
  if (path.empty()) return BATCH_ERR_INVALID_ARGUMENT;
  std::string routed_by;
  if (!admin::ReadRoutedBy(job->id(), &routed_by) || !admin::IsSameRoutingClient(pipe, routed_by))
    return ERROR_ACCESS_DENIED;
  HANDLE file = OpenForTransfer(path, direction);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
  *transfer = std::make_unique<OpenTransfer>(file, direction, job->id(), path, nullptr);
  return 0;
}

}  // namespace

DWORD OpenFileTransferRequest(const MessageBody& request, HANDLE pipe,
                              std::unique_ptr<FileTransfer>* transfer) {
  if (request.numberCount < 1 || request.stringCount < 3) return BATCH_ERR_BAD_REQUEST;
  const DWORD direction = request.numbers[0];
  const std::string path = StringAt(request, 1);
  if (!path.empty()) return OpenPath(path, direction, StringAt(request, 2), pipe, transfer);
  return OpenScript(StringAt(request, 0), direction, pipe, transfer);
}

void RegisterFileTransfer() { SetFileTransferOpener(OpenFileTransferRequest); }

}  // namespace transfer
