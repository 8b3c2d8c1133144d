// StartServer and ShutdownServer: the server's start-up sequence and its shutdown, step by step.
// Subsystems that join the sequence later have their place marked at the step where they belong.
#include "host/startup.h"

#include <cstdio>
#include <memory>
#include <string>

#include "admin/admin_handlers.h"
#include "admin/submit_job.h"
#include "control/control_handlers.h"
#include "exec/job_launch.h"
#include "exec/logon_record.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/pipe_descriptor.h"
#include "host/queue_examination.h"
#include "host/status_text.h"
#include "job/job_hooks.h"
#include "job/job_table.h"
#include "job/spool.h"
#include "mail/mail_queue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/heap.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/token.h"
#include "qclient/protocol.h"
#include "queue/affinity.h"
#include "queue/queue_set.h"
#include "request/listener.h"
#include "scheduling/queue_scheduling.h"
#include "security/access_control.h"
#include "transfer/file_transfer_request.h"

namespace {

// Reads a 4-byte value, or writes `*value` when the value does not exist.
void ReadOrWriteDword(HKEY key, const char* name, DWORD* value) {
  DWORD stored = 0, size = sizeof stored, type = 0;
  LONG result =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size);
  if (result == ERROR_SUCCESS)
    *value = stored;
  else if (result == ERROR_FILE_NOT_FOUND)
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof *value);
}

// Reads a string value (size first), or writes `*value` when it does not exist.
void ReadOrWriteString(HKEY key, const char* name, std::string* value) {
  DWORD size = 0, type = 0;
  LONG result = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (result == ERROR_FILE_NOT_FOUND) {
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>(value->size() + 1));
    return;
  }
  if (result != ERROR_SUCCESS) return;
  std::string buffer(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    return;
  buffer.resize(size);
  // The stored string ends with its NUL; keep the text before it.
  size_t nul = buffer.find('\0');
  if (nul != std::string::npos) buffer.resize(nul);
  *value = buffer;
}

bool Fail(StatusText& status, WORD type, DWORD event_id) {
  status.Report(0, type, event_id, nullptr, 0, {});
  return false;
}

// Enables SeRestorePrivilege in the service's own token; false with the last error on failure.
bool EnableRestorePrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = LookupPrivilegeValueA(nullptr, "SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
            GetLastError() == ERROR_SUCCESS;
  DWORD error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
  return ok;
}

// Creates or opens one of the service's keys under kBatchServiceKey with all access.
bool OpenServiceKey(const char* name, HKEY* key) {
  std::string path = std::string(kBatchServiceKey) + "\\" + name;
  DWORD disposition = 0;
  LONG result =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, const_cast<char*>(""),
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key, &disposition);
  if (result == ERROR_SUCCESS) return true;
  *key = nullptr;
  SetLastError(static_cast<DWORD>(result));
  return false;
}

DWORD RearmPendingTimerOfServer(ULONG_PTR context) {
  return sched::Scheduler::RearmPendingTimer(context);
}

}  // namespace

bool StartServer() {
  BatchServer* server = TheServer();
  StatusText status;
  // 1-2. Only a stopped server starts; the event source opens first so every failure is seen.
  if (server->state() != ServerStopped) {
    status.Report(kDebugStartStop | kDebugHousekeeping, EVENTLOG_WARNING_TYPE,
                  kEventServerNotStopped, nullptr, 0, {});
    return false;
  }
  server->set_state(ServerStarting);
  OpenEventSource();

  // 3. A second server on this computer would share the pipe: refuse to start beside it.
  if (WaitNamedPipeA(qclient::kBatchPipeName, 500))
    return Fail(status, EVENTLOG_WARNING_TYPE, kEventAnotherServerRunning);

  // 4. Older systems needed a desktop window touched once here; the platform reports 3.51 or later.

  // 5. The connection to the LSA, as a logon process of the platform's standard package.
  exec::LsaConnection* lsa = nullptr;
  if (DWORD error = exec::ConnectLsa(exec::kLogonProcessName, exec::kTokenSourceName,
                                     exec::kPackageStandard, &lsa)) {
    status.SetError(error);
    return Fail(status, EVENTLOG_ERROR_TYPE, kEventNoLsaConnection);
  }
  server->lsa_connection = reinterpret_cast<ULONG_PTR>(lsa);
  exec::SetServiceLsaConnection(lsa);
  // The abort requests and the shutdown reach running jobs; the window station keeps no entry of
  // a logon session that has gone.
  exec::RegisterJobLaunch();

  // 6. Restoring files of other owners needs SeRestorePrivilege; without it start-up goes on.
  if (!EnableRestorePrivilege()) {
    status.SetError(GetLastError());
    status.Report(0, EVENTLOG_WARNING_TYPE, kEventRestorePrivilegeNotEnabled, nullptr, 0, {});
    status.Reset();
  }

  // 7. The mail queue; without it the service runs on without mail.
  if (!mail::StartMail()) {
    status.SetError(GetLastError());
    status.Report(0, EVENTLOG_WARNING_TYPE, kEventMailNotStarted, nullptr, 0, {});
    status.Reset();
  }
  // 8. The processor-affinity functions of the queues' jobs; without them start-up goes on.
  if (!queue::LoadAffinityFunctions()) {
    status.SetError(GetLastError());
    status.Report(0, EVENTLOG_WARNING_TYPE, kEventNoAffinityFunctions, nullptr, 0, {});
    status.Reset();
  }
  // 9. The descriptor of the first pipe instance (a NULL DACL), kept until the instance exists.
  std::unique_ptr<void, HLOCAL (*)(HLOCAL)> pipe_descriptor(BuildStartupPipeDescriptor(),
                                                            LocalFree);
  if (!pipe_descriptor) return false;

  // 10-12. The Server key and its values; missing values are written from the defaults.
  std::string server_path = std::string(kBatchServiceKey) + "\\Server";
  DWORD disposition = 0;
  LONG opened = RegCreateKeyExA(HKEY_LOCAL_MACHINE, server_path.c_str(), 0, const_cast<char*>(""),
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                &server->server_key, &disposition);
  if (opened != ERROR_SUCCESS) {
    status.SetError(static_cast<DWORD>(opened));  // the event carries the registry's error
    return Fail(status, EVENTLOG_ERROR_TYPE, kEventKeyNotOpened);
  }
  ReadOrWriteDword(server->server_key, "seqno", &server->seqno);
  DWORD debug = server->debug();
  ReadOrWriteDword(server->server_key, "debug", &debug);
  server->debug_.store(debug);
  ReadOrWriteString(server->server_key, "defaultqueue", &server->default_queue_);
  ReadOrWriteString(server->server_key, "accountfile", &server->account_file_);

  // 13-14. The server's descriptor: the default (Administrators may operate and administer), with
  // the DACL of a stored pSD applied over it, or the default written as pSD when none is stored.
  server->security_descriptor = security::BuildDefaultServerSD();
  if (!server->security_descriptor) {
    status.SetError(GetLastError());
    return Fail(status, EVENTLOG_ERROR_TYPE, kEventDescriptorNotBuilt);
  }
  server->secured.descriptor = &server->security_descriptor;
  server->secured.key = server->server_key;
  server->secured.lock = nullptr;  // nothing else runs yet; the lock joins at step 15
  if (!security::ApplyStoredDescriptor(server->secured)) return false;

  // 15. The three server locks.
  InitializeCriticalSection(&server->config_lock);
  InitializeCriticalSection(&server->queue_set_lock);
  InitializeCriticalSection(&server->job_table_lock);
  server->locks_initialised = true;
  server->secured.lock = &server->config_lock;

  // 16. The spool root (an existing directory is fine) and the sweep of directories no job owns.
  char system_directory[MAX_PATH] = {};
  GetSystemDirectoryA(system_directory, sizeof system_directory);
  server->spool_root_ = std::string(system_directory) + "\\spool\\batch";
  job::CreateSpoolRoot(server->spool_root_);
  job::CleanSpoolRoot(server->spool_root_);
  job::StartSpoolPool(server->spool_root_);

  // 17. The Queues key and every queue; a damaged queue key is reported and deleted.
  if (!OpenServiceKey("Queues", &server->queues_key) || !LoadQueues()) {
    status.SetError(GetLastError());
    return Fail(status, EVENTLOG_ERROR_TYPE, kEventKeyNotOpened);
  }
  // Queue scheduling registers its examination and job timer routines before anything can ask
  // for them: the jobs' timers below, the requests once the pipe is open.
  scheduling::StartScheduling();
  // 18. The Jobs key and every job with its timer; a job that does not load is removed.
  if (!OpenServiceKey("Jobs", &server->jobs_key) || !LoadJobs()) {
    status.SetError(GetLastError());
    return Fail(status, EVENTLOG_ERROR_TYPE, kEventKeyNotOpened);
  }

  // 19-21. The request handlers, then the first pipe instance, the listener's two events and the
  // listener thread.
  admin::RegisterAdminHandlers();
  admin::RegisterSubmitHandler();
  control::RegisterControlHandlers();
  transfer::RegisterFileTransfer();
  AllowServerUse();
  server->pipe_instance = CreateBatchPipeInstanceWith(pipe_descriptor.get());
  DWORD pipe_error = GetLastError();
  pipe_descriptor.reset();
  if (server->pipe_instance == INVALID_HANDLE_VALUE) {
    server->pipe_instance = nullptr;
    status.SetError(pipe_error);
    return Fail(status, EVENTLOG_ERROR_TYPE, kEventListenerNotCreated);
  }
  server->client_connected_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  server->instance_ready_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (server->client_connected_event && server->instance_ready_event)
    server->listener_thread = CreateThread(nullptr, 0, ListenForClients, server, 0, nullptr);
  if (!server->client_connected_event || !server->instance_ready_event ||
      !server->listener_thread) {
    status.SetError(GetLastError());
    return Fail(status, EVENTLOG_ERROR_TYPE, kEventListenerNotCreated);
  }

  // 22. The two fixed wait-list entries: position 0 takes up a new earliest timer, position 1
  // hands a connected client on.
  sched::WaitList& waits = server->scheduler.waits();
  waits.AddWait(
      server->scheduler.timers().head_changed_event(),
      new sched::WaitAction{RearmPendingTimerOfServer,
                            reinterpret_cast<ULONG_PTR>(&server->scheduler), FALSE, FALSE});
  waits.AddWait(server->client_connected_event,
                new sched::WaitAction{OpenNextPipeInstance, 0, FALSE, FALSE});

  // 23. Every queue is asked to be examined, in set order.
  for (const auto& queue : QueueSnapshot()) RequestQueueExamination(queue->name().c_str());

  // 24. The heap check line administrators' scripts look for.
  std::fprintf(stderr, "HeapCheck 1 %d\n", _heapchk());
  return true;
}

DWORD ShutdownServer(ULONG_PTR) {
  BatchServer* server = TheServer();
  if (!server || server->state() != ServerStopping) return 0;
  ReportEventText(kDebugStartStop, EVENTLOG_INFORMATION_TYPE, kEventShutdownBegins, nullptr, 0, {},
                  nullptr);

  // 3. The listener ends (its instance is closed under it, so no thread is killed), and connection
  // threads still serving a request finish before the server's objects go.
  EndListener(*server);
  if (server->client_connected_event) CloseHandle(server->client_connected_event);
  if (server->instance_ready_event) CloseHandle(server->instance_ready_event);
  server->client_connected_event = server->instance_ready_event = nullptr;

  // 4. Running and routing jobs are terminated, their ids taken first under the job-table lock.
  for (const std::string& id : ActiveJobIds()) job::TerminateJob(id.c_str(), 1);
  // The threads no termination ends (routing, and jobs still completing) are awaited with a bound,
  // and the end-of-job routines and job timers still running are let finish, before the jobs go.
  scheduling::StopScheduling(scheduling::kThreadsEndBound);

  // 5. The Server key closes and the configuration lock goes.
  if (server->server_key) RegCloseKey(server->server_key);
  server->server_key = nullptr;
  // 6-7. Queues, then jobs, are taken out of their set and table and let go (keys stay); the
  // locks go after them.
  FreeQueues();
  FreeJobs();
  job::StopSpoolPool();
  if (server->locks_initialised) {
    DeleteCriticalSection(&server->config_lock);
    DeleteCriticalSection(&server->queue_set_lock);
    DeleteCriticalSection(&server->job_table_lock);
    server->locks_initialised = false;
  }
  // 8. The Jobs and Queues keys close.
  if (server->jobs_key) RegCloseKey(server->jobs_key);
  if (server->queues_key) RegCloseKey(server->queues_key);
  server->jobs_key = server->queues_key = nullptr;
  // 9. The mail queue stops; the affinity functions unload.
  mail::StopMail();
  queue::UnloadAffinityFunctions();

  // 10. Every wait entry goes, last first; the contexts of job entries (beyond the two fixed
  // ones) are freed with them.
  sched::WaitList& waits = server->scheduler.waits();
  while (waits.count() > 0) {
    DWORD last = waits.count() - 1;
    if (last >= 2) sched::FreeContext(waits.action(last)->context);
    waits.RemoveWait(last);
  }
  // 11. Stopped: the main loop ends at the top of its next round.
  server->set_state(ServerStopped);
  // 12. The LSA connection closes.
  exec::SetServiceLsaConnection(nullptr);
  exec::DisconnectLsa(reinterpret_cast<exec::LsaConnection*>(server->lsa_connection));
  server->lsa_connection = 0;
  // 13. The event source closes last.
  CloseEventSource();
  return 0;
}
