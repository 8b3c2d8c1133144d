// Fuzz target: arbitrary bytes as a message body. A body that decodes must encode again into the
// same bytes followed by the empty counts of the sections it left out, and that encoding must
// decode into an equal body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "platform/memory.h"
#include "qclient/message_body.h"

namespace {

using fuzz::Check;

bool SameStrings(char* const* a, char* const* b, DWORD count) {
  for (DWORD i = 0; i < count; ++i)
    if (!a[i] || !b[i] || std::strcmp(a[i], b[i]) != 0) return false;
  return true;
}

bool SameBodies(const MessageBody& a, const MessageBody& b) {
  if (a.numberCount != b.numberCount || a.stringCount != b.stringCount ||
      a.string2Count != b.string2Count || a.blobCount != b.blobCount)
    return false;
  if (a.numberCount && std::memcmp(a.numbers, b.numbers, sizeof(DWORD) * a.numberCount) != 0)
    return false;
  if (!SameStrings(a.strings, b.strings, a.stringCount) ||
      !SameStrings(a.strings2, b.strings2, a.string2Count))
    return false;
  for (DWORD i = 0; i < a.blobCount; ++i) {
    const MessageBlob& x = a.blobs[i];
    const MessageBlob& y = b.blobs[i];
    if (x.length != y.length || !x.data || !y.data) return false;
    if (std::memcmp(x.data, y.data, x.length) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  MessageBody body;
  InitBody(&body);
  if (DecodeBody(data, static_cast<DWORD>(size), &body)) {
    BYTE* encoded = nullptr;
    DWORD encoded_size = 0;
    Check(EncodeBody(body, &encoded, &encoded_size));
    // Sections may only be left out at the end, so the encoding extends the input by zero counts.
    Check(encoded_size >= size && encoded_size - size <= 12 && (encoded_size - size) % 4 == 0);
    Check(std::memcmp(encoded, data, size) == 0);
    for (DWORD i = static_cast<DWORD>(size); i < encoded_size; ++i) Check(encoded[i] == 0);
    MessageBody again;
    InitBody(&again);
    Check(DecodeBody(encoded, encoded_size, &again));
    Check(SameBodies(body, again));
    FreeBody(&again);
    LocalFree(encoded);
  }
  FreeBody(&body);
  return 0;
}
