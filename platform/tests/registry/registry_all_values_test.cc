// ReadAllRegistryValues: every value of a key in one read, with names, types and data as stored,
// in name order; empty for a key without values; the access and deleted-key errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "testing/test_instance.h"

namespace {

// Small keys are built in a temporary instance and read back in bulk, and the result is compared
// with what was stored. CreateKey returns an open handle that the caller must close. Both tests
// also open their key again with a single narrower right, to show that access is checked against
// the handle used and not the key.
HKEY CreateKey(const char* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

TEST(ReadAllRegistryValues, ReturnsEveryValueAsStored) {
  platform_test::TemporaryInstance instance;
  HKEY key = CreateKey("SOFTWARE\\AllValues");
  // Four different bytes make the byte order visible: the value is stored as 04 03 02 01.
  DWORD number = 0x01020304;
  ASSERT_EQ(RegSetValueExA(key, "zeta", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4),
            ERROR_SUCCESS);
  // The size 5 counts the terminating null, which has to come back as part of the data.
  ASSERT_EQ(RegSetValueExA(key, "Alpha", 0, REG_SZ, reinterpret_cast<const BYTE*>("text"), 5),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "empty", 0, REG_MULTI_SZ, nullptr, 0), ERROR_SUCCESS);
  std::vector<platform::StoredRegistryValue> values;
  ASSERT_EQ(platform::ReadAllRegistryValues(key, &values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 3u);
  // Written as zeta, Alpha, empty, so the expected order cannot come from the order of writing.
  EXPECT_EQ(values[0].name, "Alpha");
  EXPECT_EQ(values[0].type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(values[0].data, std::string("text\0", 5));
  EXPECT_EQ(values[1].name, "empty");
  EXPECT_EQ(values[1].type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_TRUE(values[1].data.empty());
  EXPECT_EQ(values[2].name, "zeta");
  EXPECT_EQ(values[2].data, std::string("\x04\x03\x02\x01", 4));

  HKEY bare = CreateKey("SOFTWARE\\AllValues\\Bare");
  // The vector still holds three values from the read above, so this also shows that old content
  // is dropped.
  ASSERT_EQ(platform::ReadAllRegistryValues(bare, &values), ERROR_SUCCESS);
  EXPECT_TRUE(values.empty());
  HKEY write_only = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\AllValues", 0, KEY_SET_VALUE, &write_only),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::ReadAllRegistryValues(write_only, &values), ERROR_ACCESS_DENIED);
  // The key is deleted while `bare` is still open; the handle then reports the deletion and still
  // needs closing.
  ASSERT_EQ(RegDeleteKeyA(key, "Bare"), ERROR_SUCCESS);
  EXPECT_EQ(platform::ReadAllRegistryValues(bare, &values), ERROR_KEY_DELETED);
  EXPECT_EQ(platform::ReadAllRegistryValues(key, nullptr), ERROR_INVALID_PARAMETER);
  for (HKEY open : {key, bare, write_only}) RegCloseKey(open);
}

TEST(ReadRegistrySubkeyNames, ListsEverySubkeyInEnumerationOrder) {
  platform_test::TemporaryInstance instance;
  HKEY key = CreateKey("SOFTWARE\\Names");
  const std::string long_name(200, 'n');
  for (const std::string& name : {std::string("b"), std::string("A"), long_name})
    RegCloseKey(CreateKey(("SOFTWARE\\Names\\" + name).c_str()));
  std::vector<std::string> names;
  ASSERT_EQ(platform::ReadRegistrySubkeyNames(key, &names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", long_name}));
  HKEY values_only = nullptr;
  // KEY_QUERY_VALUE allows reading values but not listing subkeys, which needs
  // KEY_ENUMERATE_SUB_KEYS.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Names", 0, KEY_QUERY_VALUE, &values_only),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::ReadRegistrySubkeyNames(values_only, &names), ERROR_ACCESS_DENIED);
  RegCloseKey(values_only);
  RegCloseKey(key);
}

}  // namespace
