// Reading requests and writing replies on a connected pipe instance. A request body is read into a
// buffer that grows as its bytes arrive, up to the protocol maximum in force; a reply is written as
// it is encoded, so it is never held twice.
#include "request/codec.h"

#include <cstring>
#include <new>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "qclient/protocol.h"
#include "qclient/wire_io.h"
#include "request/limits.h"

void WriteStatus(HANDLE pipe, DWORD status) {
  DWORD written = 0;
  WriteAll(pipe, &status, sizeof status, &written);
}

BOOL ReadHeader(HANDLE pipe, MessageHeader* header) {
  DWORD got = 0;
  BOOL read = ReadAll(pipe, header, sizeof *header, &got);
  DWORD status = 0;
  if (!read || got < sizeof *header)
    status = BATCH_ERR_SHORT_HEADER;
  else if (header->magic != qclient::kMessageMagic)
    status = BATCH_ERR_BAD_MAGIC;
  else if (header->version > qclient::kHighestVersion)
    status = BATCH_ERR_BAD_REQUEST;
  else if (header->code > qclient::kHighestRequestCode)
    status = BATCH_ERR_BAD_CODE;
  if (status == 0) return TRUE;
  WriteStatus(pipe, status);
  return FALSE;
}

namespace {

// The body buffer starts at this size (or the announced one, when smaller) and doubles as the
// bytes arrive, so that what a request costs follows what its client has sent, not what it
// announced.
constexpr DWORD kFirstBodyPiece = 64 * 1024;
// A reply is encoded into a staging buffer of this size and written piece by piece; strings and
// blobs that do not fit go out from their own storage.
constexpr DWORD kReplyPiece = 64 * 1024;

// Reads `length` body bytes into a buffer that grows as they arrive. Returns the buffer (owned by
// the caller, LocalFree), or null with the status for the client: BATCH_ERR_BAD_BODY when memory
// is short, the read's error when the body is cut short.
BYTE* ReadBody(HANDLE pipe, DWORD length, DWORD* status) {
  DWORD capacity = length < kFirstBodyPiece ? length : kFirstBodyPiece;
  // One byte when the body is empty, so that a zero-length request has a buffer as well.
  BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, capacity ? capacity : 1));
  if (!buffer) {
    *status = BATCH_ERR_BAD_BODY;
    return nullptr;
  }
  DWORD got = 0;
  while (got < length) {
    if (got == capacity) {
      DWORD grown = capacity <= length / 2 ? capacity * 2 : length;
      BYTE* moved = static_cast<BYTE*>(LocalReAlloc(buffer, grown, LMEM_MOVEABLE));
      if (!moved) {
        LocalFree(buffer);
        *status = BATCH_ERR_BAD_BODY;
        return nullptr;
      }
      buffer = moved;
      capacity = grown;
    }
    DWORD chunk = 0;
    BOOL read = ReadFile(pipe, buffer + got, capacity - got, &chunk, nullptr);
    if (!read || chunk == 0) {
      // A read that ends without an error of its own (the client closed) reports the broken pipe.
      DWORD error = read ? ERROR_BROKEN_PIPE : GetLastError();
      *status = error ? error : ERROR_BROKEN_PIPE;
      LocalFree(buffer);
      return nullptr;
    }
    got += chunk;
  }
  return buffer;
}

// The most one write hands the pipe at once (1 GiB), so that a size always fits a DWORD.
constexpr DWORD kLargestWrite = DWORD{1} << 30;

// Writes a reply as it is encoded: bytes gather in a staging buffer that goes out when full, and
// pieces larger than the buffer go out from where they are.

class ReplyWriter {
 public:
  explicit ReplyWriter(HANDLE pipe) : pipe_(pipe) {}
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  bool Put(const void* data, SIZE_T size) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    if (used_ + size > kReplyPiece) {
      if (!Flush()) return false;
      if (size > kReplyPiece) return Write(bytes, size);
    }
    std::memcpy(staging_ + used_, bytes, size);
    used_ += static_cast<DWORD>(size);
    return true;
  }
  bool PutDword(DWORD value) {
    BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                     static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    return Put(bytes, sizeof bytes);
  }
  bool Flush() {
    bool ok = Write(staging_, used_);
    used_ = 0;
    return ok;
  }

 private:
  bool Write(const BYTE* bytes, SIZE_T size) {
    while (size > 0) {
      DWORD piece = size > kLargestWrite ? kLargestWrite : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!WriteAll(pipe_, bytes, piece, &written) || written != piece) return false;
      bytes += piece;
      size -= piece;
    }
    return true;
  }

  HANDLE pipe_;
  BYTE staging_[kReplyPiece];
  DWORD used_ = 0;
};

SIZE_T StringsSize(char* const* strings, DWORD count) {
  SIZE_T size = 4;
  for (DWORD i = 0; i < count; ++i) size += (strings[i] ? std::strlen(strings[i]) : 0) + 1;
  return size;
}

bool PutStrings(ReplyWriter& writer, char* const* strings, DWORD count) {
  if (!writer.PutDword(count)) return false;
  for (DWORD i = 0; i < count; ++i) {
    const char* text = strings[i] ? strings[i] : "";
    if (!writer.Put(text, std::strlen(text) + 1)) return false;
  }
  return true;
}

}  // namespace

BOOL ReadRequest(HANDLE pipe, MessageBody* body, DWORD* code, WORD* version) {
  MessageHeader header{};
  if (!ReadHeader(pipe, &header)) return FALSE;
  if (header.bodyLength > CurrentRequestLimits().max_request_body) {
    WriteStatus(pipe, BATCH_ERR_BAD_BODY);
    return FALSE;
  }
  *code = header.code;
  *version = header.version;
  DWORD status = 0;
  BYTE* raw = ReadBody(pipe, header.bodyLength, &status);
  if (!raw) {
    WriteStatus(pipe, status);
    return FALSE;
  }
  InitBody(body);
  BOOL decoded = DecodeBody(raw, header.bodyLength, body);
  LocalFree(raw);
  if (!decoded) {
    FreeBody(body);
    WriteStatus(pipe, BATCH_ERR_BAD_BODY);
    return FALSE;
  }
  return TRUE;
}

BOOL WriteReply(HANDLE pipe, DWORD code, const MessageBody& body, WORD version) {
  if ((body.numberCount && !body.numbers) || (body.stringCount && !body.strings) ||
      (body.string2Count && !body.strings2) || (body.blobCount && !body.blobs))
    return platform::Fail(ERROR_INVALID_PARAMETER);
  SIZE_T size = 4 + 4 * static_cast<SIZE_T>(body.numberCount);
  size += StringsSize(body.strings, body.stringCount);
  size += StringsSize(body.strings2, body.string2Count);
  size += 4;
  for (DWORD i = 0; i < body.blobCount; ++i) {
    if (body.blobs[i].length && !body.blobs[i].data) return platform::Fail(ERROR_INVALID_PARAMETER);
    size += 4 + static_cast<SIZE_T>(body.blobs[i].length);
  }
  if (size > 0xFFFFFFFFu) return platform::Fail(ERROR_ARITHMETIC_OVERFLOW);
  MessageHeader header{qclient::kMessageMagic, version, 0, code, static_cast<DWORD>(size)};
  // The staging buffer is too large for a connection thread's stack to spare.
  auto* writer = new (std::nothrow) ReplyWriter(pipe);
  if (!writer) return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
  bool ok = writer->Put(&header, sizeof header) && writer->PutDword(body.numberCount);
  for (DWORD i = 0; ok && i < body.numberCount; ++i) ok = writer->PutDword(body.numbers[i]);
  ok = ok && PutStrings(*writer, body.strings, body.stringCount) &&
       PutStrings(*writer, body.strings2, body.string2Count) && writer->PutDword(body.blobCount);
  for (DWORD i = 0; ok && i < body.blobCount; ++i) {
    ok = writer->PutDword(body.blobs[i].length);
    if (ok && body.blobs[i].length) ok = writer->Put(body.blobs[i].data, body.blobs[i].length);
  }
  ok = ok && writer->Flush();
  delete writer;
  return ok;
}
