// The calls the service makes on other servers when it routes a job or stages a file: the routed
// submission with its script, and the two directions of a path transfer (request code 32).
#include <string>
#include <vector>

#include "call_support.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe_peer.h"
#include "qclient/batch_calls.h"
#include "qclient/remote_names.h"
#include "qclient/submit_call.h"
#include "qclient/wire_io.h"

namespace {

using Body = qclient::OwnedBody;

constexpr DWORD kPieceSize = 64 * 1024;
constexpr DWORD kServiceSends = 0;
constexpr DWORD kClientSends = 1;

std::string Text(LPCSTR text) { return text ? text : ""; }

std::vector<std::string> List(LPSTR* entries) {
  std::vector<std::string> list;
  for (LPSTR* p = entries; p && *p; ++p) list.push_back(*p);
  return list;
}

// Closes a handle when it goes.
struct OwnedHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~OwnedHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// A file transfer request: direction, job id, path, owner.
DWORD BuildTransfer(DWORD direction, const std::string& job_id, const std::string& path,
                    const std::string& owner, MessageBody* body) {
  if (!AddNumber(direction, body) || !AddString(job_id.c_str(), body) ||
      !AddString(path.c_str(), body) || !AddString(owner.c_str(), body))
    return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

// Sends the open local `file` on `connection`, whose transfer was accepted, then ends this side's
// writing and waits until the server has closed, so that the server has taken everything. A local
// read that fails ends the connection abortively: the server then keeps nothing of it, where the
// end of the stream would have made what it got the whole file. A server whose copy broke off
// ends the connection so too, which fails the call.
DWORD SendFile(HANDLE file, qclient::BatchConnection& connection) {
  std::vector<char> buffer(kPieceSize);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), kPieceSize, &got, nullptr)) {
      DWORD error = GetLastError();
      platform::AbortPipeConnection(connection.handle());
      return error ? error : ERROR_READ_FAULT;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteAll(connection.handle(), buffer.data(), got, &put) || put != got)
      return GetLastError() ? GetLastError() : ERROR_NO_DATA;
  }
  if (!platform::EndPipeWrites(connection.handle())) return GetLastError();
  char ignored[64];
  DWORD got = 0;
  BOOL ok;
  while ((ok = ReadFile(connection.handle(), ignored, sizeof ignored, &got, nullptr)) && got > 0) {
  }
  return !ok && GetLastError() == ERROR_UNEXP_NET_ERR ? ERROR_UNEXP_NET_ERR : 0;
}

// Opens the local file `local_path` for sending; false with the last error.
bool OpenToSend(const std::string& local_path, OwnedHandle* file) {
  file->handle = CreateFileA(local_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file->handle != INVALID_HANDLE_VALUE;
}

// Sends the open local `file` to `host` as the transfer `request` asks.
DWORD SendTo(const std::string& host, const MessageBody& request, HANDLE file) {
  qclient::BatchConnection connection;
  if (DWORD error = connection.Connect(host.c_str())) return error;
  if (DWORD status = connection.BeginTransfer(0, request)) return status;
  return SendFile(file, connection);
}

}  // namespace

DWORD PipeSubmitJob(LPCSTR destination, RoutedJobRecord job) {
  std::string host, queue;
  if (!destination || !qclient::SplitQueueDestination(destination, &host, &queue))
    return ERROR_INVALID_PARAMETER;
  if (!job.jobId || !*job.jobId || !job.owner || !*job.owner || !job.script || !*job.script)
    return ERROR_INVALID_PARAMETER;
  BatchSubmission s;
  s.origin = job.origin ? job.origin : 1;
  s.priority = job.priority;
  s.runPriority = job.runPriority;
  s.restartable = job.restartable;
  s.hold = job.holds ? 1 : 0;
  s.flags = job.flags;
  s.sizeLimit = job.sizeLimit;
  s.recurrence = job.recurrence;
  s.queue = queue;
  s.jobId = job.jobId;
  s.owner = job.owner;
  s.jobName = Text(job.jobName);
  s.script = job.script;
  s.workingDirectory = Text(job.workingDirectory);
  s.standardOutput = Text(job.standardOut);
  s.standardError = Text(job.standardError);
  s.shell = Text(job.shell);
  s.logMessage = Text(job.logMessage);
  s.accounting = Text(job.accounting);
  s.inFiles = List(job.inFiles);
  s.outFiles = List(job.outFiles);
  s.mailNames = List(job.mailNames);
  s.environment = List(job.environment);
  s.startTime = ULONGLONG{job.startTime.dwHighDateTime} << 32 | job.startTime.dwLowDateTime;
  // A script that cannot be opened fails the call before anything is made there.
  OwnedHandle script;
  if (!OpenToSend(job.script, &script)) return GetLastError();
  std::string id;
  if (DWORD status = BatchSubmitJob(s, host.c_str(), &id)) return status;
  // The job waits there, arriving, for its script. When the script does not all arrive, the
  // half-made job is taken back (the server that routed it may delete it), so that nothing of a
  // failed hand-over stays there and the job can be routed again.
  Body request;
  DWORD result = BuildTransfer(kClientSends, id, "", job.owner, request.get());
  if (result == 0) result = SendTo(host, *request, script.handle);
  if (result != 0) BatchDeleteJob(id.c_str(), host.c_str());
  return result;
}

DWORD PipeRequestFile(LPCSTR source, LPCSTR target, LPCSTR owner) {
  std::string host, path;
  if (!source || !target || !*target || !qclient::SplitRemoteFileName(source, &host, &path))
    return ERROR_INVALID_PARAMETER;
  Body request;
  if (DWORD error = BuildTransfer(kServiceSends, "", path, Text(owner), request.get()))
    return error;
  qclient::BatchConnection connection;
  if (DWORD error = connection.Connect(host.c_str())) return error;
  if (DWORD status = connection.BeginTransfer(0, *request)) return status;
  OwnedHandle file;
  file.handle =
      CreateFileA(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<char> buffer(kPieceSize);
  DWORD result = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(connection.handle(), buffer.data(), kPieceSize, &got, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) result = GetLastError();
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(file.handle, buffer.data(), got, &put, nullptr) || put != got) {
      result = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
      break;
    }
  }
  CloseHandle(file.handle);
  file.handle = INVALID_HANDLE_VALUE;
  if (result != 0) DeleteFileA(target);
  return result;
}

DWORD PipeReturnFile(LPCSTR destination, LPCSTR local_file, LPCSTR owner) {
  std::string host, path;
  if (!destination || !local_file || !qclient::SplitRemoteFileName(destination, &host, &path))
    return ERROR_INVALID_PARAMETER;
  OwnedHandle file;
  if (!OpenToSend(local_file, &file)) return GetLastError();
  Body request;
  if (DWORD error = BuildTransfer(kClientSends, "", path, Text(owner), request.get())) return error;
  return SendTo(host, *request, file.handle);
}
