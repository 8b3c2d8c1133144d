// The handlers of the queue and server administration requests (codes 10 to 23): each checks its
// request's sections, makes its access check against the pipe's client, calls the queue, queue-set
// and server operations and reports its events. Every handler keeps the contract of
// request/dispatch.h: 0 or an error code, and with an error nothing in the reply matters.
#pragma once

#include "platform/types.h"
#include "qclient/message_body.h"

namespace admin {

// Installs the handlers of codes 10 to 23 in the request table. Called by the start-up before the
// first pipe instance exists.
void RegisterAdminHandlers();

// Administer right (refused with BATCH_ERR_NOT_ADMINISTRATOR).
DWORD CreateQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD DeleteQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD SetQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD SetServerRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);

// Operate right (refused with BATCH_ERR_NOT_OPERATOR).
DWORD CloseQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD OpenQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD StartQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD StopQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
// Terminates the queue's running jobs (routing jobs for a routing queue) through
// job::TerminateJob, with n[0] as the restartable mask; results are ignored.
DWORD AbortQueueJobsRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe,
                            WORD version);
// Deletes every job of the queue that is not active (running, exiting, routing) nor arriving.
DWORD PurgeQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD ShutdownRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);

// No right needed; sized replies (request/sized_reply.h).
DWORD EnumQueuesRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD GetQueueRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);
DWORD GetServerRequest(const MessageBody& request, MessageBody* reply, HANDLE pipe, WORD version);

}  // namespace admin
