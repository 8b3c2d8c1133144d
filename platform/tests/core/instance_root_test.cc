// The instance root is always absolute: a relative name is taken from the current directory, so
// that it names the same folder after the process (or a service it starts) changes directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/instance.h"
#include "testing/test_instance.h"

namespace {

TEST(InstanceRoot, ARelativeRootIsMadeAbsoluteAgainstTheCurrentDirectory) {
  platform_test::TemporaryInstance instance;
  std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(instance.root().c_str()), 0);
  struct Case {
    const char* given;
    std::string expected;
  } cases[] = {
      {"data", instance.root() + "/data"},
      {"./data/", instance.root() + "/data"},
      {"a/../data", instance.root() + "/data"},
      {"/srv/qarden", "/srv/qarden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    platform::SetInstanceRoot(c.given);
    EXPECT_EQ(platform::InstanceRoot(), c.expected);
    const char* exported = std::getenv(platform::kInstanceRootVariable);
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(std::string(exported), c.expected) << "children inherit the absolute root";
    EXPECT_EQ(platform::InstancePath("platform.conf"), c.expected + "/platform.conf");
  }
  platform::SetInstanceRoot(instance.root());
  ASSERT_EQ(chdir(previous.c_str()), 0);
}

}  // namespace
