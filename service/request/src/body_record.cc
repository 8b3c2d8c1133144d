// The fixed layout of a message body in the debug events' raw data.
#include "request/body_record.h"

#include <cstdint>

namespace {

// Writes the lowest byte first on any host; `bytes` may be at most 8, the width of the value.
void Put(BYTE* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

// Widened to 64 bits, so an address fills an 8-byte slot in a 32-bit process too.
uint64_t Address(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

BodyRecord MakeBodyRecord(const MessageBody& body) {
  BodyRecord record{};
  Put(record.bytes + 0, body.numberCount, 4);
  Put(record.bytes + 4, body.stringCount, 4);
  Put(record.bytes + 8, body.string2Count, 4);
  Put(record.bytes + 12, body.blobCount, 4);
  // The four counts end at byte 16, where the addresses begin. Only the addresses are recorded,
  // not what they point to.
  Put(record.bytes + 16, Address(body.numbers), 8);
  Put(record.bytes + 24, Address(body.strings), 8);
  Put(record.bytes + 32, Address(body.strings2), 8);
  Put(record.bytes + 40, Address(body.blobs), 8);
  return record;
}
