// Helpers for GUserText tests: the units of a text as a std::u16string, a fixture with its own
// instance root and a chosen ANSI page, and a scope that switches the C library's locale.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>

#include "platform/instance.h"
#include "testing/test_instance.h"
#include "ucstring/user_text.h"

inline std::u16string Units(const GUserText& text) {
  return std::u16string(text.GetUnicodeBuffer(), static_cast<size_t>(text.GetLength()));
}

inline void PrintTo(const GUserText& text, std::ostream* out) {
  *out << ::testing::PrintToString(Units(text)) << " (capacity " << text.GetCapacity() << ")";
}

// The C library's locale for the life of the scope (the library's collation, case mapping and
// classification follow it); `ok()` is false when the locale is not installed.
class ScopedCLocale {
 public:
  explicit ScopedCLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedCLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_;
};

// A test with its own instance root whose ANSI page is 1252 unless a test sets another.
class TextTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAnsiPage("1252"); }
  static void SetAnsiPage(const char* page) { ASSERT_TRUE(platform::WriteSetting("acp", page)); }

  platform_test::TemporaryInstance instance_;
};

#define REQUIRE_LOCALE(scope)                                     \
  do {                                                            \
    if (!(scope).ok()) GTEST_SKIP() << "locale is not installed"; \
  } while (0)
