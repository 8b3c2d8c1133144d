// Test helper: a fresh instance root in a temporary directory for the life of a fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/instance.h"

namespace platform_test {

class TemporaryInstance {
 public:
  TemporaryInstance() {
    char pattern[] = "/tmp/qarden-test-XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = made ? made : "/tmp";
    platform::SetInstanceRoot(root_);
  }
  ~TemporaryInstance() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    platform::SetInstanceRoot("");
  }
  TemporaryInstance(const TemporaryInstance&) = delete;
  TemporaryInstance& operator=(const TemporaryInstance&) = delete;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace platform_test
