// Processor affinity of the queues' jobs: GetProcessAffinityMask and SetThreadAffinityMask looked
// up once at start-up in the system module "kernel32", or, where it lacks them, in the outside
// library "affin". Shared by every queue.
#pragma once

#include "platform/types.h"

namespace queue {

// Looks both functions up ("kernel32" first, then "affin" for the missing ones). TRUE when both
// are found; FALSE with the last error otherwise (the ones found stay usable).
BOOL LoadAffinityFunctions();
// Forgets both functions and frees "affin" if it was loaded.
void UnloadAffinityFunctions();
// TRUE for mask 0, or when both functions are present and every bit of `mask` is set in the
// service process's affinity mask.
BOOL IsValidAffinityMask(DWORD mask);
// Mask 0 succeeds with nothing done; otherwise both functions must be present, `mask` must lie
// within the process's mask, and SetThreadAffinityMask(thread, mask) must succeed.
BOOL ApplyJobAffinity(DWORD mask, HANDLE process, HANDLE thread);

// Test seam: the module looked in first instead of "kernel32" (null restores it).
void SetAffinitySystemModuleForTesting(const char* name);
// Test seam: the helper looked in instead of "affin" (null restores it).
void SetAffinityHelperModuleForTesting(const char* name);

}  // namespace queue
