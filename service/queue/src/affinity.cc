// The processor-affinity functions shared by every queue, looked up once at start-up.
#include "queue/affinity.h"

#include <atomic>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/resource.h"

namespace queue {
namespace {

using GetProcessMaskRoutine = BOOL (*)(HANDLE, PDWORD_PTR, PDWORD_PTR);
using SetThreadMaskRoutine = DWORD_PTR (*)(HANDLE, DWORD_PTR);

// A null slot means the routine has not been found. The slots are atomic because the code below
// reads them without a lock.
std::atomic<GetProcessMaskRoutine> g_get_process_mask{nullptr};
std::atomic<SetThreadMaskRoutine> g_set_thread_mask{nullptr};
std::atomic<HMODULE> g_helper{nullptr};
constexpr char kHelperModule[] = "affin";

std::atomic<const char*> g_system_module{"kernel32"};
std::atomic<const char*> g_helper_module{kHelperModule};

template <typename Routine>
void LookUp(HMODULE module, const char* name, std::atomic<Routine>& slot) {
  // A filled slot is kept, so a routine found in the system module is not replaced by the
  // helper's, and a repeated load changes nothing already found.
  if (module && !slot.load())
    slot.store(reinterpret_cast<Routine>(reinterpret_cast<void*>(GetProcAddress(module, name))));
}

bool BothPresent() { return g_get_process_mask.load() && g_set_thread_mask.load(); }

bool ProcessMask(DWORD_PTR* mask) {
  DWORD_PTR system = 0;
  GetProcessMaskRoutine get = g_get_process_mask.load();
  return get && get(GetCurrentProcess(), mask, &system);
}

}  // namespace

BOOL LoadAffinityFunctions() {
  HMODULE system = LoadLibraryA(g_system_module.load());
  LookUp(system, "GetProcessAffinityMask", g_get_process_mask);
  LookUp(system, "SetThreadAffinityMask", g_set_thread_mask);
  if (BothPresent()) return TRUE;
  HMODULE helper = LoadLibraryA(g_helper_module.load());
  if (!helper) return FALSE;
  // The handle is kept even when the lookups below fail, so that UnloadAffinityFunctions can
  // release it.
  g_helper.store(helper);
  LookUp(helper, "GetProcessAffinityMask", g_get_process_mask);
  LookUp(helper, "SetThreadAffinityMask", g_set_thread_mask);
  if (BothPresent()) return TRUE;
  return platform::Fail(ERROR_PROC_NOT_FOUND);
}

void UnloadAffinityFunctions() {
  // The slots are emptied before the library goes, so a later load of a slot cannot yield an
  // address in an unmapped module. The exchange makes a second call free nothing.
  g_get_process_mask.store(nullptr);
  g_set_thread_mask.store(nullptr);
  if (HMODULE helper = g_helper.exchange(nullptr)) FreeLibrary(helper);
}

BOOL IsValidAffinityMask(DWORD mask) {
  if (mask == 0) return TRUE;
  DWORD_PTR process = 0;
  if (!BothPresent() || !ProcessMask(&process)) return FALSE;
  // With a process mask of 0x0F, mask 0x05 leaves 0 and passes, while 0x15 leaves 0x10 and is
  // refused.
  return (mask & ~process) == 0;
}

BOOL ApplyJobAffinity(DWORD mask, HANDLE, HANDLE thread) {
  if (mask == 0) return TRUE;
  DWORD_PTR process = 0;
  if (!BothPresent()) return platform::Fail(ERROR_PROC_NOT_FOUND);
  if (!ProcessMask(&process)) return FALSE;
  if (mask & ~process) return platform::Fail(ERROR_INVALID_PARAMETER);
  // SetThreadAffinityMask returns the thread's previous mask, or zero on failure, hence the
  // comparison.
  return g_set_thread_mask.load()(thread, mask) != 0;
}

void SetAffinitySystemModuleForTesting(const char* name) {
  g_system_module.store(name ? name : "kernel32");
}

void SetAffinityHelperModuleForTesting(const char* name) {
  g_helper_module.store(name ? name : kHelperModule);
}

}  // namespace queue
