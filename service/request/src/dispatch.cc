// The request table and the dispatcher.
#include "request/dispatch.h"

#include <atomic>

#include "qclient/protocol.h"

namespace {

constexpr DWORD kTableSize = 26;  // codes 0 to 25; 26 to 31 never have a handler

DWORD Reserved(const MessageBody&, MessageBody*, HANDLE, WORD) { return BATCH_ERR_NOT_SUPPORTED; }

// The entries are atomic, so a handler can be set while other threads dispatch. Codes 24 and 25
// start out with Reserved, the rest empty.
std::atomic<RequestHandler> g_table[kTableSize] = {
    {nullptr}, {nullptr}, {nullptr}, {nullptr},  {nullptr},  {nullptr}, {nullptr},
    {nullptr}, {nullptr}, {nullptr}, {nullptr},  {nullptr},  {nullptr}, {nullptr},
    {nullptr}, {nullptr}, {nullptr}, {nullptr},  {nullptr},  {nullptr}, {nullptr},
    {nullptr}, {nullptr}, {nullptr}, {Reserved}, {Reserved},
};

// Codes added above the file transfer (33 on).
std::atomic<RequestHandler> g_added_reason{nullptr};

}  // namespace

void SetRequestHandler(DWORD code, RequestHandler handler) {
  // Code 0 and codes outside the table are ignored without an error. Setting null takes a handler
  // away again.
  if (code >= 1 && code < kTableSize) g_table[code].store(handler);
  if (code == REQUEST_JOB_REASON) g_added_reason.store(handler);
}

RequestHandler GetRequestHandler(DWORD code) {
  if (code == REQUEST_JOB_REASON) return g_added_reason.load();
  return code >= 1 && code < kTableSize ? g_table[code].load() : nullptr;
}

DWORD DispatchRequest(DWORD code, const MessageBody& request, MessageBody* reply, HANDLE pipe,
                      WORD version) {
  // Answered before the table is consulted, so a handler registered for this code is not called
  // from here.
  if (code == REQUEST_ECHO) {
    *reply = request;
    return 0;
  }
  // Loaded once into a local, so the null test and the call see the same handler even if another
  // thread replaces it in between.
  RequestHandler handler = GetRequestHandler(code);
  if (!handler) return BATCH_ERR_NOT_SUPPORTED;
  return handler(request, reply, pipe, version);
}
