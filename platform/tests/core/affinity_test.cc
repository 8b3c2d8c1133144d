// Processor affinity: the process mask, restricting a thread (running, or made suspended) to part
// of it, the refusals, and finding both calls by name in the system module "kernel32".
#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/resource.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

// Checks the affinity calls with masks derived from the processors the process really has, so no
// test assumes a particular processor. LowestBit picks one of them: for 0b1100, ~mask + 1 ends in
// 0100, and the AND leaves 0b0100. Since setting a thread's mask returns the previous one, the
// tests also use that call to read the mask in force.
DWORD_PTR LowestBit(DWORD_PTR mask) { return mask & (~mask + 1); }

TEST(Affinity, ProcessMaskIsWithinTheSystemMask) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_NE(process, 0u);
  // Subset check: process 0b0101 within system 0b0111 leaves 0, while any extra process bit would
  // remain.
  EXPECT_EQ(process & ~system, 0u);
  EXPECT_FALSE(GetProcessAffinityMask(reinterpret_cast<HANDLE>(0x1234), &process, &system));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

struct ThreadMasks {
  DWORD_PTR before = 0;
  DWORD_PTR inside = 0;
};

// Learns the thread's mask from the return value of a set, which also widens the thread to the
// whole process mask; that does not matter, as the routine returns at once.
DWORD WINAPI ReadOwnMask(LPVOID parameter) {
  auto* masks = static_cast<ThreadMasks*>(parameter);
  DWORD_PTR process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  // Setting the same mask again returns the one in force.
  masks->inside = SetThreadAffinityMask(GetCurrentThread(), process);
  return 0;
}

TEST(Affinity, ASuspendedThreadStartsWithItsMaskAndTheCallingThreadChangesItsOwn) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  DWORD_PTR one = LowestBit(process);

  ThreadMasks masks;
  // Suspended, so the mask is in place before ReadOwnMask runs. The routine writes to masks on
  // this stack frame, so the wait below must finish before the test returns.
  HANDLE thread = CreateThread(nullptr, 0, ReadOwnMask, &masks, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(SetThreadAffinityMask(thread, one), process);
  ResumeThread(thread);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(masks.inside, one);
  // The thread has ended: its handle takes no mask.
  EXPECT_EQ(SetThreadAffinityMask(thread, one), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(thread);

  DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), one);
  EXPECT_EQ(before, process);
  // Also puts the full mask back, as later tests may run on this same thread.
  EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), process), one);
}

TEST(Affinity, RefusesAnEmptyMaskAndProcessorsOutsideTheProcess) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // With every bit of the mask in use there is no outside processor to ask for. Otherwise the
  // lowest clear bit is one: process 0b1111 gives 0b10000.
  if (~process != 0) {
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), LowestBit(~process)), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Affinity, Kernel32ExposesBothCallsByName) {
  for (const char* name : {"kernel32", "KERNEL32.DLL"}) {
    SCOPED_TRACE(name);
    HMODULE module = LoadLibraryA(name);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetModuleHandleA(name), module);
    EXPECT_EQ(GetProcAddress(module, "GetProcessAffinityMask"),
              reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetProcessAffinityMask)));
    EXPECT_EQ(GetProcAddress(module, "SetThreadAffinityMask"),
              reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&SetThreadAffinityMask)));
    // CreateThread exists in the platform, yet this module does not offer it by name: being linked
    // in is not enough to be found.
    EXPECT_EQ(GetProcAddress(module, "CreateThread"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Balances the LoadLibraryA; GetModuleHandleA took no reference.
    EXPECT_TRUE(FreeLibrary(module));
  }
}

}  // namespace
