/*
 * Exercises loading a registry hive from a file under HKEY_USERS, unloading it and loading it
 * again, along with the refusals of both calls. The fixture keeps the hive files in a temporary
 * instance root and switches SeRestorePrivilege on before a test body and off after it; the
 * privilege belongs to the process token, so it is state the tests share. Where it cannot be
 * enabled the tests are skipped. A hive does not unload while a handle into it is open, so handles
 * are scoped or reset before the unload that must succeed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/token.h"
#include "registry_test_util.h"
#include "testing/test_instance.h"

using registry_test::Create;
using registry_test::Get;
using registry_test::Key;
using registry_test::SetBytes;
using registry_test::SubKeys;

namespace {

constexpr const char kUser[] = "S-1-22-1-1000";

// Enables or disables SeRestorePrivilege in the process token; false when it is not held.
bool SetRestorePrivilege(bool enable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid.LowPart = SE_RESTORE_PRIVILEGE;
  change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  // AdjustTokenPrivileges also returns TRUE when the token lacks the privilege and tells that only
  // through the last error, so both are tested, with no call in between that could overwrite the
  // error.
  bool ok = AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr) &&
            GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return ok;
}

class RegistryHiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SetRestorePrivilege(true)) GTEST_SKIP() << "the process does not hold SeRestorePrivilege";
  }
  // Runs after a skipped SetUp too, where the privilege cannot be changed, so the result is
  // ignored.
  void TearDown() override { SetRestorePrivilege(false); }

  std::string HiveFile(const char* name = "NTUSER.DAT") { return instance_.root() + "/" + name; }

  platform_test::TemporaryInstance instance_;
};

TEST_F(RegistryHiveTest, LoadedHiveAppearsUnderUsersAndKeepsItsData) {
  Key defaults;
  ASSERT_EQ(Create(HKEY_USERS, ".DEFAULT\\Environment", &defaults), ERROR_SUCCESS);
  // The test puts no NTUSER.DAT in the root first, so loading must also succeed for a file that
  // does not exist yet.
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, kUser, HiveFile().c_str()), ERROR_SUCCESS);
  {
    Key environment;
    ASSERT_EQ(Create(HKEY_USERS, std::string(kUser) + "\\Environment", &environment), 0);
    // The explicit length keeps the terminating NUL in the data: ten characters and the NUL make
    // 11 bytes.
    ASSERT_EQ(SetBytes(environment.get(), "PATH", REG_EXPAND_SZ, std::string("%HOME%/bin\0", 11)),
              ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(HKEY_USERS), (std::vector<std::string>{".DEFAULT", kUser}));
    DWORD sub_keys = 0, longest = 0;
    ASSERT_EQ(RegQueryInfoKeyA(HKEY_USERS, nullptr, nullptr, nullptr, &sub_keys, &longest, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(sub_keys, 2u);
    // The longest name is kUser with 13 characters, against 8 for ".DEFAULT"; the NUL is not
    // counted.
    EXPECT_EQ(longest, 13u);
    // The hive's root is removed by unloading, not by deleting it.
    EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, kUser), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegUnLoadKeyA(HKEY_USERS, kUser), ERROR_ACCESS_DENIED);  // a handle is open
  }
  // The inner scope has closed the handle into the hive. The one in defaults is still open, but it
  // lies outside the hive and must not hold up the unload.
  ASSERT_EQ(RegUnLoadKeyA(HKEY_USERS, kUser), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, (std::string(kUser) + "\\Environment").c_str(), 0, KEY_READ,
                          gone.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SubKeys(HKEY_USERS), std::vector<std::string>{".DEFAULT"});

  // The data lives in the hive file: loaded again (under another name), it is there.
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, "again", HiveFile().c_str()), ERROR_SUCCESS);
  Key environment;
  // The hive was loaded as "again" and the key made as "Environment", so this also checks that
  // lookup in a loaded hive ignores case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, "AGAIN\\environment", 0, KEY_READ, environment.out()), 0);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Get(environment.get(), "path", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(data, std::string("%HOME%/bin\0", 11));
  // An open handle would make the unload below fail with ERROR_ACCESS_DENIED, as it did above.
  environment.Reset();
  EXPECT_EQ(RegUnLoadKeyA(HKEY_USERS, "again"), ERROR_SUCCESS);
}

TEST_F(RegistryHiveTest, LoadAndUnloadRefuseWhatTheyCannotDo) {
  {
    // The block closes the stream, so the text is in the file before the load reads it.
    std::ofstream junk(HiveFile("junk.dat"));
    junk << "this is not a registry file, not even a database at all, just text";
  }
  Key defaults;
  ASSERT_EQ(Create(HKEY_USERS, ".DEFAULT", &defaults), ERROR_SUCCESS);
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, kUser, HiveFile().c_str()), ERROR_SUCCESS);
  std::string missing_dir = instance_.root() + "/no/such/dir/hive.dat";
  // The calls run in list order while the array is initialised, and the loop compares the results
  // afterwards. Each one therefore meets kUser loaded and .DEFAULT present as an ordinary key.
  struct Case {
    const char* what;
    LONG result;
    LONG expected;
  } cases[] = {
      {"same name again", RegLoadKeyA(HKEY_USERS, kUser, HiveFile("other.dat").c_str()),
       ERROR_ALREADY_EXISTS},
      {"name of a key", RegLoadKeyA(HKEY_USERS, ".default", HiveFile("other.dat").c_str()),
       ERROR_ALREADY_EXISTS},
      {"not a hive", RegLoadKeyA(HKEY_USERS, "junk", HiveFile("junk.dat").c_str()),
       ERROR_NOT_REGISTRY_FILE},
      {"no directory", RegLoadKeyA(HKEY_USERS, "lost", missing_dir.c_str()), ERROR_PATH_NOT_FOUND},
      {"under machine", RegLoadKeyA(HKEY_LOCAL_MACHINE, "x", HiveFile("x.dat").c_str()),
       ERROR_INVALID_PARAMETER},
      {"two names", RegLoadKeyA(HKEY_USERS, "a\\b", HiveFile("x.dat").c_str()),
       ERROR_INVALID_PARAMETER},
      {"no file", RegLoadKeyA(HKEY_USERS, "x", nullptr), ERROR_INVALID_PARAMETER},
      {"unload unknown", RegUnLoadKeyA(HKEY_USERS, "unknown"), ERROR_FILE_NOT_FOUND},
      {"unload a key", RegUnLoadKeyA(HKEY_USERS, ".DEFAULT"), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
  }
  // The refused second load under this name must have left the first hive in place, so it still
  // unloads.
  EXPECT_EQ(RegUnLoadKeyA(HKEY_USERS, kUser), ERROR_SUCCESS);
}

TEST_F(RegistryHiveTest, LoadAndUnloadNeedTheRestorePrivilege) {
  // Loaded while the privilege is on, so that the unload refused below has a real hive to act on
  // and can fail only for want of the privilege.
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, kUser, HiveFile().c_str()), ERROR_SUCCESS);
  ASSERT_TRUE(SetRestorePrivilege(false));
  EXPECT_EQ(RegUnLoadKeyA(HKEY_USERS, kUser), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "second", HiveFile("second.dat").c_str()),
            ERROR_PRIVILEGE_NOT_HELD);
  ASSERT_TRUE(SetRestorePrivilege(true));
  EXPECT_EQ(RegUnLoadKeyA(HKEY_USERS, kUser), ERROR_SUCCESS);
}

}  // namespace
