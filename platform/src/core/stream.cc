// The memory-backed IStream: a byte vector with one position, and budgets that make reads and
// writes fail at a chosen byte so that callers' error paths can be tested.
#include "platform/stream.h"

#include <algorithm>
#include <cstring>

namespace platform {

HRESULT MemoryStream::Read(void* buffer, ULONG bytes, ULONG* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  if (bytes != 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  // A position past the end counts as nothing left to read. The test has to come before the
  // subtraction, which is unsigned and would wrap to a huge count.
  size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
  size_t take = std::min<size_t>(bytes, available);
  bool fail = false;
  // A failing read still delivers what the budget allows: with 4 left and 10 wanted and available,
  // 4 bytes are copied, the position moves by 4 and the caller gets both the count 4 and the
  // failure. A read that uses up the budget exactly succeeds.
  if (read_limited_ && take > read_budget_) {
    take = read_budget_;
    fail = true;
  }
  if (take) std::memcpy(buffer, data_.data() + position_, take);
  position_ += take;
  if (read_limited_) read_budget_ -= static_cast<ULONG>(take);
  if (bytes_read) *bytes_read = static_cast<ULONG>(take);
  if (fail) return read_failure_;
  return take == bytes ? S_OK : S_FALSE;
}

HRESULT MemoryStream::Write(const void* buffer, ULONG bytes, ULONG* bytes_written) {
  if (bytes_written) *bytes_written = 0;
  if (bytes != 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
  size_t take = bytes;
  bool fail = false;
  if (write_limited_ && take > write_budget_) {
    take = write_budget_;
    fail = true;
  }
  // Only growth resizes, so overwriting inside the data keeps its tail. Writing from beyond the
  // end fills the gap with zeros.
  if (position_ + take > data_.size()) data_.resize(position_ + take);
  if (take) std::memcpy(data_.data() + position_, buffer, take);
  position_ += take;
  if (write_limited_) write_budget_ -= static_cast<ULONG>(take);
  if (bytes_written) *bytes_written = static_cast<ULONG>(take);
  return fail ? write_failure_ : S_OK;
}

void MemoryStream::FailReadsAfter(ULONG bytes, HRESULT result) {
  read_limited_ = true;
  read_budget_ = bytes;
  read_failure_ = result;
}

void MemoryStream::FailWritesAfter(ULONG bytes, HRESULT result) {
  write_limited_ = true;
  write_budget_ = bytes;
  write_failure_ = result;
}

}  // namespace platform
