// scripts/new-instance makes the environment keys that jobs start from, and keeps what an
// administrator changed when it runs again.
#include <gtest/gtest.h>

#include <string>

#include "instance_cleanup.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "service_instance.h"
#include "testing/test_instance.h"

namespace {

// The test runs the set-up script as a separate command against a temporary instance and then
// reads the registry, so it judges the script only by the values it leaves. Query turns a failed
// lookup into a marker text, which lets a missing key or value show up as an ordinary mismatch.
// The script runs twice with the same command line, and the edit of PATH has to come between the
// runs, because only then can the second one show that it keeps a changed value.
std::string Query(HKEY root, const std::string& key, const char* name, DWORD* type) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return "<no key>";
  char data[256];
  DWORD size = sizeof data;
  LONG error = RegQueryValueExA(opened, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  // The string ends at the first zero byte in data, so the stored value must carry its terminator
  // and fit in 256 bytes.
  return error == ERROR_SUCCESS ? std::string(data) : "<no value>";
}

TEST(NewInstanceEnvironmentTest, MakesTheMachinesAndTheDefaultUsersEnvironment) {
  platform_test::TemporaryInstance instance;
  const std::string command = std::string(e2e::kSourceDir) + "/scripts/new-instance " +
                              instance.root() + " " + e2e::kBinDir + " >/dev/null";
  ASSERT_EQ(e2e::RunCommand(command), 0);
  struct Case {
    HKEY root;
    const char* key;
    const char* name;
    DWORD type;
    const char* value;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "PATH", REG_SZ, "/usr/local/bin:/usr/bin:/bin"},
      {HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "TEMP", REG_SZ, "/tmp"},
      {HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "windir", REG_EXPAND_SZ, "%SystemRoot%"},
      {HKEY_USERS, DEFAULT_USER_ENVIRONMENT_KEY, "TEMP", REG_SZ, "/tmp"},
      {HKEY_USERS, DEFAULT_USER_ENVIRONMENT_KEY, "TMP", REG_SZ, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    // Query leaves this at 0 when the key is missing, which equals neither REG_SZ nor
    // REG_EXPAND_SZ.
    DWORD type = 0;
    EXPECT_EQ(Query(c.root, c.key, c.name, &type), c.value);
    EXPECT_EQ(type, c.type);
  }

  // An administrator's value stays when the instance is made again.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // The size counts the terminating zero: 8 characters of /opt/bin and 1 make 9.
  ASSERT_EQ(RegSetValueExA(key, "PATH", 0, REG_SZ, reinterpret_cast<const BYTE*>("/opt/bin"), 9),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(e2e::RunCommand(command), 0);
  DWORD type = 0;
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, SYSTEM_ENVIRONMENT_KEY, "PATH", &type), "/opt/bin");
  e2e::RemoveInstanceRoot(instance.root());
}

}  // namespace
