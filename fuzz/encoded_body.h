// A message body's wire encoding, for the reply targets' byte-for-byte comparisons.
#pragma once

#include <vector>

#include "fuzz_check.h"
#include "platform/memory.h"
#include "qclient/message_body.h"

namespace fuzz {

// The body's wire encoding; an encoding failure is a failed invariant.
inline std::vector<BYTE> Encoded(const MessageBody& body) {
  BYTE* buffer = nullptr;
  DWORD size = 0;
  Check(EncodeBody(body, &buffer, &size));
  std::vector<BYTE> bytes(buffer, buffer + size);
  LocalFree(buffer);
  return bytes;
}

}  // namespace fuzz
