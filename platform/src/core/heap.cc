// _heapchk over the C library's allocator statistics.
#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>

int _heapchk() {
  struct mallinfo2 info = mallinfo2();
  // The bytes in use cannot exceed what the arenas hold (main arena plus mapped blocks).
  if (info.uordblks > info.arena || info.fordblks > info.arena) return _HEAPBADNODE;
  void* probe = std::malloc(64);
  if (!probe) return _HEAPBADNODE;
  std::free(probe);
  return _HEAPOK;
}
