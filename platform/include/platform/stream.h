// Byte streams: the minimal IStream interface (sequential Read and Write with HRESULT results)
// and a memory-backed stream with fault injection, for the stream forms of objects and their tests.
#pragma once

#include <utility>
#include <vector>

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define STG_E_INVALIDPOINTER ((HRESULT)0x80030009L)

// A sequential byte stream with one position shared by reading and writing. Implementations
// report success with S_OK, a read that ends early at the end of the data with S_FALSE (and the
// bytes it did read), and failures with an error HRESULT. `bytes_read` / `bytes_written` may be
// null; when given they always receive the number of bytes moved, also on failure. Objects are
// owned by whoever created them; the interface has no reference counting.
struct IStream {
  virtual ~IStream() = default;
  virtual HRESULT Read(void* buffer, ULONG bytes, ULONG* bytes_read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG bytes, ULONG* bytes_written) = 0;
};
typedef IStream* LPSTREAM;

namespace platform {

// A stream over a byte vector. Writing at the position overwrites and extends the data; reading
// takes bytes from the position on. Not thread-safe: one object, one thread at a time.
class MemoryStream final : public IStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<BYTE> data) : data_(std::move(data)) {}

  HRESULT Read(void* buffer, ULONG bytes, ULONG* bytes_read) override;
  HRESULT Write(const void* buffer, ULONG bytes, ULONG* bytes_written) override;

  const std::vector<BYTE>& Data() const { return data_; }
  size_t Position() const { return position_; }
  // Moves the position back to the start, so that what was written can be read.
  void Rewind() { position_ = 0; }

  // Fault injection: after `bytes` more bytes have been read (written), the operation that would
  // go beyond moves only up to that point and fails with `result`, as do all later ones, until
  // the next call. Pass 0 to fail at once.
  void FailReadsAfter(ULONG bytes, HRESULT result = STG_E_READFAULT);
  void FailWritesAfter(ULONG bytes, HRESULT result = STG_E_MEDIUMFULL);

 private:
  std::vector<BYTE> data_;
  size_t position_ = 0;
  bool read_limited_ = false;
  ULONG read_budget_ = 0;
  HRESULT read_failure_ = S_OK;
  bool write_limited_ = false;
  ULONG write_budget_ = 0;
  HRESULT write_failure_ = S_OK;
};

}  // namespace platform

#pragma GCC visibility pop
