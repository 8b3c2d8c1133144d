// Names and text forms: SIDs as text, the characters of new object names, the calling user's
// qualified name, and server names from names and UNC paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/system.h"
#include "platform/token.h"
#include "security/sd_helpers.h"
#include "testing/security_test_util.h"
#include "testing/test_instance.h"

namespace {

using security_test::P;
using security_test::Sid;

// Runs the functions that turn SIDs, accounts and servers into text over tables of inputs, and
// checks the text, the success flag and the size passed in and out. Where a size reports a length,
// it counts the terminating NUL. The fixtures set the computer name to QHOST in a temporary
// instance, because the account and server results depend on the local machine's name.
// SidWithAuthority takes all six authority bytes, so that a table can set more than the last one.
std::vector<BYTE> SidWithAuthority(const BYTE (&authority)[6], std::initializer_list<DWORD> subs) {
  SID_IDENTIFIER_AUTHORITY id;
  std::copy(authority, authority + 6, id.Value);
  std::vector<BYTE> sid(GetSidLengthRequired(static_cast<UCHAR>(subs.size())));
  EXPECT_TRUE(InitializeSid(sid.data(), &id, static_cast<BYTE>(subs.size())));
  DWORD i = 0;
  for (DWORD sub : subs) *GetSidSubAuthority(sid.data(), i++) = sub;
  return sid;
}

TEST(SidToText, WritesTheAuthorityAndUnsignedSubAuthorities) {
  // The sub-authorities 2147483648 and 4294967295 would come out negative if printed as signed.
  // The authority counts as all six bytes: {1, 0, 0, 0, 0, 5} ends in 5 but must not read as
  // S-1-5. With no sub-authorities, no dash follows the authority.
  struct Case {
    BYTE authority[6];
    std::initializer_list<DWORD> subs;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 5}, {32, 544}, "S-1-5-32-544"},
      {{0, 0, 0, 0, 0, 5},
       {21, 2147483648u, 4294967295u, 500},
       "S-1-5-21-2147483648-4294967295-500"},
      {{0, 0, 0, 0, 0, 1}, {0}, "S-1-1-0"},
      {{0, 0, 0, 0, 0, 0}, {0}, "S-1-0-0"},
      {{0, 0, 0, 0, 0, 3}, {1}, "S-1-3-1"},
      {{0, 0, 0, 0, 0, 22}, {1, 1000}, "S-1-22-1-1000"},
      {{0, 0, 0, 0, 0, 4}, {7}, "S-1-UnknownAuthority!-7"},
      {{0, 0, 0, 0, 1, 0}, {7}, "S-1-UnknownAuthority!-7"},
      {{1, 0, 0, 0, 0, 5}, {}, "S-1-UnknownAuthority!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<BYTE> sid = SidWithAuthority(c.authority, c.subs);
    char text[128];
    DWORD size = sizeof text;
    ASSERT_TRUE(security::SidToText(P(sid), text, &size));
    EXPECT_STREQ(text, c.text);
    // The size goes in as the capacity, 128, and comes back as the length with the NUL: 8 for
    // "S-1-1-0".
    EXPECT_EQ(size, std::string(c.text).size() + 1);
  }
}

TEST(SidToText, ATooSmallBufferGetsTheSizeNeeded) {
  std::vector<BYTE> sid = Sid(5, {32, 544});  // "S-1-5-32-544": 13 bytes with the NUL
  char text[13] = "untouched";
  // Twelve bytes would hold the characters but not the NUL, the closest possible miss.
  DWORD size = 12;
  EXPECT_FALSE(security::SidToText(P(sid), text, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(size, 13u);
  EXPECT_STREQ(text, "untouched");
  // The failed call left 13 in `size`, which now serves as the capacity: a buffer of exactly the
  // needed size is enough.
  ASSERT_TRUE(security::SidToText(P(sid), text, &size));
  EXPECT_STREQ(text, "S-1-5-32-544");
}

// A dash or slash is refused only as the first character: "x-y" and "a/b" pass, "-queue" and
// "/queue" do not. A space is refused even at the end.
TEST(IsValidObjectName, AcceptsLettersDigitsAndMostPunctuation) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"batch", true},      {"Night_Queue.2", true}, {"a$b", true},     {"x-y", true},
      {"Q#1!", true},       {"a/b", true},           {nullptr, false},  {"", false},
      {"-queue", false},    {"/queue", false},       {"a b", false},    {"a\tb", false},
      {"user@host", false}, {"a\\b", false},         {"f(x)", false},   {"a)", false},
      {"a=b", false},       {"a,b", false},          {"new\nq", false}, {"end ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(security::IsValidObjectName(c.name) != FALSE, c.valid);
  }
}

class QualifiedNameTest : public ::testing::Test {
 protected:
  // Runs after instance_ has been constructed, so the setting goes to the temporary instance.
  void SetUp() override { ASSERT_TRUE(platform::WriteSetting("computername", "QHOST")); }

  static std::string Name() {
    char buffer[256];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(security::GetCurrentUserQualifiedName(buffer, &size)) << GetLastError();
    EXPECT_EQ(size, std::string(buffer).size() + 1);
    return buffer;
  }

  platform_test::TemporaryInstance instance_;
};

TEST_F(QualifiedNameTest, WithoutImpersonationTheProcessUserIsNamed) {
  // Drops any impersonation left on the thread, so that both calls below name the process user.
  RevertToSelf();
  std::string name = Name();
  char user[256];
  DWORD length = sizeof user;
  ASSERT_TRUE(GetUserNameA(user, &length));
  if (std::string(user) == "root" || std::string(user) == "SYSTEM")
    EXPECT_EQ(name, "\\SYSTEM");  // a well-known account of NT AUTHORITY has no domain
  else
    EXPECT_EQ(name, std::string("QHOST\\") + user);

  // Four bytes are too few for either expected form, as even "\SYSTEM" needs 8. The call must
  // report the full size and leave the buffer alone.
  char small[4] = "abc";
  DWORD size = sizeof small;
  EXPECT_FALSE(security::GetCurrentUserQualifiedName(small, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(size, name.size() + 1);
  EXPECT_STREQ(small, "abc");
}

TEST_F(QualifiedNameTest, AnImpersonatingThreadNamesTheClient) {
  BYTE sid[64];
  DWORD sid_length = sizeof sid;
  char domain[64];
  DWORD domain_length = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, "nobody", sid, &sid_length, domain, &domain_length, &use))
    GTEST_SKIP() << "no account 'nobody'";
  // Index 1 is the second sub-authority, which carries the account's Unix number: 1000 in
  // S-1-22-1-1000.
  HANDLE token = platform::CreateTokenForUnixAccount(*GetSidSubAuthority(sid, 1));
  ASSERT_NE(token, nullptr);
  // The platform reads its settings (the computer name) with the thread's file-system identity,
  // so the impersonated account must be able to read the instance's settings file.
  std::filesystem::permissions(instance_.root(), std::filesystem::perms(0755));
  // Switching to another account needs privileges. The token is closed first because GTEST_SKIP
  // returns from the test.
  if (!ImpersonateLoggedOnUser(token)) {
    CloseHandle(token);
    GTEST_SKIP() << "cannot impersonate another account here (not the superuser)";
  }
  // An EXPECT lets a mismatch run on to RevertToSelf; leaving the test here would keep the thread
  // impersonating in later tests.
  EXPECT_EQ(Name(), "QHOST\\nobody");
  RevertToSelf();
  CloseHandle(token);
}

class ServerNameTest : public QualifiedNameTest {};

TEST_F(ServerNameTest, NormalizeServerName) {
  // The local machine, in any case and with or without backslashes, becomes the empty string, as
  // do null and "". "srv" needs 6 bytes: two backslashes, three letters and the NUL. On failure
  // the text is emptied and the size set to 1, unlike SidToText, which reports the size needed.
  struct Case {
    const char* name;
    DWORD buffer_size;
    bool ok;
    const char* result;
    DWORD size;
  } cases[] = {
      {nullptr, 32, true, "", 1},      {"", 32, true, "", 1},
      {"srv", 32, true, "\\\\srv", 6}, {"\\\\srv", 32, true, "\\\\srv", 6},
      {"srv", 6, true, "\\\\srv", 6},  {"srv", 5, false, "", 1},
      {"qhost", 32, true, "", 1},      {"\\\\QHost", 32, true, "", 1},
      {"@srv", 32, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // The old content shows that an empty result was written by the call. The buffer is 32 bytes
    // long even where a smaller size is passed.
    char buffer[32] = "junk";
    DWORD size = c.buffer_size;
    EXPECT_EQ(security::NormalizeServerName(c.name, buffer, &size) != FALSE, c.ok);
    EXPECT_STREQ(buffer, c.result);
    EXPECT_EQ(size, c.size);
  }
}

TEST_F(ServerNameTest, GetServerFromPath) {
  // A path that names no server, such as "C:\dir\file", succeeds with an empty result, while null
  // or a name with "@" fails. A server that is copied out leaves the size as given, 32 for
  // "\\srv"; an empty result sets it to 1.
  struct Case {
    const char* path;
    DWORD buffer_size;
    bool ok;
    const char* result;
    DWORD size;  // after the call
  } cases[] = {
      {"\\\\srv\\share\\file", 32, true, "\\\\srv", 32},  // the size is left as given
      {"\\\\srv\\", 6, true, "\\\\srv", 6},
      {"\\\\srv\\x", 5, false, "", 1},
      {"\\\\\\x", 32, true, "\\\\", 32},
      {"\\\\srv", 32, false, "", 1},  // no backslash behind the server name
      {"\\\\QHOST\\share", 32, true, "", 1},
      {"C:\\dir\\file", 32, true, "", 1},
      {"relative", 32, true, "", 1},
      {"@srv:C:\\x", 32, false, "", 1},
      {"job@srv", 32, false, "", 1},
      {nullptr, 32, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    char buffer[32] = "junk";
    DWORD size = c.buffer_size;
    EXPECT_EQ(security::GetServerFromPath(c.path, buffer, &size) != FALSE, c.ok);
    EXPECT_STREQ(buffer, c.result);
    EXPECT_EQ(size, c.size);
  }
}

}  // namespace
