// The batch pipe's descriptor and the start-up step that builds the first one.
#include "host/pipe_descriptor.h"

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "resources/identifiers.h"

namespace {

using PipeDescriptor = host_test::HostFixture;

// A DACL that is present but null grants access to everyone; an empty one would deny everyone.
TEST_F(PipeDescriptor, EveryCallerMayOpenThePipe) {
  PSECURITY_DESCRIPTOR descriptor = BuildStartupPipeDescriptor();
  ASSERT_NE(descriptor, nullptr);
  ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));
  // Each output starts at the opposite of its expected value, so a call that left one untouched
  // would fail the test.
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_FALSE(defaulted);
  LocalFree(descriptor);
  EXPECT_TRUE(host_test::ReadEvents().empty());
}

// Stands in for the descriptor builder. The last error is set before returning because the
// start-up's event takes its text from it: ERROR_NOT_ENOUGH_MEMORY is 8, hence "System error 8:"
// below.
PSECURITY_DESCRIPTOR NoDescriptor() {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST_F(PipeDescriptor, ADescriptorThatCannotBeBuiltStopsTheStartUpWithItsOwnEvent) {
  EXPECT_EQ(BuildStartupPipeDescriptor(NoDescriptor), nullptr);
  auto events = host_test::ReadEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, kEventDescriptorNotBuilt);  // not kEventListenerNotCreated
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(events[0].strings.size(), 1u);
  EXPECT_NE(events[0].strings[0].find("System error 8:"), std::string::npos)
      << events[0].strings[0];
}

}  // namespace
