// Memory that crosses module boundaries: buffers given to another module (replies, descriptors,
// formatted messages) are allocated with LocalAlloc and freed by the receiver with LocalFree.
// Only fixed memory exists: the handle of a block is its address.
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u  // file mappings only

// Local and global blocks come from one allocator: a block of either family may be passed to the
// calls of the other, and all of them may be called from any thread. The handle of a block is its
// address, and there is no lock count. A pointer that is not the start of a live block is refused
// with ERROR_INVALID_HANDLE (the block's header is checked, so a stray pointer may still be read
// out of bounds); using a block after it was freed is undefined, as on Win32. Flags other than
// *_MOVEABLE and *_ZEROINIT are ignored.

// Returns a block of `bytes` (zero-filled with LMEM_ZEROINIT), or null with
// ERROR_NOT_ENOUGH_MEMORY. A zero-byte request gives a valid, distinct block. The caller owns the
// block and frees it with LocalFree (or GlobalFree).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Resizes a block. Shrinking keeps it in place. Without LMEM_MOVEABLE growing fails with
// ERROR_NOT_ENOUGH_MEMORY (also within room a shrink left) and the block stays as it was; with it
// the block may move (the old address is then invalid). LMEM_ZEROINIT zeroes the grown part.
// Returns the (possibly new) block, or null with the last error (ERROR_INVALID_HANDLE for a bad
// block, which stays the caller's).
HLOCAL LocalReAlloc(HLOCAL block, SIZE_T bytes, UINT flags);
// Returns null on success (a null block is ignored). A pointer whose header is not that of a live
// block is refused with ERROR_INVALID_HANDLE and returned; freeing a block twice is undefined, as
// on Win32.
HLOCAL LocalFree(HLOCAL block);
// The size asked for (or last resized to), or 0 with ERROR_INVALID_HANDLE; a zero-byte block also
// gives 0 and leaves the last error as it was.
SIZE_T LocalSize(HLOCAL block);
// Returns the block's address itself, or null with ERROR_INVALID_HANDLE.
LPVOID LocalLock(HLOCAL block);
// Always FALSE, as for an unlocked Win32 block: the last error is ERROR_SUCCESS for a live block
// and ERROR_INVALID_HANDLE otherwise, so callers test GetLastError() after a FALSE.
BOOL LocalUnlock(HLOCAL block);

// The global family, with GMEM_* flags of the same values: GlobalAlloc is LocalAlloc (GMEM_MOVEABLE
// still gives a fixed block whose handle is its address, so GlobalLock of it returns the same
// pointer), GlobalReAlloc is LocalReAlloc, GlobalFree is LocalFree (null on success, the block with
// ERROR_INVALID_HANDLE for one that is not live), GlobalSize is LocalSize, GlobalLock is LocalLock
// and GlobalUnlock is LocalUnlock (always FALSE; ERROR_SUCCESS for a live block).
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
HGLOBAL GlobalFree(HGLOBAL block);
SIZE_T GlobalSize(HGLOBAL block);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);

// Whole pages, zero-filled when committed. MEM_RESERVE alone reserves address space without access;
// MEM_COMMIT on reserved pages makes them usable. VirtualFree with MEM_RELEASE and size 0 releases
// the whole region at its base address; MEM_DECOMMIT returns pages and keeps the reservation.
LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD allocation_type, DWORD protection);
BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD free_type);

#pragma GCC visibility pop
