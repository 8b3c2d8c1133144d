// The raw data of the debug events that show a request's or a reply's message body (0x4000003D,
// 0x4000003F): the body's four counts and the addresses of its four sections, in a fixed layout
// that does not depend on how the compiler lays out MessageBody.
#pragma once

#include "platform/types.h"
#include "qclient/message_body.h"

// 48 bytes, little-endian, no padding:
//   0  numberCount   (32 bits)      16  numbers   (64-bit address)
//   4  stringCount   (32 bits)      24  strings   (64-bit address)
//   8  string2Count  (32 bits)      32  strings2  (64-bit address)
//  12  blobCount     (32 bits)      40  blobs     (64-bit address)
// Addresses are pointer-sized on this platform; a section without entries may have address 0.
inline constexpr DWORD kBodyRecordSize = 48;

struct BodyRecord {
  BYTE bytes[kBodyRecordSize];
};

BodyRecord MakeBodyRecord(const MessageBody& body);
