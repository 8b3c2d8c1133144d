// The in-memory form of a request or reply body and its wire encoding. Every array, string and blob
// a MessageBody points to is its own LocalAlloc allocation, owned by the body and released by
// FreeBody. Wire integers are 32-bit little-endian; strings end with one NUL; there is no padding.
#pragma once

#include "platform/types.h"

#pragma pack(push, 1)
struct MessageHeader {
  DWORD magic;
  WORD version;
  WORD reserved;
  DWORD code;
  DWORD bodyLength;
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == 16);

struct MessageBlob {
  DWORD length;
  BYTE* data;  // may be null when length is 0; a decoded blob has one unset byte more
};

struct MessageBody {
  DWORD numberCount;
  DWORD* numbers;
  DWORD stringCount;
  char** strings;  // an entry may be null: it encodes as the empty string
  DWORD string2Count;
  char** strings2;
  DWORD blobCount;
  MessageBlob* blobs;
};

// Sets every field to 0.
void InitBody(MessageBody* body);

// Each appends one entry (the array grows by one) and returns the section's new count, or 0 when
// memory is short (the body is then as it was).
DWORD AddNumber(DWORD value, MessageBody* body);
DWORD AddString(const char* text, MessageBody* body);  // null appends a null entry
DWORD AddString2(const char* text, MessageBody* body);
// Copies `length` bytes; length 0 appends a null pointer; null data with a length fails (0).
DWORD AddBlob(const void* data, DWORD length, MessageBody* body);
// AddString/AddString2, returning the text's length plus 1 (0 for a null text): the bytes a
// client needs for it.
DWORD AddStringSized(const char* text, MessageBody* body);
DWORD AddString2Sized(const char* text, MessageBody* body);

// Frees every string and blob, then the arrays, and empties the body. A null body is ignored.
void FreeBody(MessageBody* body);

// A MessageBody that is initialised when made and freed when it goes out of scope; it is a
// MessageBody, so it goes wherever one does.
struct ScopedBody : MessageBody {
  ScopedBody() { InitBody(this); }
  ~ScopedBody() { FreeBody(this); }
  ScopedBody(const ScopedBody&) = delete;
  ScopedBody& operator=(const ScopedBody&) = delete;
};

// Encodes the body into one LocalAlloc buffer of exactly the encoded size (all four sections, at
// least 16 bytes); the caller frees it with LocalFree. Fails (FALSE, ERROR_INVALID_PARAMETER) when
// *buffer is not null, a section has entries but no array, or a blob has a length but no data;
// ERROR_NOT_ENOUGH_MEMORY when the buffer cannot be had.
BOOL EncodeBody(const MessageBody& body, BYTE** buffer, DWORD* size);

// Fills an empty body from `length` bytes. A body may end after any complete section (the missing
// ones are empty) but needs the numbers section; with a blobs section it must end exactly at the
// last blob. Every bound is checked on exact values, so no count can wrap around. On FALSE the
// body may be partly filled; the caller frees it.
BOOL DecodeBody(const BYTE* buffer, DWORD length, MessageBody* body);
