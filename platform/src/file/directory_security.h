// Private: the mode a new directory takes from the DACL of the descriptor it is created with.
#pragma once

#include <sys/types.h>

#include "platform/security.h"

namespace platform {

// The directory's mode for `sd`: no DACL or a NULL one gives 0777; otherwise the owner's bits come
// from the access-allowed ACEs for the process's own account and the group's and others' bits from
// those for Everyone (list or read: r; add file, add subdirectory or write: w; traverse or execute:
// x; all: rwx); every other ACE grants nothing. False with the last error for a descriptor that
// cannot be read.
bool DirectoryModeFromDescriptor(PSECURITY_DESCRIPTOR sd, mode_t* mode);

// The rwx bits (4, 2, 1) an ACE's access mask gives, as above.
mode_t PosixBitsOfMask(DWORD mask);

}  // namespace platform
