// Fuzz target: arbitrary bytes as the reply of a queue list (level 1 or 2, by the first byte) or of
// the server's configuration. The client's decoders must take only what the sections hold; a reply
// they accept must be what the service's record encoders make of the decoded records, byte for
// byte, so that client and service agree on every record they both accept.
#include <cstdint>
#include <vector>

#include "encoded_body.h"
#include "qclient/admin_wire.h"
#include "request/admin_records.h"

using fuzz::Check;
using fuzz::Encoded;
using Body = ScopedBody;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFF) return 0;
  const BYTE kind = data[0] % 3;  // 0: server, 1 and 2: a queue list at that level
  Body reply;
  if (!DecodeBody(data + 1, static_cast<DWORD>(size - 1), &reply)) return 0;
  Body rebuilt;
  if (kind == 0) {
    BatchServerInfo server;
    if (DecodeServer(reply, &server) != 0) return 0;
    Check(BuildServerReply(server, 0xFFFFFFFF, &rebuilt) == 0);
  } else {
    std::vector<BatchQueueInfo> queues;
    if (DecodeQueueList(reply, kind, &queues) != 0) return 0;
    Check(queues.size() == reply.numbers[0]);
    Check(BuildQueueListReply(queues, kind, 0xFFFFFFFF, &rebuilt) == 0);
  }
  Check(Encoded(rebuilt) == Encoded(reply));
  return 0;
}
