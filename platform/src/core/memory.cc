// Local and global memory blocks (one allocator, a header before each block that records its size
// and marks it live) and page-granular virtual memory over mmap.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/syscall_table.h"
#include "platform/error.h"

namespace sys = platform::sys;

namespace {

// Serves the Local and Global calls from one malloc-based allocator and the Virtual calls from
// mmap. Each heap block is preceded by a BlockHeader; Allocate fills it in, and the other heap
// calls go through HeaderOf to check its mark before they use the block. Virtual memory has no
// header: VirtualAlloc records each reservation's base and length in Regions, and later commits,
// decommits and releases are checked against that map under its lock.
constexpr uint64_t kLiveMagic = 0x4c4f43414c4d454dull;  // marks a block LocalAlloc gave
constexpr uint64_t kFreedMagic = 0x46524545444d454dull;

// 16 bytes keep the block aligned as malloc's own memory.
struct alignas(16) BlockHeader {
  uint64_t magic;
  // The size the caller asked for, without the header. After a shrink it is less than what malloc
  // set aside.
  uint64_t size;
};

// Steps back 16 bytes from the caller's pointer to the header, so the pointer must be one that
// Allocate or Reallocate returned, not an address inside a block.
BlockHeader* HeaderOf(HLOCAL block) {
  if (!block) return nullptr;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  return header->magic == kLiveMagic ? header : nullptr;
}

HLOCAL Allocate(UINT flags, SIZE_T bytes) {
  // The 2^40 byte limit also keeps the addition of the header size from overflowing. A request for
  // 0 bytes still succeeds with a non-null block, because the header itself takes space.
  if (bytes > (static_cast<SIZE_T>(1) << 40)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* raw = (flags & LMEM_ZEROINIT) ? std::calloc(1, sizeof(BlockHeader) + bytes)
                                      : std::malloc(sizeof(BlockHeader) + bytes);
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  BlockHeader* header = static_cast<BlockHeader*>(raw);
  header->magic = kLiveMagic;
  header->size = bytes;
  return header + 1;
}

// Resizes a live block. On failure the result is null and the old block stays valid and unchanged,
// so the caller must keep its pointer until the call has succeeded.
HLOCAL Reallocate(HLOCAL block, SIZE_T bytes, UINT flags) {
  BlockHeader* header = HeaderOf(block);
  if (!header) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SIZE_T old_size = header->size;
  if (bytes <= old_size) {
    header->size = bytes;  // shrinking keeps the block where it is
    return block;
  }
  // Growing goes through realloc, which may move the block, so the caller has to permit that:
  // taking 100 bytes to 200 without LMEM_MOVEABLE fails.
  if (!(flags & LMEM_MOVEABLE)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The header is part of the reallocated memory, so the live mark travels with the data and only
  // the size needs updating.
  void* raw = std::realloc(header, sizeof(BlockHeader) + bytes);
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  header = static_cast<BlockHeader*>(raw);
  header->size = bytes;
  // Only the added part is cleared: growing from 100 to 160 bytes zeroes 60 bytes from offset 100.
  if (flags & LMEM_ZEROINIT)
    std::memset(reinterpret_cast<char*>(header + 1) + old_size, 0, bytes - old_size);
  return header + 1;
}

// Null means success, and a block that is not live comes back to the caller unchanged. Releasing
// null does nothing and succeeds.
HLOCAL Release(HLOCAL block) {
  if (!block) return nullptr;
  BlockHeader* header = HeaderOf(block);
  if (!header) {
    SetLastError(ERROR_INVALID_HANDLE);
    return block;
  }
  header->magic = kFreedMagic;
  std::free(header);
  return nullptr;
}

// A live block of 0 bytes also answers 0; only the failure sets the last error.
SIZE_T SizeOf(HLOCAL block) {
  BlockHeader* header = HeaderOf(block);
  if (!header) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return header->size;
}

// Reservations made by VirtualAlloc, by base address, so MEM_RELEASE with size 0 knows the length.
struct Regions {
  std::mutex lock;
  std::map<uintptr_t, size_t> sizes;
};

// Never destroyed, so that calls made while the process exits still find the map and its lock.
Regions& VirtualRegions() {
  static Regions* regions = new Regions;
  return *regions;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// PROT_NONE is 0, a valid answer, so an unsupported protection is reported as -1 and VirtualAlloc
// tests for a negative value.
int ProtectionOf(DWORD protection) {
  switch (protection) {
    case PAGE_NOACCESS:
      return PROT_NONE;
    case PAGE_READONLY:
      return PROT_READ;
    case PAGE_READWRITE:
      return PROT_READ | PROT_WRITE;
    default:
      return -1;
  }
}

}  // namespace

// Local and Global calls share these helpers, so a block from one family can be resized, measured
// or freed by the other.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return Allocate(flags, bytes); }
HLOCAL LocalReAlloc(HLOCAL block, SIZE_T bytes, UINT flags) {
  return Reallocate(block, bytes, flags);
}
HLOCAL LocalFree(HLOCAL block) { return Release(block); }
SIZE_T LocalSize(HLOCAL block) { return SizeOf(block); }
// A block's handle is its address, so locking only checks the mark and returns the same pointer.
LPVOID LocalLock(HLOCAL block) {
  if (!HeaderOf(block)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return block;
}
BOOL LocalUnlock(HLOCAL block) {
  // Fixed blocks have no lock count; Win32 answers FALSE with no error for them.
  SetLastError(HeaderOf(block) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
  return FALSE;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return Allocate(flags, bytes); }
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags) {
  return Reallocate(block, bytes, flags);
}
HGLOBAL GlobalFree(HGLOBAL block) { return Release(block); }
SIZE_T GlobalSize(HGLOBAL block) { return SizeOf(block); }
LPVOID GlobalLock(HGLOBAL block) { return LocalLock(block); }
BOOL GlobalUnlock(HGLOBAL block) { return LocalUnlock(block); }

// A null address maps a new region, even when only MEM_COMMIT is given. An address without
// MEM_RESERVE changes the protection of pages inside a recorded region.
LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protection) {
  int prot = ProtectionOf(protection);
  if (bytes == 0 || prot < 0 || !(type & (MEM_COMMIT | MEM_RESERVE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t page = PageSize();
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
  size_t length = (bytes + page - 1) / page * page;
  Regions& regions = VirtualRegions();
  if (address && !(type & MEM_RESERVE)) {
    // Committing pages of an existing reservation.
    uintptr_t begin = reinterpret_cast<uintptr_t>(address) / page * page;
    std::lock_guard<std::mutex> guard(regions.lock);
    // upper_bound finds the first region above begin, so the one before it is the only candidate.
    // With a region at 0x10000 of length 0x4000, begin 0x12000 steps back to it, and the range may
    // reach 0x14000 at most.
    auto it = regions.sizes.upper_bound(begin);
    if (it == regions.sizes.begin()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    --it;
    if (begin + length > it->first + it->second) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    if (mprotect(reinterpret_cast<void*>(begin), length, prot) != 0) {
      platform::FailWithErrno(errno);
      return nullptr;
    }
    return reinterpret_cast<void*>(begin);
  }
  if (address) {
    SetLastError(
        ERROR_INVALID_ADDRESS);  // placing a reservation at a chosen address is not offered
    return nullptr;
  }
  // A plain reservation is mapped without access, which holds the addresses until a later commit
  // opens pages with mprotect.
  int initial = (type & MEM_COMMIT) ? prot : PROT_NONE;
  void* mapped = sys::Mmap(nullptr, length, initial, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(regions.lock);
  regions.sizes[reinterpret_cast<uintptr_t>(mapped)] = length;
  return mapped;
}

BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD free_type) {
  Regions& regions = VirtualRegions();
  std::lock_guard<std::mutex> guard(regions.lock);
  if (free_type == MEM_RELEASE) {
    // Release takes the exact base address that VirtualAlloc returned; an address further inside
    // the region is not found.
    auto it = regions.sizes.find(reinterpret_cast<uintptr_t>(address));
    if (bytes != 0 || it == regions.sizes.end()) return platform::Fail(ERROR_INVALID_PARAMETER);
    // Unmapping and erasing happen under one lock. If another thread's mmap is given the same
    // address at once, it can record its region only after the old entry is gone.
    sys::Munmap(address, it->second);
    regions.sizes.erase(it);
    return TRUE;
  }
  if (free_type == MEM_DECOMMIT) {
    size_t page = PageSize();
    uintptr_t begin = reinterpret_cast<uintptr_t>(address) / page * page;
    auto it = regions.sizes.upper_bound(begin);
    if (it == regions.sizes.begin()) return platform::Fail(ERROR_INVALID_ADDRESS);
    --it;
    size_t length = bytes == 0 ? it->first + it->second - begin : (bytes + page - 1) / page * page;
    if (begin + length > it->first + it->second) return platform::Fail(ERROR_INVALID_ADDRESS);
    // Fresh anonymous pages in place: the contents go and a later commit sees zeros again.
    void* remapped = sys::Mmap(reinterpret_cast<void*>(begin), length, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (remapped == MAP_FAILED) return platform::FailWithErrno(errno);
    return TRUE;
  }
  return platform::Fail(ERROR_INVALID_PARAMETER);
}
