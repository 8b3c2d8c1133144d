// The request table: a handler installed for a code is the one that code's look-up gives and the
// one the dispatcher runs, code 33 (above the file transfer) among them; every code without one
// gives BATCH_ERR_NOT_SUPPORTED.
#include "request/dispatch.h"

#include <gtest/gtest.h>

#include "qclient/protocol.h"

namespace {

constexpr DWORD kAnswered = 0x1234;

DWORD Answer(const MessageBody&, MessageBody*, HANDLE, WORD) { return kAnswered; }

TEST(RequestTable, EachInstalledHandlerIsTheOneLookedUpAndRun) {
  MessageBody request{}, reply{};
  for (DWORD code : {1u, 25u, static_cast<DWORD>(REQUEST_JOB_REASON)}) {
    SCOPED_TRACE(code);
    RequestHandler before = GetRequestHandler(code);
    SetRequestHandler(code, Answer);
    EXPECT_EQ(GetRequestHandler(code), &Answer);
    EXPECT_EQ(DispatchRequest(code, request, &reply, nullptr, 0), kAnswered);
    SetRequestHandler(code, before);
  }
  for (DWORD code : {26u, 31u, static_cast<DWORD>(REQUEST_FILE_TRANSFER), 34u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    SetRequestHandler(code, Answer);  // refused: no such place in the table
    EXPECT_EQ(GetRequestHandler(code), nullptr);
    EXPECT_EQ(DispatchRequest(code, request, &reply, nullptr, 0),
              static_cast<DWORD>(BATCH_ERR_NOT_SUPPORTED));
  }
}

}  // namespace
