// Profiles: the drive form of POSIX paths, SID texts, the profile-list entry of an account and
// its hive (a file of the service's own under the instance root, loadable under HKEY_USERS by the
// entry's name), and the domain-controller query of a computer in no domain.
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/error.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/token.h"
#include "testing/test_instance.h"

namespace {

using platform_test::TemporaryInstance;

// A path belongs to the drive whose directory is its longest prefix of whole components. For
// "/srv/d/x/y" both C=/ and D=/srv/d match; D is longer, and the remainder "/x/y" becomes
// "D:\x\y". "/srv/dx" merely shares letters with /srv/d, so it stays on C. A relative path comes
// back unchanged.
TEST(ProfileTest, PosixPathsTakeTheDriveThatHoldsThemLongest) {
  TemporaryInstance instance;
  struct Case {
    const char* drives;
    const char* posix;
    const char* expected;
  } cases[] = {
      {"", "/home/ann", "C:\\home\\ann"},
      {"", "/", "C:\\"},
      {"C=/;D=/srv/d", "/srv/d/x/y", "D:\\x\\y"},
      {"C=/;D=/srv/d", "/srv/d", "D:\\"},
      {"C=/;D=/srv/d", "/srv/dx", "C:\\srv\\dx"},
      {"C=/;D=/srv/d/", "/srv/d/x", "D:\\x"},
      {"C=/opt;D=/srv", "/home/ann", "E:\\home\\ann"},  // E is still /
      {"", "relative/name", "relative/name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.drives) + " " + c.posix);
    // Each row replaces the setting left by the row before, so a mapping remembered from an
    // earlier row would fail here.
    ASSERT_TRUE(platform::WriteSetting("drives", c.drives));
    EXPECT_EQ(platform::DrivePathFromPosix(c.posix), c.expected);
  }
}

TEST(ProfileTest, SidTextsSpellEveryPart) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  // The authority is six bytes, most significant first, so a 5 in the last byte is the value 5
  // after "S-1-".
  SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  // InitializeSid fills in the header and the count; the three sub-authorities must be set before
  // the text is made. The last one exceeds 2147483647, so printing it as signed would give
  // -294967296, and the zero in the middle must not be dropped.
  ASSERT_TRUE(InitializeSid(sid, &nt, 3));
  *GetSidSubAuthority(sid, 0) = 5;
  *GetSidSubAuthority(sid, 1) = 0;
  *GetSidSubAuthority(sid, 2) = 4000000000u;
  EXPECT_EQ(platform::SidText(sid), "S-1-5-5-0-4000000000");
  // A count of zero sub-authorities makes these eight bytes a complete SID in length, so the
  // revision alone is what yields the empty text.
  BYTE bad[8] = {9, 0, 0, 0, 0, 0, 0, 5};  // revision 9
  EXPECT_EQ(platform::SidText(bad), "");
}

// Enables or disables SeRestorePrivilege in the process token, which hive loading needs.
void SetRestorePrivilege(bool enabled) {
  HANDLE token = nullptr;
  // A failed assertion here returns from this helper only; the calling test goes on and would fail
  // later, at the hive load.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid.LowPart = SE_RESTORE_PRIVILEGE;
  // Zero attributes disable the privilege without removing it from the token, so it can be enabled
  // again.
  change.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr));
  CloseHandle(token);
}

// Any failure, including a value larger than the buffer, gives "<missing>". The text ends at the
// first NUL, so stored values must include their terminator.
std::string QueryString(HKEY key, const char* name) {
  char data[512];
  DWORD size = sizeof data, type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
      ERROR_SUCCESS)
    return "<missing>";
  return std::string(data);
}

TEST(ProfileTest, AnAccountsEntryNamesAHiveOfTheServicesOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "hives need the superuser's restore privilege";
  TemporaryInstance instance;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  SID_IDENTIFIER_AUTHORITY unix_authority = {{0, 0, 0, 0, 0, 22}};
  ASSERT_TRUE(InitializeSid(sid, &unix_authority, 2));
  *GetSidSubAuthority(sid, 0) = 1;
  *GetSidSubAuthority(sid, 1) = 4321;
  std::string subkey;
  ASSERT_EQ(platform::EnsureUserProfile(sid, &subkey), ERROR_SUCCESS);
  EXPECT_EQ(subkey, "S-1-22-1-4321");

  // This key stays open to the end of the test, with write access, because the hive's path is
  // replaced through it further down.
  HKEY entry = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(PROFILE_LIST_KEY) + "\\" + subkey).c_str(), 0,
                    KEY_ALL_ACCESS, &entry),
      ERROR_SUCCESS);
  std::string posix_hive = instance.root() + "/profiles/S-1-22-1-4321.hive";
  std::string hive = QueryString(entry, PROFILE_IMAGE_PATH_VALUE);
  // The entry stores the drive form, while stat below needs the POSIX form of the same file.
  EXPECT_EQ(hive, platform::DrivePathFromPosix(posix_hive));
  struct stat folder {};
  ASSERT_EQ(stat((instance.root() + "/profiles").c_str(), &folder), 0);
  // The mask strips the file type bits, leaving the permissions: the owner alone may enter the
  // folder.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, 0u);

  // The hive loads under HKEY_USERS by the entry's name and keeps what is written in it.
  SetRestorePrivilege(true);
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, subkey.c_str(), hive.c_str()), ERROR_SUCCESS);
  HKEY environment = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_USERS, (subkey + "\\" USER_ENVIRONMENT_KEY).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &environment, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExA(environment, "TEMP", 0, REG_SZ, reinterpret_cast<const BYTE*>("C:\\tmp"), 7),
      ERROR_SUCCESS);
  // A hive cannot be unloaded while keys inside it are open, so this close has to come first.
  RegCloseKey(environment);
  ASSERT_EQ(RegUnLoadKeyA(HKEY_USERS, subkey.c_str()), ERROR_SUCCESS);
  struct stat file {};
  ASSERT_EQ(stat(posix_hive.c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, 0u);
  // Loading a second time shows that the value was read back from the file and not from memory.
  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, subkey.c_str(), hive.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, (subkey + "\\" USER_ENVIRONMENT_KEY).c_str(), 0, KEY_READ,
                          &environment),
            ERROR_SUCCESS);
  EXPECT_EQ(QueryString(environment, "TEMP"), "C:\\tmp");
  RegCloseKey(environment);
  EXPECT_EQ(RegUnLoadKeyA(HKEY_USERS, subkey.c_str()), ERROR_SUCCESS);
  SetRestorePrivilege(false);

  // A later logon keeps an entry that names its hive, even one the administrator moved.
  ASSERT_EQ(RegSetValueExA(entry, PROFILE_IMAGE_PATH_VALUE, 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>("%SystemRoot%\\moved.hive"), 24),
            ERROR_SUCCESS);
  // The subkey output is optional; null is accepted when the caller does not need the name.
  ASSERT_EQ(platform::EnsureUserProfile(sid, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(entry, PROFILE_IMAGE_PATH_VALUE), "%SystemRoot%\\moved.hive");
  RegCloseKey(entry);

  BYTE bad[8] = {9, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(platform::EnsureUserProfile(bad, nullptr), ERROR_INVALID_SID);
}

TEST(ProfileTest, NoDomainControllerExists) {
  TemporaryInstance instance;
  // The computer's own name is given in the "\\NAME" form that server arguments take.
  std::u16string self = u"\\\\";
  for (char c : platform::ComputerNameSetting()) self += static_cast<char16_t>(c);
  // Null, an empty name and the computer's own name all mean this machine, which knows of no
  // controller. Another server gets the network path error instead.
  struct Case {
    const char16_t* server;
    NET_API_STATUS result;
  } cases[] = {
      {nullptr, NERR_DCNotFound},
      {u"", NERR_DCNotFound},
      {self.c_str(), NERR_DCNotFound},
      {u"\\\\ELSEWHERE", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The pointer starts out non-null so that the check for null proves the failing call cleared
    // it.
    LPBYTE buffer = reinterpret_cast<LPBYTE>(&instance);
    EXPECT_EQ(NetGetDCName(c.server, nullptr, &buffer), c.result);
    EXPECT_EQ(buffer, nullptr);
  }
  // A missing output pointer is reported as a bad parameter, ahead of any answer about the domain.
  EXPECT_EQ(NetGetDCName(nullptr, u"SOMEDOMAIN", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
}

}  // namespace
