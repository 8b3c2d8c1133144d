// The pipe listener, the hand-over of connected instances and the connection threads.
#include "request/listener.h"

#include <atomic>
#include <cstdio>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/pipe_descriptor.h"
#include "host/status_text.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "qclient/protocol.h"
#include "request/body_record.h"
#include "request/codec.h"
#include "request/connections.h"
#include "request/dispatch.h"
#include "request/file_transfer.h"
#include "request/limits.h"
#include "ucstring/user_text.h"

namespace {

constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kPipeDefaultTimeOut = 10'000'000;  // ms: the wait clients get for a free instance
constexpr UINT kListenerFailureString = 44;

// Connection threads inside a request, and whether new ones may still enter. The last one to leave
// after shutdown has refused entry sets `drained`; nothing else signals, so the common path takes
// only the lock.
// `threads` counts the connection threads alive, inside a request or not; `threads_ended` is set
// while there are none, so that shutdown can wait for the last one to let its instance go.
struct ServerUse {
  CRITICAL_SECTION lock;
  DWORD active = 0;
  bool refused = false;
  HANDLE drained = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD threads = 0;
  HANDLE threads_ended = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ServerUse() { InitializeCriticalSection(&lock); }
};

ServerUse& Use() {
  static ServerUse* use = new ServerUse;
  return *use;
}

std::atomic<bool> g_listener_ending{false};

// How long shutdown waits for connection threads once their connections are cut: each is then only
// closing its instance, so this bound is met at once unless the machine stalls.
constexpr DWORD kConnectionThreadsEndWait = 5000;  // ms
// How long shutdown leaves connections that are taking their status and reply.
constexpr DWORD kReplyGrace = 2000;  // ms

void ConnectionThreadStarting() {
  ServerUse& use = Use();
  EnterCriticalSection(&use.lock);
  if (use.threads++ == 0) ResetEvent(use.threads_ended);
  LeaveCriticalSection(&use.lock);
}

void ConnectionThreadEnded() {
  ServerUse& use = Use();
  EnterCriticalSection(&use.lock);
  if (--use.threads == 0) SetEvent(use.threads_ended);
  LeaveCriticalSection(&use.lock);
}

void ReportBody(DWORD mask, DWORD event_id, const MessageBody& body) {
  BodyRecord record = MakeBodyRecord(body);
  ReportEventText(mask, EVENTLOG_INFORMATION_TYPE, event_id, record.bytes, sizeof record.bytes, {},
                  nullptr);
}

}  // namespace

HANDLE CreateBatchPipeInstance() {
  // A descriptor with a NULL DACL: every account may open the pipe; rights are checked per request.
  PSECURITY_DESCRIPTOR descriptor = BuildPipeDescriptor();
  if (!descriptor) return INVALID_HANDLE_VALUE;
  HANDLE pipe = CreateBatchPipeInstanceWith(descriptor);
  DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return pipe;
}

HANDLE CreateBatchPipeInstanceWith(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  return CreateNamedPipeA(qclient::kBatchPipeName, PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES,
                          kPipeBufferSize, kPipeBufferSize, kPipeDefaultTimeOut, &attributes);
}

DWORD WINAPI ListenForClients(LPVOID parameter) {
  auto* server = static_cast<BatchServer*>(parameter);
  while (!g_listener_ending.load()) {
    // The main loop replaces the instance only while this thread waits for instanceReadyEvent, so
    // reading it here needs no lock.
    HANDLE current = server->pipe_instance;
    if (ConnectNamedPipe(current, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      SetEvent(server->client_connected_event);
      // Waiting for the hand-over itself (rather than looking at the instance from time to time)
      // lets an idle service sleep.
      WaitForSingleObject(server->instance_ready_event, INFINITE);
      ResetEvent(server->instance_ready_event);
      continue;
    }
    if (g_listener_ending.load()) break;
    GUserText text;
    text.LoadStringResource(ResourceModule(), kListenerFailureString);
    std::fprintf(stderr, "%s %d\n", static_cast<const char*>(text),
                 static_cast<int>(GetLastError()));
    // The instance is free again: go on accepting on it rather than waiting for a hand-over that
    // will never come. A short pause keeps a persistent failure from filling the log.
    DisconnectNamedPipe(current);
    Sleep(100);
  }
  return 0;
}

DWORD OpenNextPipeInstance(ULONG_PTR) {
  BatchServer* server = TheServer();
  if (!server) return 0;
  HANDLE connected = server->pipe_instance;
  HANDLE next = CreateBatchPipeInstance();
  if (next == INVALID_HANDLE_VALUE) return 0;
  server->pipe_instance = next;
  ResetEvent(server->client_connected_event);
  SetEvent(server->instance_ready_event);
  // Nothing has been written to the new connection yet, so a 4-byte status goes out at once.
  DWORD refusal = AdmitConnection(connected);
  if (refusal) {
    WriteStatus(connected, refusal);
    ClosePipeInstance(connected);
    return 1;
  }
  ConnectionThreadStarting();
  HANDLE thread = CreateThread(nullptr, 0, ServeConnection, connected, 0, nullptr);
  if (!thread) {
    DWORD error = GetLastError();
    ConnectionThreadEnded();
    ReleaseConnection(connected);
    WriteStatus(connected, error ? error : ERROR_NOT_ENOUGH_MEMORY);
    ClosePipeInstance(connected);
    return 0;
  }
  CloseHandle(thread);
  return 1;
}

namespace {

// Lets the connection go from the table, then closes it: its account's count goes down before the
// client can see the end of the pipe.
void EndConnection(HANDLE pipe) {
  ReleaseConnection(pipe);
  ClosePipeInstance(pipe);
}

DWORD ServeOneConnection(HANDLE pipe) {
  MessageBody request;
  InitBody(&request);
  DWORD code = 0;
  WORD version = 0;
  if (!ReadRequest(pipe, &request, &code, &version)) {
    EndConnection(pipe);
    return 0;
  }
  const DWORD exchange_time = CurrentRequestLimits().request_timeout_ms;
  // The server is used only inside the gate, and nothing inside it waits for the client: the
  // handler runs without a deadline, and the status and the reply are written after the gate is
  // left, each under the request time-out. Shutdown can therefore always pass the gate.
  SetConnectionDeadline(pipe, INFINITE);
  if (!EnterServerUse()) {
    // Shutdown has begun: the server may already be gone.
    BeginReply(pipe, exchange_time);
    WriteStatus(pipe, BATCH_ERR_SERVER_STOPPING);
    EndConnection(pipe);
    FreeBody(&request);
    return 1;
  }
  ReportEventText(kDebugRequests, EVENTLOG_INFORMATION_TYPE, kEventRequestRead, &code, sizeof code,
                  {}, nullptr);
  ReportBody(kDebugRequestBodies, kEventRequestBodyRead, request);
  MessageBody reply;
  InitBody(&reply);
  // A file transfer's first phase gives the status; what it opened stays with the connection.
  std::unique_ptr<FileTransfer> transfer;
  DWORD status = code == REQUEST_FILE_TRANSFER
                     ? OpenFileTransfer(request, pipe, &transfer)
                     : DispatchRequest(code, request, &reply, pipe, version);
  LeaveServerUse();

  BeginReply(pipe, exchange_time);
  WriteStatus(pipe, status);
  DWORD result = status;
  if (status == 0 && transfer) {
    // Its own idle limit, renewed for every piece it moves; a stop cuts it with the others.
    BeginTransferStream(pipe);
    result = transfer->Run(pipe);
    transfer.reset();
  } else if (status == 0 && code != REQUEST_FILE_TRANSFER) {
    WriteReply(pipe, code, reply, version);
  }
  // The closing events need the server again; once shutdown has begun they are left out.
  if (EnterServerUse()) {
    StatusText status_text;
    if (status == 0 && code == REQUEST_FILE_TRANSFER) {
      if (result != 0) status_text.SetError(result);
    } else if (status == 0) {
      ReportEventText(kDebugRequests, EVENTLOG_INFORMATION_TYPE, kEventReplyWritten, &code,
                      sizeof code, {}, nullptr);
      ReportBody(kDebugRequestBodies, kEventReplyBodyWritten, reply);
    } else {
      status_text.SetError(status);
    }
    char decimal[16];
    std::snprintf(decimal, sizeof decimal, "%d", static_cast<int>(result));
    status_text.Report(kDebugRequestBodies, EVENTLOG_INFORMATION_TYPE, kEventRequestFinished,
                       nullptr, 0, {decimal});
    LeaveServerUse();
  }
  EndConnection(pipe);
  FreeBody(&request);
  if (code != REQUEST_ECHO) FreeBody(&reply);
  return 1;
}

}  // namespace

DWORD WINAPI ServeConnection(LPVOID parameter) {
  DWORD result = ServeOneConnection(static_cast<HANDLE>(parameter));
  ConnectionThreadEnded();
  return result;
}

void ClosePipeInstance(HANDLE pipe) {
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

void EndListener(BatchServer& server) {
  g_listener_ending.store(true);
  if (server.pipe_instance && server.pipe_instance != INVALID_HANDLE_VALUE) {
    // Closing the listening instance wakes the listener's ConnectNamedPipe.
    CloseHandle(server.pipe_instance);
    server.pipe_instance = nullptr;
  }
  if (server.instance_ready_event) SetEvent(server.instance_ready_event);
  if (server.listener_thread) {
    WaitForSingleObject(server.listener_thread, INFINITE);
    CloseHandle(server.listener_thread);
    server.listener_thread = nullptr;
  }
  // A client the listener had just taken was never handed on: it is closed with its instance.
  ServerUse& use = Use();
  EnterCriticalSection(&use.lock);
  use.refused = true;
  bool busy = use.active > 0;
  LeaveCriticalSection(&use.lock);
  // Every connection waiting for its request is cut: a thread blocked reading one returns at
  // once and never enters the gate again.
  CloseWaitingConnections();
  // What is left inside the gate is handler work that waits for no client.
  if (busy) WaitForSingleObject(use.drained, INFINITE);
  // Answers under way (a shutdown request's own among them) get a short grace; then every
  // connection still open is cut, whatever its client does, so no client can hold the stop.
  if (WaitForSingleObject(use.threads_ended, kReplyGrace) != WAIT_OBJECT_0) CloseAllConnections();
  // The connection threads let their instances go, so the pipe name is free once shutdown ends.
  WaitForSingleObject(use.threads_ended, kConnectionThreadsEndWait);
}

bool EnterServerUse() {
  ServerUse& use = Use();
  EnterCriticalSection(&use.lock);
  bool allowed = !use.refused;
  if (allowed) ++use.active;
  LeaveCriticalSection(&use.lock);
  return allowed;
}

void LeaveServerUse() {
  ServerUse& use = Use();
  EnterCriticalSection(&use.lock);
  if (--use.active == 0 && use.refused) SetEvent(use.drained);
  LeaveCriticalSection(&use.lock);
}

void AllowServerUse() {
  BatchServer* server = TheServer();
  if (server && server->server_key) LoadRequestLimits(server->server_key);
  OpenConnections();
  ServerUse& use = Use();
  EnterCriticalSection(&use.lock);
  use.refused = false;
  ResetEvent(use.drained);
  LeaveCriticalSection(&use.lock);
  g_listener_ending.store(false);
}
