// affin: GetProcessAffinityMask and SetThreadAffinityMask for a system that has no processor
// affinity of its own. It sees a machine of one processor: every process and every thread runs on
// processor 0, and the only mask a thread takes is that one. Found by name (GetProcAddress).
#include "platform/error.h"
#include "platform/types.h"

namespace {

constexpr DWORD_PTR kOnlyProcessor = 1;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetProcessAffinityMask(HANDLE process,
                                                                   PDWORD_PTR process_mask,
                                                                   PDWORD_PTR system_mask) {
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!process_mask || !system_mask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *process_mask = kOnlyProcessor;
  *system_mask = kOnlyProcessor;
  return TRUE;
}

__attribute__((visibility("default"))) DWORD_PTR SetThreadAffinityMask(HANDLE thread,
                                                                       DWORD_PTR mask) {
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (mask != kOnlyProcessor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return kOnlyProcessor;
}

}  // extern "C"
