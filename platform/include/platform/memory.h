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

// Returns a block of `bytes` (zero-filled with LMEM_ZEROINIT), or null with
// ERROR_NOT_ENOUGH_MEMORY. A zero-byte request gives a valid, distinct block.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Resizes a block. Without LMEM_MOVEABLE a block that must grow beyond its room fails with
// ERROR_NOT_ENOUGH_MEMORY and stays as it was; with it the block may move. LMEM_ZEROINIT zeroes
// the grown part. Returns the (possibly new) block, or null with the last error.
HLOCAL LocalReAlloc(HLOCAL block, SIZE_T bytes, UINT flags);
// Returns null on success (a null block is ignored). A pointer whose header is not that of a live
// block is refused with ERROR_INVALID_HANDLE and returned; freeing a block twice is undefined, as
// on Win32.
HLOCAL LocalFree(HLOCAL block);
// The size asked for, or 0 with ERROR_INVALID_HANDLE.
SIZE_T LocalSize(HLOCAL block);
LPVOID LocalLock(HLOCAL block);
BOOL LocalUnlock(HLOCAL block);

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
