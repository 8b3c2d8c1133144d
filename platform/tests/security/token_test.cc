// Tokens: contents made from Unix accounts, the information size protocol, duplication rules,
// privileges, and which thread a token applies to.
#include "platform/token.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "testing/security_test_util.h"
#include "testing/test_instance.h"

using security_test::HasGroup;
using security_test::Sid;

namespace {

using Bytes = std::vector<BYTE>;

// The privileges of a token as (value, attributes).
std::vector<std::pair<DWORD, DWORD>> Privileges(HANDLE token) {
  // The first call has no buffer and only reports the size. Its result is ignored; the second call
  // is the checked one. EXPECT is used because ASSERT needs a function returning void.
  DWORD needed = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(GetTokenInformation(token, TokenPrivileges, buffer.data(), needed, &needed));
  auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
  std::vector<std::pair<DWORD, DWORD>> out;
  for (DWORD i = 0; i < list->PrivilegeCount; ++i)
    out.emplace_back(list->Privileges[i].Luid.LowPart, list->Privileges[i].Attributes);
  return out;
}

// The marker for a missing privilege differs from 0, which means held but disabled. Tests rely on
// this to tell a removed privilege from one that is merely switched off.
DWORD PrivilegeAttributes(HANDLE token, DWORD value) {
  for (auto [privilege, attributes] : Privileges(token))
    if (privilege == value) return attributes;
  return 0xFFFFFFFF;  // not held
}

// SE_GROUP_LOGON_ID has more than one bit, so the masked value is compared with the whole
// constant; a plain non-zero test would also accept groups with only some of the bits. The first
// match is returned, or an empty vector when there is none.
Bytes LogonSidOf(HANDLE token) {
  for (const auto& [sid, attributes] : security_test::TokenGroupList(token))
    if ((attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) return sid;
  return {};
}

TEST(UnixAccountToken, RootIsSystemWithTheServicePrivileges) {
  HANDLE token = platform::CreateTokenForUnixAccount(0);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(security_test::TokenSid(token, TokenUser), security_test::System());
  EXPECT_EQ(security_test::TokenSid(token, TokenOwner), security_test::Administrators());
  // Unix groups appear as S-1-22-2-gid and Unix users as S-1-22-1-uid; this is gid 0.
  EXPECT_EQ(security_test::TokenSid(token, TokenPrimaryGroup), Sid(22, {2, 0}));
  EXPECT_TRUE(HasGroup(token, security_test::Administrators()));
  EXPECT_TRUE(HasGroup(token, security_test::Everyone()));
  Bytes logon = LogonSidOf(token);
  // Three sub-authorities after the 8 fixed bytes give 20. The size is asserted first because the
  // next check indexes byte 8, the low byte of the first sub-authority.
  ASSERT_EQ(logon.size(), 8u + 3 * 4);
  EXPECT_EQ(logon[8], SECURITY_LOGON_IDS_RID);
  // Held: restore, trusted computing base (enabled), assign primary token.
  EXPECT_EQ(PrivilegeAttributes(token, SE_RESTORE_PRIVILEGE), 0u);
  EXPECT_TRUE(PrivilegeAttributes(token, SE_TCB_PRIVILEGE) & SE_PRIVILEGE_ENABLED);
  EXPECT_EQ(PrivilegeAttributes(token, SE_ASSIGNPRIMARYTOKEN_PRIVILEGE), 0u);
  TOKEN_TYPE type{};
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &length));
  EXPECT_EQ(type, TokenPrimary);

  // Every token is a logon of its own.
  HANDLE again = platform::CreateTokenForUnixAccount(0);
  EXPECT_NE(LogonSidOf(again), logon);
  CloseHandle(again);
  CloseHandle(token);
}

TEST(UnixAccountToken, UnknownUidIsRefused) {
  // Clears the last error, so the code checked below must come from the failed call.
  SetLastError(0);
  // The test relies on no account having this uid.
  EXPECT_EQ(platform::CreateTokenForUnixAccount(0x7FFFFFF3), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_USER));
}

TEST(UnixAccountToken, AdministratorsFollowTheConfiguredGroup) {
  struct passwd* user = getpwnam("daemon");
  if (!user) GTEST_SKIP() << "no daemon account";
  struct group* group = getgrgid(user->pw_gid);
  ASSERT_NE(group, nullptr);
  const std::string group_name = group->gr_name;
  const uid_t uid = user->pw_uid;
  platform_test::TemporaryInstance instance;

  // With a group name that does not exist, the account cannot count as an administrator, whatever
  // groups it is in.
  ASSERT_TRUE(platform::WriteSetting("admingroup", "no-such-group-here"));
  HANDLE plain = platform::CreateTokenForUnixAccount(uid);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(HasGroup(plain, security_test::Administrators()));
  EXPECT_EQ(security_test::TokenSid(plain, TokenUser), Sid(22, {1, static_cast<DWORD>(uid)}));
  // Without administrator membership the token's owner is the user itself; compare the second
  // token below.
  EXPECT_EQ(security_test::TokenSid(plain, TokenOwner), Sid(22, {1, static_cast<DWORD>(uid)}));
  EXPECT_TRUE(HasGroup(plain, Sid(22, {2, static_cast<DWORD>(user->pw_gid)})));
  EXPECT_EQ(PrivilegeAttributes(plain, SE_RESTORE_PRIVILEGE), 0xFFFFFFFFu);

  // Now the setting names the account's own primary group. The token made next must reflect the
  // change, so the group name may not be remembered from the first token.
  ASSERT_TRUE(platform::WriteSetting("admingroup", group_name));
  HANDLE admin = platform::CreateTokenForUnixAccount(uid);
  ASSERT_NE(admin, nullptr);
  EXPECT_TRUE(HasGroup(admin, security_test::Administrators()));
  // Membership also changes the default owner from the user to Administrators, as it is for root.
  EXPECT_EQ(security_test::TokenSid(admin, TokenOwner), security_test::Administrators());
  CloseHandle(plain);
  CloseHandle(admin);
}

TEST(TokenInformation, SizeProtocolAndPointersIntoTheBuffer) {
  HANDLE token = platform::CreateTokenForUnixAccount(0);
  ASSERT_NE(token, nullptr);
  DWORD needed = 0;
  // Too small for the group list, so the call has to fail and report the full size instead.
  BYTE small[8];
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The SIDs are stored in the same buffer behind the array, so the total exceeds the bare
  // structure.
  ASSERT_GT(needed, sizeof(TOKEN_GROUPS));
  std::vector<BYTE> buffer(needed);
  DWORD returned = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &returned));
  EXPECT_EQ(returned, needed);
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const BYTE* sid = static_cast<const BYTE*>(groups->Groups[i].Sid);
    // Each Sid pointer must lead into the caller's buffer, and the SID must end within it; ending
    // exactly at the buffer's end is allowed. The list is therefore usable only while the buffer
    // exists.
    EXPECT_GE(sid, buffer.data());
    EXPECT_LE(sid + GetLengthSid(groups->Groups[i].Sid), buffer.data() + buffer.size());
    EXPECT_TRUE(IsValidSid(groups->Groups[i].Sid));
  }
  SECURITY_IMPERSONATION_LEVEL level;
  // A primary token has no impersonation level, so the request itself is invalid even though the
  // buffer is large enough.
  EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The process handle is valid but of the wrong kind, and that is reported as an invalid handle.
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcess(), TokenUser, buffer.data(), needed, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(token);
}

TEST(TokenDuplicate, LevelsCannotBeRaised) {
  HANDLE primary = platform::CreateTokenForUnixAccount(0), identify = nullptr, copy = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification,
                               TokenImpersonation, &identify));
  SECURITY_IMPERSONATION_LEVEL level{};
  DWORD length = 0;
  ASSERT_TRUE(
      GetTokenInformation(identify, TokenImpersonationLevel, &level, sizeof level, &length));
  EXPECT_EQ(level, SecurityIdentification);
  // Identification ranks below impersonation, so this copy would be stronger than its source.
  EXPECT_FALSE(DuplicateTokenEx(identify, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                TokenImpersonation, &copy));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
  // Asking for a primary token is no way around the rule: an identification token may not become
  // one a process could run under.
  EXPECT_FALSE(DuplicateTokenEx(identify, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                TokenPrimary, &copy));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
  // Going down from identification to anonymous is allowed.
  ASSERT_TRUE(DuplicateToken(identify, SecurityAnonymous, &copy));
  CloseHandle(copy);
  // A duplicate is a token of its own: privileges changed in one stay there.
  ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                               TokenPrimary, &copy));
  // The nested braces are the count, the array, and its one entry made of a LUID (low part, high
  // part) and the attributes.
  TOKEN_PRIVILEGES enable{1, {{{SE_RESTORE_PRIVILEGE, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(copy, FALSE, &enable, 0, nullptr, nullptr));
  EXPECT_EQ(PrivilegeAttributes(copy, SE_RESTORE_PRIVILEGE), SE_PRIVILEGE_ENABLED);
  EXPECT_EQ(PrivilegeAttributes(primary, SE_RESTORE_PRIVILEGE), 0u);
  CloseHandle(copy);
  CloseHandle(identify);
  CloseHandle(primary);
}

TEST(TokenPrivileges, AdjustReportsPreviousStateAndWhatWasNotHeld) {
  HANDLE token = platform::CreateTokenForUnixAccount(0);
  ASSERT_NE(token, nullptr);
  LUID restore{}, create{};
  // The lower-case spelling must be found too, so privilege names are matched without regard to
  // case.
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "serestoreprivilege", &restore));
  EXPECT_EQ(restore.LowPart, SE_RESTORE_PRIVILEGE);
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_CREATE_TOKEN_NAME, &create));
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &create));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
  // Looked up again because the failed call above was also given create; its value must not depend
  // on what that call left there.
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_CREATE_TOKEN_NAME, &create));

  TOKEN_PRIVILEGES enable{1, {{restore, SE_PRIVILEGE_ENABLED}}};
  // The previous state does not fit: nothing changes.
  BYTE tiny[4];
  DWORD returned = 0;
  // Four bytes cannot hold even one entry. The call must check the room before it changes
  // anything, and returned gives the size needed: one TOKEN_PRIVILEGES, as a single privilege
  // would change.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof tiny,
                                     reinterpret_cast<PTOKEN_PRIVILEGES>(tiny), &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(returned, sizeof(TOKEN_PRIVILEGES));
  EXPECT_EQ(PrivilegeAttributes(token, SE_RESTORE_PRIVILEGE), 0u);

  TOKEN_PRIVILEGES previous{};
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &returned));
  // The call returns TRUE even when some privileges were not assigned, so only the last error
  // tells full success. It has to be read before another call can overwrite it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_EQ(previous.Privileges[0].Luid.LowPart, SE_RESTORE_PRIVILEGE);
  // previous holds the attributes from before the change, 0 for disabled, so it can be passed back
  // as the new state to undo it.
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  EXPECT_EQ(PrivilegeAttributes(token, SE_RESTORE_PRIVILEGE), SE_PRIVILEGE_ENABLED);
  // Putting the previous state back disables it again.
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));
  EXPECT_EQ(PrivilegeAttributes(token, SE_RESTORE_PRIVILEGE), 0u);

  // A privilege the token lacks: success, with ERROR_NOT_ALL_ASSIGNED.
  TOKEN_PRIVILEGES missing{1, {{create, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &missing, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));

  // TRUE disables all privileges and needs no list. It must also reach those enabled from the
  // start, such as SE_TCB_PRIVILEGE.
  ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
  for (auto [value, attributes] : Privileges(token))
    EXPECT_FALSE(attributes & SE_PRIVILEGE_ENABLED);
  // Removal goes further than disabling: the entry disappears from the token, so the lookup
  // reports it as not held instead of 0.
  TOKEN_PRIVILEGES remove{1, {{restore, SE_PRIVILEGE_REMOVED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &remove, 0, nullptr, nullptr));
  EXPECT_EQ(PrivilegeAttributes(token, SE_RESTORE_PRIVILEGE), 0xFFFFFFFFu);
  CloseHandle(token);

  char name[64];
  // name has 64 bytes, but the stated size of 5 is what counts, so the first lookup fails.
  DWORD size = 5;
  EXPECT_FALSE(LookupPrivilegeNameA(nullptr, &restore, name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // On failure the size includes the terminating null, on success it does not: 19 and then 18 for
  // SeRestorePrivilege. The 19 left here is what the second call passes in.
  EXPECT_EQ(size, sizeof SE_RESTORE_NAME);
  ASSERT_TRUE(LookupPrivilegeNameA(nullptr, &restore, name, &size));
  EXPECT_STREQ(name, SE_RESTORE_NAME);
  EXPECT_EQ(size, sizeof SE_RESTORE_NAME - 1);
}

TEST(ProcessToken, HandlesShareOneToken) {
  HANDLE first = nullptr, second = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &first));
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &second));
  EXPECT_EQ(security_test::TokenSid(first, TokenUser),
            geteuid() == 0 ? security_test::System() : Sid(22, {1, static_cast<DWORD>(geteuid())}));
  // A snapshot from before the change; the checks below compare against it. It must not be empty,
  // as entry 0 is the one flipped.
  auto privileges = Privileges(first);
  ASSERT_FALSE(privileges.empty());
  // Flip one privilege through one handle, see it through the other, and put it back.
  TOKEN_PRIVILEGES change{
      1,
      {{{privileges[0].first, 0},
        (privileges[0].second & SE_PRIVILEGE_ENABLED) ? 0u : SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous{};
  DWORD returned = 0;
  // previous has room for one entry, which is enough because only one privilege is changed.
  ASSERT_TRUE(AdjustTokenPrivileges(first, FALSE, &change, sizeof previous, &previous, &returned));
  EXPECT_NE(PrivilegeAttributes(second, privileges[0].first), privileges[0].second);
  // Restoring matters beyond this test, since the token belongs to the whole process and later
  // tests run in it.
  ASSERT_TRUE(AdjustTokenPrivileges(first, FALSE, &previous, 0, nullptr, nullptr));
  EXPECT_EQ(PrivilegeAttributes(second, privileges[0].first), privileges[0].second);
  CloseHandle(first);
  CloseHandle(second);
  HANDLE other = nullptr;
  // Relies on no open handle having this value.
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x7ff4), TOKEN_QUERY, &other));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ThreadToken, ImpersonationIsPerThread) {
  // Gives the calling thread an impersonation copy of the process's token; the process's own token
  // is not replaced.
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  HANDLE mine = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &mine));
  // Starts as true, so the check below passes only if the other thread really ran and found no
  // token.
  bool other_has_token = true;
  DWORD other_error = 0;
  // GetCurrentThread returns a pseudo handle that means the calling thread, so it has to be called
  // inside the lambda. The last error is kept per thread as well and is copied out there. The join
  // makes both results safe to read.
  std::thread([&] {
    HANDLE token = nullptr;
    other_has_token = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token) != FALSE;
    other_error = GetLastError();
  }).join();
  EXPECT_FALSE(other_has_token);
  EXPECT_EQ(other_error, static_cast<DWORD>(ERROR_NO_TOKEN));
  // The thread's token answers AccessCheck and PrivilegeCheck.
  PRIVILEGE_SET set{1, PRIVILEGE_SET_ALL_NECESSARY, {{{SE_CHANGE_NOTIFY_PRIVILEGE, 0}, 0}}};
  BOOL held = FALSE;
  // The check also writes to the set: the entry it relied on gets SE_PRIVILEGE_USED_FOR_ACCESS.
  ASSERT_TRUE(PrivilegeCheck(mine, &set, &held));
  EXPECT_TRUE(held);
  EXPECT_TRUE(set.Privilege[0].Attributes & SE_PRIVILEGE_USED_FOR_ACCESS);
  CloseHandle(mine);
  ASSERT_TRUE(RevertToSelf());
  // After reverting, the thread has no token of its own again, which is an error here and not a
  // fallback to the process's token.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &mine));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_TRUE(RevertToSelf());  // harmless when not impersonating
}

TEST(ThreadToken, SetThreadTokenWantsAnImpersonationToken) {
  HANDLE primary = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &primary));
  // A null thread pointer means the calling thread.
  EXPECT_FALSE(SetThreadToken(nullptr, primary));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_TOKEN_TYPE));
  HANDLE thread = GetCurrentThread();
  HANDLE copy = security_test::SelfImpersonationToken();
  ASSERT_TRUE(SetThreadToken(&thread, copy));
  // A null token ends the impersonation, just as RevertToSelf does.
  ASSERT_TRUE(SetThreadToken(&thread, nullptr));
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  // A primary token is impersonated through ImpersonateLoggedOnUser.
  ASSERT_TRUE(ImpersonateLoggedOnUser(primary));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  CloseHandle(token);
  // Tests share this thread, so the token is taken off before the next one runs.
  RevertToSelf();
  CloseHandle(copy);
  CloseHandle(primary);
}

}  // namespace

namespace {

TEST(ThreadToken, OwnAccountIsAlwaysImpersonatedOthersNeedTheCapability) {
  HANDLE own = platform::CreateTokenForUnixAccount(static_cast<DWORD>(geteuid()));
  if (!own) GTEST_SKIP() << "the process's uid has no account";
  // The token is for the account the process already runs as, so no privilege is needed, even for
  // an ordinary user.
  ASSERT_TRUE(ImpersonateLoggedOnUser(own));
  ASSERT_TRUE(RevertToSelf());
  CloseHandle(own);
  if (geteuid() == 0) return;  // root may switch to anyone (impersonation_test.cc)
  HANDLE root = platform::CreateTokenForUnixAccount(0);
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(ImpersonateLoggedOnUser(root));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  // The refused call must leave the thread without a token, not with a partly applied one.
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  CloseHandle(root);
}

}  // namespace
