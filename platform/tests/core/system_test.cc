/*
 * Tests what the platform reports about the machine, its version, directories, environment, user
 * and settings. Many expected values come from defaults that a test then changes with
 * WriteSetting, after which the same query must give the new answer without a restart. The string
 * queries share a pattern of a short buffer that reports the size needed, but they differ in
 * whether a count includes the terminator. Environment variables and the instance root belong to
 * the whole process, so the tests that change them also clear them.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "testing/test_instance.h"

namespace {

// A new fixture object is built for each test, so settings written by one test go to that test's
// own instance.
class SystemInfo : public testing::Test {
 protected:
  platform_test::TemporaryInstance instance_;
};

TEST_F(SystemInfo, ComputerNameDefaultsToTheHostNameInUpperCase) {
  char host[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it had to be cut.
  gethostname(host, sizeof host - 1);
  std::string expected(host);
  // Without a dot, find gives npos and substr keeps the whole name. The domain is dropped before
  // the cut to 15, so it takes up none of those characters.
  expected = expected.substr(0, expected.find('.'));
  for (char& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  expected = expected.substr(0, 15);
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(std::string(name), expected);
  EXPECT_EQ(size, expected.size());
}

TEST_F(SystemInfo, ComputerNameSettingIsCutToFifteenAndSizeProtocolHolds) {
  ASSERT_TRUE(platform::WriteSetting("computername", "averylongcomputername"));
  char name[16];
  DWORD size = 4;
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameA(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  // A failed call reports 16, the 15 characters plus the terminator, while the successful one
  // below reports 15 without it.
  EXPECT_EQ(size, 16u);
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_STREQ(name, "AVERYLONGCOMPUT");
  EXPECT_EQ(size, 15u);
}

TEST_F(SystemInfo, VersionIsTheReportedOneAndSettable) {
  DWORD version = GetVersion();
  // The low word holds the major version in its low byte and the minor version in its high byte,
  // so 3.51 reads as 3 and then 51.
  EXPECT_EQ(LOBYTE(LOWORD(version)), 3);
  EXPECT_EQ(HIBYTE(LOWORD(version)), 51);
  EXPECT_EQ(version & 0x80000000u, 0u);  // Windows NT
  OSVERSIONINFOA info{};
  SetLastError(0);
  // The structure's size field is still 0 here, and the call refuses a structure that does not
  // state its size.
  EXPECT_FALSE(GetVersionExA(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 3u);
  EXPECT_EQ(info.dwMinorVersion, 51u);
  EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  ASSERT_TRUE(platform::WriteSetting("version", "4.0.1381"));
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 4u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 1381u);
  // For 4.0.1381 the minor byte is 0 and the build number fills the high word.
  EXPECT_EQ(GetVersion(), 4u | (1381u << 16));
  ASSERT_TRUE(platform::WriteSetting("version", "3.10.0"));
  ASSERT_TRUE(platform::WriteSetting("platformid", "win32s"));
  // The minor version 10 moves to the second byte, and the top bit now marks a platform other than
  // NT.
  EXPECT_EQ(GetVersion(), 0x80000000u | 3u | (10u << 8));
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32s));
}

TEST_F(SystemInfo, DirectoriesLieUnderTheInstanceRootWithTheSizeProtocol) {
  std::string expected = instance_.root() + "/windows/system32";
  char small[4];
  // Too small a buffer returns the length plus 1 for the terminator; success returns the length
  // alone. A caller can thus compare the result with its buffer size.
  EXPECT_EQ(GetSystemDirectoryA(small, sizeof small), expected.size() + 1);
  char buffer[MAX_PATH];
  EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), expected.size());
  EXPECT_EQ(std::string(buffer), expected);
  // The 8 is the length of "/windows".
  EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), instance_.root().size() + 8);
}

TEST_F(SystemInfo, ProcessorTypeComesFromTheSetting) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwProcessorType, static_cast<DWORD>(PROCESSOR_INTEL_PENTIUM));
  EXPECT_EQ(info.wProcessorLevel, 5);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  ASSERT_TRUE(platform::WriteSetting("processortype", "486"));
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwProcessorType, 486u);
}

TEST(Environment, VariablesAreCaseInsensitiveWithTheSizeProtocol) {
  ASSERT_TRUE(SetEnvironmentVariableA("Qarden_Test_Var", "value"));
  char buffer[16];
  EXPECT_EQ(GetEnvironmentVariableA("QARDEN_TEST_VAR", buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "value");
  // "value" needs 5 characters and a terminator, so a buffer of 3 gets the answer 6.
  EXPECT_EQ(GetEnvironmentVariableA("qarden_test_var", buffer, 3), 6u);
  // A null value deletes the variable.
  ASSERT_TRUE(SetEnvironmentVariableA("QARDEN_TEST_VAR", nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QARDEN_TEST_VAR", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  // The equals sign separates name from value, so it cannot be part of a name.
  EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
  EXPECT_FALSE(SetEnvironmentVariableA("", "x"));
}

TEST(Environment, ExpandReplacesKnownNamesAndKeepsUnknownOnes) {
  ASSERT_TRUE(SetEnvironmentVariableA("QX_HOME", "/home/q"));
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"%QX_HOME%\\bin", "/home/q\\bin"},   {"%qx_home%%QX_HOME%", "/home/q/home/q"},
      {"%NOT_SET_QX%/x", "%NOT_SET_QX%/x"}, {"100% sure", "100% sure"},
      {"%%QX_HOME%", "%/home/q"},           {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The first call just measures. Its count includes the terminator, so the string made from it
    // has room for the complete result.
    DWORD needed = ExpandEnvironmentStringsA(c.source, nullptr, 0);
    EXPECT_EQ(needed, strlen(c.expected) + 1);
    std::string out(needed, '\0');
    EXPECT_EQ(ExpandEnvironmentStringsA(c.source, out.data(), needed), needed);
    EXPECT_STREQ(out.c_str(), c.expected);
  }
  SetEnvironmentVariableA("QX_HOME", nullptr);
}

TEST(Environment, BlockListsEveryVariable) {
  ASSERT_TRUE(SetEnvironmentVariableA("QX_BLOCK", "1"));
  LPSTR block = GetEnvironmentStringsA();
  ASSERT_NE(block, nullptr);
  bool found = false;
  // The block is a run of terminated strings closed by an empty one; adding 1 to the length steps
  // over each terminator.
  for (const char* entry = block; *entry; entry += strlen(entry) + 1)
    found = found || strcmp(entry, "QX_BLOCK=1") == 0;
  EXPECT_TRUE(found);
  EXPECT_TRUE(FreeEnvironmentStringsA(block));
  SetEnvironmentVariableA("QX_BLOCK", nullptr);
}

TEST(Identity, ProcessAndUser) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  char name[UNLEN + 1];
  DWORD size = 1;
  EXPECT_FALSE(GetUserNameA(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(size, 1u);
  ASSERT_TRUE(GetUserNameA(name, &size));
  // Here the size counts the terminator on success too, unlike that of GetComputerNameA.
  EXPECT_EQ(size, strlen(name) + 1);
}

TEST(Instance, RootComesFromTheOverrideThenTheVariable) {
  platform::SetInstanceRoot("");
  setenv(platform::kInstanceRootVariable, "/tmp/qarden-root-from-env", 1);
  EXPECT_EQ(platform::InstanceRoot(), "/tmp/qarden-root-from-env");
  unsetenv(platform::kInstanceRootVariable);
  // With the variable removed, the lookup falls back to the built-in default.
  EXPECT_EQ(platform::InstanceRoot(), platform::kDefaultInstanceRoot);
  platform::SetInstanceRoot("/tmp/qarden-override");
  EXPECT_EQ(platform::InstancePath("registry.db"), "/tmp/qarden-override/registry.db");
  platform::SetInstanceRoot("");
}

TEST_F(SystemInfo, SettingsAreReadAgainWhenTheFileChanges) {
  EXPECT_EQ(platform::Setting("missing", "fallback"), "fallback");
  // Written as "Drives" and read as "drives", so the case of a key does not matter. The map also
  // turns the letter d into D and skips the space after the semicolon.
  ASSERT_TRUE(platform::WriteSetting("Drives", "d=/srv/d; C=/"));
  EXPECT_EQ(platform::Setting("drives"), "d=/srv/d; C=/");
  auto map = platform::DriveMap();
  EXPECT_EQ(map['D'], "/srv/d");
  EXPECT_EQ(map['C'], "/");
  ASSERT_TRUE(platform::WriteSetting("drives", "E=/e"));
  // The new value replaces the old list as a whole, so D must vanish and not linger from the
  // earlier map.
  EXPECT_EQ(platform::DriveMap().count('D'), 0u);
}

TEST_F(SystemInfo, ANewSettingsFileIsOwnerOnlyAndARewrittenOneKeepsItsMode) {
  std::string path = instance_.root() + "/platform.conf";
  ASSERT_TRUE(platform::WriteSetting("version", "4.0"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 0640 differs from the 0600 of a new file, so a rewrite that fell back to the initial mode
  // would show.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(platform::WriteSetting("version", "3.51"));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(platform::Setting("version"), "3.51");
}

}  // namespace

#include <pwd.h>

#include "platform/handle.h"
#include "platform/token.h"

namespace {

TEST(Identity, UserNameFollowsImpersonation) {
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody || geteuid() != 0) GTEST_SKIP() << "needs root and the account nobody";
  HANDLE token = platform::CreateTokenForUnixAccount(nobody->pw_uid);
  ASSERT_NE(token, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  char name[UNLEN + 1];
  DWORD size = sizeof name;
  BOOL named = GetUserNameA(name, &size);
  // Reverts before the result is asserted: a failed ASSERT leaves the test at once, and the thread
  // would go on as nobody into later tests.
  RevertToSelf();
  CloseHandle(token);
  ASSERT_TRUE(named);
  EXPECT_STREQ(name, "nobody");
  // The first call stored the length of the name here, so the full buffer size has to be set
  // again.
  size = sizeof name;
  ASSERT_TRUE(GetUserNameA(name, &size));
  EXPECT_STRNE(name, "nobody");
}

}  // namespace
