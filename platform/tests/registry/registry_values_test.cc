// Several values of a key read as one state and changed in one transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "registry_test_util.h"
#include "testing/test_instance.h"

namespace registry_test {
namespace {

// Exercises reading and updating several registry values as a unit, through
// platform::QueryRegistryValues and platform::UpdateRegistryValues. A test names the values it
// wants in a vector and finds each result by its position there. An update passes the current
// state to a callback, which edits it in place; the callback's return code decides whether the
// edits reach the key. The later tests race writers and readers on a pair of counters that must
// stay equal.
std::vector<platform::RegistryValue> Named(std::initializer_list<const char*> names) {
  std::vector<platform::RegistryValue> values;
  for (const char* name : names) values.push_back({name});
  return values;
}

// Data that is not exactly four bytes gives 0, so a value not yet written counts as 0 and the
// counter tests need no setup: the first update turns 0 and 0 into 1 and 1.
DWORD AsDword(const platform::RegistryValue& value) {
  DWORD number = 0;
  if (value.data.size() == sizeof number) std::memcpy(&number, value.data.data(), sizeof number);
  return number;
}

// Sets the present flag as well as the data, since clearing that flag is how an update drops a
// value. The bytes go in host order, which is what AsDword copies back.
void PutDword(platform::RegistryValue* value, DWORD number) {
  value->present = true;
  value->type = REG_DWORD;
  value->data.assign(reinterpret_cast<BYTE*>(&number), reinterpret_cast<BYTE*>(&number) + 4);
}

class RegistryValues : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pair", &key_), 0); }
  // Declared before key_ and so destroyed after it: the key is closed while the temporary instance
  // still exists.
  platform_test::TemporaryInstance instance_;
  Key key_;
};

TEST_F(RegistryValues, UpdateWritesAndDropsTogetherOrNotAtAll) {
  ASSERT_EQ(SetBytes(key_.get(), "old", REG_BINARY, "x"), ERROR_SUCCESS);
  auto values = Named({"a", "b", "old"});
  ASSERT_EQ(platform::UpdateRegistryValues(key_.get(), &values,
                                           [](auto& current) {
                                             EXPECT_FALSE(current[0].present);
                                             EXPECT_TRUE(current[2].present);
                                             PutDword(&current[0], 1);
                                             PutDword(&current[1], 2);
                                             current[2].present = false;
                                             return LONG{ERROR_SUCCESS};
                                           }),
            ERROR_SUCCESS);
  auto read = Named({"a", "b", "old"});
  ASSERT_EQ(platform::QueryRegistryValues(key_.get(), &read), ERROR_SUCCESS);
  EXPECT_EQ(AsDword(read[0]), 1u);
  EXPECT_EQ(AsDword(read[1]), 2u);
  EXPECT_FALSE(read[2].present);

  // An update that fails leaves everything as it was.
  EXPECT_EQ(platform::UpdateRegistryValues(key_.get(), &values,
                                           [](auto& current) {
                                             // The 9 is already in the vector when the callback
                                             // fails, so the read below must still find 1 in the
                                             // key.
                                             PutDword(&current[0], 9);
                                             return LONG{ERROR_INVALID_DATA};
                                           }),
            ERROR_INVALID_DATA);
  ASSERT_EQ(platform::QueryRegistryValues(key_.get(), &read), ERROR_SUCCESS);
  EXPECT_EQ(AsDword(read[0]), 1u);
}

TEST_F(RegistryValues, ConcurrentUpdatesLoseNothingAndKeepThePairEqual) {
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto values = Named({"first", "second"});
        LONG rc = platform::UpdateRegistryValues(key_.get(), &values, [](auto& current) {
          // Runs inside the update, so an unequal pair seen here becomes an error code that the
          // check on rc reports.
          if (AsDword(current[0]) != AsDword(current[1])) return LONG{ERROR_INVALID_DATA};
          PutDword(&current[0], AsDword(current[0]) + 1);
          PutDword(&current[1], AsDword(current[1]) + 1);
          return LONG{ERROR_SUCCESS};
        });
        EXPECT_EQ(rc, ERROR_SUCCESS);
      }
    });
  for (auto& thread : threads) thread.join();
  auto read = Named({"first", "second"});
  ASSERT_EQ(platform::QueryRegistryValues(key_.get(), &read), ERROR_SUCCESS);
  // 4 threads times 25 rounds make 100 increments; two updates that started from the same number
  // would leave less.
  EXPECT_EQ(AsDword(read[0]), static_cast<DWORD>(kThreads * kRounds));
  EXPECT_EQ(AsDword(read[1]), static_cast<DWORD>(kThreads * kRounds));
}

TEST_F(RegistryValues, ReadersNeverSeeHalfAChange) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int r = 0; r < 100; ++r) {
      auto values = Named({"first", "second"});
      EXPECT_EQ(platform::UpdateRegistryValues(key_.get(), &values,
                                               [](auto& current) {
                                                 PutDword(&current[0], AsDword(current[0]) + 1);
                                                 PutDword(&current[1], AsDword(current[1]) + 1);
                                                 return LONG{ERROR_SUCCESS};
                                               }),
                ERROR_SUCCESS);
    }
    done = true;
  });
  int reads = 0, torn = 0;
  // Asking for at least one read keeps the test from passing with nothing checked when the writer
  // finishes first.
  while (!done || reads == 0) {
    auto read = Named({"first", "second"});
    ASSERT_EQ(platform::QueryRegistryValues(key_.get(), &read), ERROR_SUCCESS);
    if (AsDword(read[0]) != AsDword(read[1])) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(RegistryValues, RefusesWithoutAccessOrKey) {
  Key reader;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pair", 0, KEY_READ, reader.out()), 0);
  auto values = Named({"a"});
  auto unchanged = [](auto&) { return LONG{ERROR_SUCCESS}; };
  // The callback changes nothing, yet the update is refused: the handle's rights count, not the
  // edits.
  EXPECT_EQ(platform::UpdateRegistryValues(reader.get(), &values, unchanged), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::QueryRegistryValues(reader.get(), &values), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pair"), ERROR_SUCCESS);
  // key_ is still open but its key is gone, so both calls report the deletion rather than absent
  // values.
  EXPECT_EQ(platform::QueryRegistryValues(key_.get(), &values), ERROR_KEY_DELETED);
  EXPECT_EQ(platform::UpdateRegistryValues(key_.get(), &values, unchanged), ERROR_KEY_DELETED);
}

}  // namespace
}  // namespace registry_test
