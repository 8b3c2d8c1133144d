// The queues' affinity functions: found in kernel32, or in the helper affin when the system module
// lacks them; masks checked against the process's processors and applied to a thread.
#include "queue/affinity.h"

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/resource.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "testing/test_instance.h"

namespace {

class Affinity : public testing::Test {
 protected:
  // The loaded functions and the module name outlive a test, so both are reset to keep one test
  // from affecting the next.
  void TearDown() override {
    queue::UnloadAffinityFunctions();
    queue::SetAffinitySystemModuleForTesting(nullptr);
  }
  platform_test::TemporaryInstance instance_;
};

TEST_F(Affinity, MasksAreCheckedAgainstTheProcessAndAppliedToAThread) {
  EXPECT_FALSE(queue::IsValidAffinityMask(1));  // nothing loaded yet
  EXPECT_TRUE(queue::IsValidAffinityMask(0));
  ASSERT_TRUE(queue::LoadAffinityFunctions());
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  // Isolates the lowest set bit: for a process mask of 1100 in binary, ~process + 1 ends in 0100,
  // and the AND leaves 0100.
  DWORD lowest = static_cast<DWORD>(process & (~process + 1));
  EXPECT_TRUE(queue::IsValidAffinityMask(lowest));
  EXPECT_TRUE(queue::IsValidAffinityMask(static_cast<DWORD>(process)));
  // Picks the lowest processor the process lacks, e.g. 1000 for a mask of 0111. When the low 32
  // bits are all set there is no such bit to try.
  if ((~process & 0xFFFFFFFFu) != 0)
    EXPECT_FALSE(queue::IsValidAffinityMask(static_cast<DWORD>(~process & (~process + 1))));
  EXPECT_TRUE(queue::ApplyJobAffinity(0, GetCurrentProcess(), nullptr));
  ASSERT_TRUE(queue::ApplyJobAffinity(lowest, GetCurrentProcess(), GetCurrentThread()));
  // SetThreadAffinityMask returns the previous mask, so this one call proves that `lowest` was
  // applied and also gives the thread its processors back.
  EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), process), lowest);
}

TEST_F(Affinity, TheHelperStandsInForASystemModuleWithoutThem) {
  queue::SetAffinitySystemModuleForTesting("no-such-system-module");
  ASSERT_TRUE(queue::LoadAffinityFunctions());
  // affin sees one processor.
  EXPECT_TRUE(queue::IsValidAffinityMask(1));
  EXPECT_FALSE(queue::IsValidAffinityMask(2));
  EXPECT_TRUE(queue::ApplyJobAffinity(1, GetCurrentProcess(), GetCurrentThread()));
  // Mask 3 includes processor 0, which exists here, and is still refused: one missing processor is
  // enough.
  EXPECT_FALSE(queue::ApplyJobAffinity(3, GetCurrentProcess(), GetCurrentThread()));
  EXPECT_NE(GetModuleHandleA("affin"), nullptr);
  queue::UnloadAffinityFunctions();
  EXPECT_EQ(GetModuleHandleA("affin"), nullptr);
  EXPECT_FALSE(queue::IsValidAffinityMask(1));
}

}  // namespace
