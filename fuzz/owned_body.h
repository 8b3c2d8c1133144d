// The reply targets' message body that frees itself, and its wire encoding for byte-for-byte
// comparisons.
#pragma once

#include <vector>

#include "fuzz_check.h"
#include "platform/memory.h"
#include "qclient/message_body.h"

namespace fuzz {

// A message body freed when it goes out of scope.
struct OwnedBody : MessageBody {
  OwnedBody() { InitBody(this); }
  ~OwnedBody() { FreeBody(this); }
  OwnedBody(const OwnedBody&) = delete;
  OwnedBody& operator=(const OwnedBody&) = delete;
};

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
