// What the public calls share inside qclient: a body owned for the length of a call, the sized
// exchange that asks again with the figure the server gives, and the requester name.
#pragma once

#include <string>

#include "platform/error.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_wire.h"
#include "qclient/client.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"

namespace qclient {

// Owns a MessageBody for the length of a call.
class OwnedBody {
 public:
  OwnedBody() { InitBody(&body_); }
  ~OwnedBody() { FreeBody(&body_); }
  OwnedBody(const OwnedBody&) = delete;
  OwnedBody& operator=(const OwnedBody&) = delete;
  MessageBody* get() { return &body_; }
  const MessageBody& operator*() const { return body_; }

 private:
  MessageBody body_;
};

// A sized request: `build` fills the request for a buffer figure, `decode` takes the reply. The
// first try states kFirstReplySize; a too-small answer is asked again with the figure given, at
// most kSizedAttempts tries in all (then ERROR_INSUFFICIENT_BUFFER); a figure that does not grow
// the buffer is a bad reply.
template <typename Build, typename Decode>
DWORD SizedCall(const char* server, DWORD code, Build build, Decode decode) {
  DWORD buffer = kFirstReplySize;
  for (int attempt = 0; attempt < kSizedAttempts; ++attempt) {
    OwnedBody request;
    if (DWORD error = build(buffer, request.get())) return error;
    OwnedBody reply;
    if (DWORD status = CallBatchServer(server, code, 0, *request, reply.get())) return status;
    DWORD needed = 0;
    if (!IsReplyTooSmall(*reply, &needed)) return decode(*reply);
    if (needed <= buffer) return BATCH_ERR_BAD_BODY;
    buffer = needed;
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

// "COMPUTER\account" of the calling thread into *name: 0, or the error of the failed lookup.
DWORD RequesterName(std::string* name);

}  // namespace qclient
