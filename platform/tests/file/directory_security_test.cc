// CreateDirectoryA with a descriptor: the DACL's grants to the process's own account and to
// Everyone become the directory's mode; without a DACL or with a NULL one it is open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/test_instance.h"

namespace {

// Returns the account's SID as an owned copy, because the pointer in TOKEN_USER leads into the
// local buffer. EXPECT is used since ASSERT cannot be used in a function that returns a value.
std::vector<BYTE> ProcessUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// Each case builds a descriptor from its grants, creates a directory with it and compares the
// permission bits.
TEST(DirectorySecurity, TheDaclGivesTheMode) {
  platform_test::TemporaryInstance instance;
  std::vector<BYTE> user = ProcessUser();
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  struct Grant {
    bool for_everyone;
    DWORD mask;
  };
  struct Case {
    const char* name;
    // Kept apart from an empty grant list: a NULL DACL opens the directory to everyone (0777),
    // while a DACL without entries grants nothing (0000).
    bool null_dacl;
    std::vector<Grant> grants;
    unsigned mode;
  };
  // The account's grant sets the owner digit, and the one to Everyone sets both the group and the
  // other digit: 0x0020 gives 1, hence 0711, and 0x0001 gives 4, hence 0544.
  const Case cases[] = {
      {"null", true, {}, 0777},
      {"empty", false, {}, 0000},
      {"service", false, {{false, GENERIC_ALL}}, 0700},
      {"root", false, {{false, GENERIC_ALL}, {true, 0x0020}}, 0711},
      {"listing", false, {{false, GENERIC_READ | GENERIC_EXECUTE}, {true, 0x0001}}, 0544},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor takes the front of the storage and the ACL the 256 bytes behind it. The
    // descriptor only points to the ACL, so both must live until the directory is made.
    BYTE storage[SECURITY_DESCRIPTOR_MIN_LENGTH + 256] = {};
    PSECURITY_DESCRIPTOR sd = storage;
    PACL acl = reinterpret_cast<PACL>(storage + SECURITY_DESCRIPTOR_MIN_LENGTH);
    ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(InitializeAcl(acl, 256, ACL_REVISION));
    for (const Grant& grant : c.grants)
      ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, grant.mask,
                                      grant.for_everyone ? everyone : user.data()));
    // The DACL is marked present in each case; only the pointer tells a NULL DACL from an empty
    // one.
    ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, c.null_dacl ? nullptr : acl, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    // The case name is also the directory name, so it must be unique in the table.
    std::string path = instance.root() + "/" + c.name;
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), &attributes));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_FALSE(CreateDirectoryA(path.c_str(), &attributes));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    chmod(path.c_str(), 0700);  // so that the instance can be removed
  }
  FreeSid(everyone);
}

}  // namespace
