// MessageBody building, encoding and decoding.
#include "qclient/message_body.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "platform/error.h"
#include "platform/memory.h"

namespace {

// Grows a LocalAlloc array by one element; returns the new array or null (the old one stays).
template <class T>
T* GrowByOne(T* array, DWORD count) {
  SIZE_T bytes = sizeof(T) * (static_cast<SIZE_T>(count) + 1);
  // LocalReAlloc needs an existing block, so the first element gets a fresh one.
  if (!array) return static_cast<T*>(LocalAlloc(LMEM_FIXED, bytes));
  // LMEM_MOVEABLE lets the block move when it cannot grow in place, so the caller must store the
  // returned pointer and drop the old one.
  return static_cast<T*>(LocalReAlloc(array, bytes, LMEM_MOVEABLE));
}

// Takes the length from the caller and adds the NUL itself. The copy belongs to the caller, who
// frees it with LocalFree.
char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, length + 1));
  if (copy) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// Returns the new count, or 0 on failure with the list unchanged. A null text is kept as a null
// entry and still counts.
DWORD AppendString(const char* text, char*** strings, DWORD* count) {
  char* copy = nullptr;
  if (text) {
    copy = CopyText(text, std::strlen(text));
    if (!copy) return 0;
  }
  // The copy is made before the array grows, so a failure at either step leaves the stored array
  // and count as they were.
  char** grown = GrowByOne(*strings, *count);
  if (!grown) {
    LocalFree(copy);
    return 0;
  }
  grown[*count] = copy;
  *strings = grown;
  return ++*count;
}

void FreeStrings(char** strings, DWORD count) {
  if (!strings) return;
  // LocalFree accepts null, so null entries need no test.
  for (DWORD i = 0; i < count; ++i) LocalFree(strings[i]);
  LocalFree(strings);
}

// Writes the lowest byte first whatever the machine's own order, and moves `out` past it:
// 0x01020304 becomes 04 03 02 01.
void PutDword(BYTE*& out, DWORD value) {
  out[0] = static_cast<BYTE>(value);
  out[1] = static_cast<BYTE>(value >> 8);
  out[2] = static_cast<BYTE>(value >> 16);
  out[3] = static_cast<BYTE>(value >> 24);
  out += 4;
}

DWORD GetDword(const BYTE* in) {
  // Each byte is widened before its shift, because a top byte of 0x80 or more would otherwise be
  // shifted into the sign bit of an int.
  return static_cast<DWORD>(in[0]) | (static_cast<DWORD>(in[1]) << 8) |
         (static_cast<DWORD>(in[2]) << 16) | (static_cast<DWORD>(in[3]) << 24);
}

// Size of a strings section; SIZE_T so that nothing wraps before the 32-bit check.
SIZE_T StringsSize(char* const* strings, DWORD count) {
  SIZE_T size = 4;
  // Must agree with what EncodeBody writes, where a null entry is a lone NUL. "ab" and a null give
  // 4 + 3 + 1 = 8 bytes.
  for (DWORD i = 0; i < count; ++i) size += (strings[i] ? std::strlen(strings[i]) : 0) + 1;
  return size;
}

// Decodes one strings section starting at *pos; false on any fault.
bool DecodeStrings(const BYTE* buffer, ULONGLONG length, ULONGLONG* pos, char*** strings,
                   DWORD* count) {
  if (*pos + 4 > length) return false;
  DWORD wanted = GetDword(buffer + *pos);
  *pos += 4;
  if (wanted == 0) return true;
  // Each string needs at least its NUL, so a count beyond the bytes left cannot be honest.
  if (wanted > length - *pos) return false;
  *strings = static_cast<char**>(LocalAlloc(LPTR, sizeof(char*) * static_cast<SIZE_T>(wanted)));
  if (!*strings) return false;
  // The count rises with each stored copy, so after a failure halfway FreeBody releases exactly
  // the strings made so far.
  for (DWORD i = 0; i < wanted; ++i) {
    const BYTE* start = buffer + *pos;
    // The search is limited to the bytes left, so a last string without its NUL fails instead of
    // being read past the buffer.
    const void* nul = std::memchr(start, '\0', static_cast<size_t>(length - *pos));
    if (!nul) return false;
    size_t text_length = static_cast<const BYTE*>(nul) - start;
    char* copy = CopyText(reinterpret_cast<const char*>(start), text_length);
    if (!copy) return false;
    (*strings)[i] = copy;
    *count = i + 1;
    *pos += text_length + 1;
  }
  return true;
}

}  // namespace

// Must run before the first add or decode, since those read the pointers and counts that it
// clears.
void InitBody(MessageBody* body) { std::memset(body, 0, sizeof *body); }

// Returns the number's position counted from 1, or 0 when memory runs out, with the body
// unchanged.
DWORD AddNumber(DWORD value, MessageBody* body) {
  DWORD* grown = GrowByOne(body->numbers, body->numberCount);
  if (!grown) return 0;
  grown[body->numberCount] = value;
  body->numbers = grown;
  return ++body->numberCount;
}

DWORD AddString(const char* text, MessageBody* body) {
  return AppendString(text, &body->strings, &body->stringCount);
}

DWORD AddString2(const char* text, MessageBody* body) {
  return AppendString(text, &body->strings2, &body->string2Count);
}

// Returns the text's size with its NUL, not its position: "abc" gives 4. A null gives 0 but is
// still added as an entry.
DWORD AddStringSized(const char* text, MessageBody* body) {
  AddString(text, body);
  return text ? static_cast<DWORD>(std::strlen(text) + 1) : 0;
}

DWORD AddString2Sized(const char* text, MessageBody* body) {
  AddString2(text, body);
  return text ? static_cast<DWORD>(std::strlen(text) + 1) : 0;
}

DWORD AddBlob(const void* data, DWORD length, MessageBody* body) {
  // Null data is accepted only with length 0, which stores an entry with no data.
  if (!data && length) return 0;
  BYTE* copy = nullptr;
  if (length) {
    copy = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, length));
    if (!copy) return 0;
    std::memcpy(copy, data, length);
  }
  MessageBlob* grown = GrowByOne(body->blobs, body->blobCount);
  if (!grown) {
    LocalFree(copy);
    return 0;
  }
  grown[body->blobCount] = MessageBlob{length, copy};
  body->blobs = grown;
  return ++body->blobCount;
}

void FreeBody(MessageBody* body) {
  if (!body) return;
  FreeStrings(body->strings, body->stringCount);
  FreeStrings(body->strings2, body->string2Count);
  if (body->blobs) {
    for (DWORD i = 0; i < body->blobCount; ++i) LocalFree(body->blobs[i].data);
    LocalFree(body->blobs);
  }
  LocalFree(body->numbers);
  // Leaves an empty body, so it can be filled again, and a second FreeBody finds nothing to free.
  InitBody(body);
}

// Measures the body, then writes it in the same order: numbers, strings, second strings, blobs,
// each section led by its count. `*buffer` must be null on entry. On success the caller owns the
// block and frees it with LocalFree; on failure neither output is touched.
BOOL EncodeBody(const MessageBody& body, BYTE** buffer, DWORD* size) {
  if (!buffer || !size || *buffer) return platform::Fail(ERROR_INVALID_PARAMETER);
  if ((body.numberCount && !body.numbers) || (body.stringCount && !body.strings) ||
      (body.string2Count && !body.strings2) || (body.blobCount && !body.blobs))
    return platform::Fail(ERROR_INVALID_PARAMETER);
  // One number, the string "ab" and nothing else take 8 + 7 + 4 + 4 = 23 bytes.
  SIZE_T total = 4 + 4 * static_cast<SIZE_T>(body.numberCount);
  total += StringsSize(body.strings, body.stringCount);
  total += StringsSize(body.strings2, body.string2Count);
  total += 4;
  for (DWORD i = 0; i < body.blobCount; ++i) {
    if (body.blobs[i].length && !body.blobs[i].data) return platform::Fail(ERROR_INVALID_PARAMETER);
    total += 4 + static_cast<SIZE_T>(body.blobs[i].length);
  }
  // The size goes out as a DWORD, so a larger total is refused before the cast could cut it.
  if (total > 0xFFFFFFFFu) return platform::Fail(ERROR_ARITHMETIC_OVERFLOW);
  BYTE* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, total));
  if (!out) return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
  BYTE* cursor = out;
  PutDword(cursor, body.numberCount);
  for (DWORD i = 0; i < body.numberCount; ++i) PutDword(cursor, body.numbers[i]);
  for (auto [count, strings] :
       {std::pair{body.stringCount, body.strings}, std::pair{body.string2Count, body.strings2}}) {
    PutDword(cursor, count);
    for (DWORD i = 0; i < count; ++i) {
      // A null entry is written as an empty string, so the receiver cannot tell the two apart.
      const char* text = strings[i] ? strings[i] : "";
      size_t bytes = std::strlen(text) + 1;
      std::memcpy(cursor, text, bytes);
      cursor += bytes;
    }
  }
  PutDword(cursor, body.blobCount);
  for (DWORD i = 0; i < body.blobCount; ++i) {
    PutDword(cursor, body.blobs[i].length);
    if (body.blobs[i].length) std::memcpy(cursor, body.blobs[i].data, body.blobs[i].length);
    cursor += body.blobs[i].length;
  }
  *buffer = out;
  *size = static_cast<DWORD>(total);
  return TRUE;
}

// Expects an empty body from InitBody. On FALSE the body may be partly filled, and the caller must
// still call FreeBody.
BOOL DecodeBody(const BYTE* buffer, DWORD length_in, MessageBody* body) {
  // 64-bit positions: 4 + 4 * n cannot wrap for any 32-bit n.
  const ULONGLONG length = length_in;
  if (length < 4 || !buffer) return FALSE;
  DWORD numbers = GetDword(buffer);
  ULONGLONG pos = 4 + 4 * static_cast<ULONGLONG>(numbers);
  // Checked before the allocation, so a false count costs nothing: 1000 numbers need 4004 bytes
  // and fail at once in a body of 8.
  if (pos > length) return FALSE;
  if (numbers) {
    body->numbers =
        static_cast<DWORD*>(LocalAlloc(LMEM_FIXED, sizeof(DWORD) * static_cast<SIZE_T>(numbers)));
    if (!body->numbers) return FALSE;
    for (DWORD i = 0; i < numbers; ++i)
      body->numbers[i] = GetDword(buffer + 4 + 4 * static_cast<SIZE_T>(i));
    body->numberCount = numbers;
  }
  // A body may stop after any complete section; the sections that are absent stay empty.
  if (pos == length) return TRUE;
  if (!DecodeStrings(buffer, length, &pos, &body->strings, &body->stringCount)) return FALSE;
  if (pos == length) return TRUE;
  if (!DecodeStrings(buffer, length, &pos, &body->strings2, &body->string2Count)) return FALSE;
  if (pos == length) return TRUE;
  if (pos + 4 > length) return FALSE;
  DWORD blobs = GetDword(buffer + pos);
  pos += 4;
  if (blobs) {
    // With 10 bytes left, at most 2 blobs can follow.
    if (blobs > (length - pos) / 4) return FALSE;  // each blob needs its length field
    body->blobs = static_cast<MessageBlob*>(
        LocalAlloc(LPTR, sizeof(MessageBlob) * static_cast<SIZE_T>(blobs)));
    if (!body->blobs) return FALSE;
    for (DWORD i = 0; i < blobs; ++i) {
      // Needed for each blob although the count was checked, because the data of earlier blobs has
      // used up bytes too.
      if (pos + 4 > length) return FALSE;
      DWORD blob_length = GetDword(buffer + pos);
      pos += 4;
      // `pos` has 64 bits, so adding a length near 0xFFFFFFFF does not wrap past the check.
      if (pos + blob_length > length) return FALSE;
      // The extra byte gives a blob of length 0 a block of its own, so its data pointer is not
      // null here, unlike one made by AddBlob.
      BYTE* copy = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(blob_length) + 1));
      if (!copy) return FALSE;
      std::memcpy(copy, buffer + pos, blob_length);
      body->blobs[i] = MessageBlob{blob_length, copy};
      body->blobCount = i + 1;
      pos += blob_length;
    }
  }
  // Bytes left over after the last blob make the whole body invalid.
  return pos == length;
}
