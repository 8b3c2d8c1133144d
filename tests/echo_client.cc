// e2e_echo_client: one echo request to the batch service of the instance in force, through
// qclient, as any client program makes it. The end-to-end tests run it as other accounts.
// Exit status 0 when the reply is the request; otherwise 1, with the status on standard error.
#include <cstdio>
#include <cstring>

#include "qclient/client.h"
#include "qclient/message_body.h"
#include "qclient/protocol.h"

int main() {
  MessageBody request, reply;
  InitBody(&request);
  InitBody(&reply);
  AddNumber(42, &request);
  AddString("Queue1", &request);
  DWORD status = qclient::CallBatchServer(nullptr, REQUEST_ECHO, 0, request, &reply);
  bool same = status == 0 && reply.numberCount == 1 && reply.numbers[0] == 42 &&
              reply.stringCount == 1 && std::strcmp(reply.strings[0], "Queue1") == 0;
  if (!same)
    std::fprintf(stderr, "e2e_echo_client: status %lu\n", static_cast<unsigned long>(status));
  FreeBody(&reply);
  FreeBody(&request);
  return same ? 0 : 1;
}
