// The handlers of the server itself: shutdown (21), read the configuration (22), set it (23).
#include <string>

#include "admin/admin_handlers.h"
#include "handler_support.h"
#include "host/batch_server.h"
#include "host/event_report.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "queue/queue_set.h"
#include "request/admin_records.h"
#include "request/admin_requests.h"
#include "request/sections.h"
#include "sched/filetime_math.h"
#include "security/access_control.h"
#include "ucstring/user_text.h"

namespace admin {

namespace {

// qardenres strings of the configuration text.
constexpr UINT kDefaultQueueText = 70;
constexpr UINT kNoDefaultText = 75;

// The server's values, the strings read under the configuration lock and the descriptor copied
// under it.
BatchServerInfo InfoOf(BatchServer& server) {
  BatchServerInfo info;
  info.state = server.state();
  info.debug = server.debug();
  if (server.locks_initialised) EnterCriticalSection(&server.config_lock);
  info.defaultQueue = server.default_queue();
  info.accountFile = server.account_file();
  if (server.locks_initialised) LeaveCriticalSection(&server.config_lock);
  DWORD length = 0;
  if (PSECURITY_DESCRIPTOR copy = security::CopyObjectDescriptor(server.secured, &length)) {
    const BYTE* bytes = static_cast<const BYTE*>(copy);
    info.descriptor.assign(bytes, bytes + length);
    LocalFree(copy);
  }
  return info;
}

std::string ConfigurationText(const std::string& default_queue) {
  GUserText text;
  if (default_queue.empty())
    text.LoadStringResource(ResourceModule(), kNoDefaultText);
  else
    text.FormatString(ResourceModule(), kDefaultQueueText, default_queue.c_str());
  return static_cast<const char*>(text);
}

}  // namespace

DWORD ShutdownRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_SHUTDOWN))) return status;
  if (DWORD status = CheckServerRight(pipe, BATCH_ACCESS_OPERATE)) return status;
  FILETIME when = sched::Now();
  sched::AddSecondsToFileTime(&when, request.numbers[0]);
  // Only a running server is shut down; a second request while it stops does nothing.
  ScheduleShutdown(when);
  return 0;
}

DWORD GetServerRequest(const MessageBody& request, MessageBody* reply, HANDLE, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_GET_SERVER))) return status;
  BatchServer* server = TheServer();
  if (!server) return BATCH_ERR_SERVER_STOPPING;
  return BuildServerReply(InfoOf(*server), request.numbers[0], reply);
}

DWORD SetServerRequest(const MessageBody& request, MessageBody*, HANDLE pipe, WORD) {
  if (DWORD status = CheckSections(request, RequestSections(REQUEST_SET_SERVER))) return status;
  if (DWORD status = CheckServerRight(pipe, BATCH_ACCESS_ADMINISTER)) return status;
  BatchServer* server = TheServer();
  if (!server) return BATCH_ERR_SERVER_STOPPING;
  BatchServerSettings settings = ReadSetServer(request);
  // Each setter's result is ignored: a default queue that does not exist, for one, is refused
  // while the request succeeds.
  server->SetDebug(settings.debug);
  SetDefaultQueue(settings.defaultQueue.c_str());
  server->SetAccountFile(settings.accountFile.c_str());
  if (!settings.descriptor.empty())
    security::SetServerSD(server->secured, settings.descriptor.data(),
                          static_cast<DWORD>(settings.descriptor.size()));
  ReportInformation(kDebugStartStop, kEventServerConfigured,
                    ConfigurationText(settings.defaultQueue).c_str());
  return 0;
}

}  // namespace admin
