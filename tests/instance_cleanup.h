// End-to-end test support: removing a test's instance root at its end, as part of the test. An
// instance that cannot be removed (a process still writing into it, a file left open) fails the
// test instead of staying behind in the temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace e2e {

inline void RemoveInstanceRoot(const std::string& root) {
  std::error_code error;
  std::filesystem::remove_all(root, error);
  if (error) {
    ADD_FAILURE() << "the instance " << root << " cannot be removed: " << error.message();
    return;
  }
  if (std::filesystem::exists(root, error))
    ADD_FAILURE() << "the instance " << root << " is still there after its removal";
}

}  // namespace e2e
