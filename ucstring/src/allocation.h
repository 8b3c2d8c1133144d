// The library's one allocator: every array GUserText owns or uses for a moment comes from here,
// and every failure becomes a GMemoryException. Tests can make it fail (ucstring/testing.h).
#pragma once

#include <cstddef>

#include "ucstring/user_text.h"

namespace ucstring_internal {

// `count` elements of uninitialised storage, never null; throws GMemoryException.
void* AllocateBytes(size_t bytes);
inline WCHAR* AllocateUnits(size_t count) {
  return static_cast<WCHAR*>(AllocateBytes(count * sizeof(WCHAR)));
}
inline char* AllocateChars(size_t count) { return static_cast<char*>(AllocateBytes(count)); }
void FreeBytes(void* block);

// An array with some room inline and the heap beyond it, for temporary work.
template <typename T, size_t kInline>
class ScratchArray {
 public:
  explicit ScratchArray(size_t count)
      : data_(count <= kInline ? inline_ : static_cast<T*>(AllocateBytes(count * sizeof(T)))),
        count_(count) {}
  ~ScratchArray() {
    if (data_ != inline_) FreeBytes(data_);
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  T* data() { return data_; }
  size_t size() const { return count_; }
  T& operator[](size_t index) { return data_[index]; }

 private:
  T inline_[kInline];
  T* data_;
  size_t count_;
};

// Owns one block from AllocateBytes.
template <typename T>
class ScopedBlock {
 public:
  explicit ScopedBlock(T* block = nullptr) : block_(block) {}
  ~ScopedBlock() { FreeBytes(block_); }
  ScopedBlock(const ScopedBlock&) = delete;
  ScopedBlock& operator=(const ScopedBlock&) = delete;
  T* get() const { return block_; }
  void reset(T* block) {
    FreeBytes(block_);
    block_ = block;
  }
  T* release() {
    T* block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  T* block_;
};

}  // namespace ucstring_internal
