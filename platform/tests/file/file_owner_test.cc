// SetSecurityInfo on files: the owner and group SIDs of Unix accounts become the open file's owner
// and group; other SIDs, parts, objects and handles are refused with their codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "testing/test_accounts.h"
#include "testing/test_instance.h"

namespace {

// The SID has two sub-authorities, the kind of account and then its number. Its bytes are copied
// into a vector so that the allocated SID can be freed here and the caller has nothing to release.
std::vector<BYTE> UnixSid(DWORD kind, DWORD id) {
  SID_IDENTIFIER_AUTHORITY unix_authority = SECURITY_UNIX_AUTHORITY;
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&unix_authority, 2, kind, id, 0, 0, 0, 0, 0, 0, &sid));
  std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  FreeSid(sid);
  return bytes;
}

TEST(FileOwnerTest, AFileTakesTheAccountAndGroupItsSidsName) {
  // Giving a file to another account takes the superuser's rights, as does making the accounts.
  if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the superuser";
  platform_test::TemporaryInstance instance;
  platform_test::TestAccounts accounts;
  ASSERT_TRUE(accounts.ok());
  const std::string path = instance.root() + "/owned";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The first sub-authority alone tells a user from a group, so equal numbers would still give
  // different SIDs.
  auto user = UnixSid(SECURITY_UNIX_USERS_RID, accounts.uid_a);
  auto group = UnixSid(SECURITY_UNIX_GROUPS_RID, accounts.gid);
  EXPECT_EQ(SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, user.data(), nullptr,
                            nullptr, nullptr),
            ERROR_SUCCESS);
  struct stat status {};
  // The result is read by path from the file system, not from the handle that was changed.
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, accounts.uid_a);
  // Only the owner was asked for, so the group stays the superuser's 0.
  EXPECT_EQ(status.st_gid, 0u);
  // This call passes no owner, and the check below expects the user set before to remain.
  EXPECT_EQ(SetSecurityInfo(file, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, group.data(),
                            nullptr, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, accounts.uid_a);
  EXPECT_EQ(status.st_gid, accounts.gid);

  // Each row departs from the accepted owner call in one thing: the kind of SID, the part asked
  // for or the object type.
  struct Case {
    const char* what;
    HANDLE handle;
    SE_OBJECT_TYPE type;
    SECURITY_INFORMATION information;
    PSID owner;
    DWORD error;
  } cases[] = {
      {"a group as owner", file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, group.data(),
       ERROR_INVALID_SID},
      {"the DACL", file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, user.data(),
       ERROR_NOT_SUPPORTED},
      {"another object type", file, SE_UNKNOWN_OBJECT_TYPE, OWNER_SECURITY_INFORMATION, user.data(),
       ERROR_NOT_SUPPORTED},
  };
  // The event is an open, valid handle, but not one of a file, so it gets ERROR_INVALID_HANDLE
  // rather than ERROR_NOT_SUPPORTED.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SetSecurityInfo(c.handle, c.type, c.information, c.owner, nullptr, nullptr, nullptr),
              c.error);
  }
  EXPECT_EQ(SetSecurityInfo(event, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, user.data(), nullptr,
                            nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  CloseHandle(event);
  CloseHandle(file);
}

}  // namespace
