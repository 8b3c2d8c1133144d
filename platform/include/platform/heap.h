// The C run time's heap check.
#pragma once

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define _HEAPEMPTY (-1)
#define _HEAPOK (-2)
#define _HEAPBADBEGIN (-3)
#define _HEAPBADNODE (-4)
#define _HEAPEND (-5)
#define _HEAPBADPTR (-6)

// Checks the process heap's bookkeeping: _HEAPOK when the allocator's statistics are consistent
// and a block can be taken and given back, _HEAPBADNODE otherwise.
int _heapchk();

#pragma GCC visibility pop
