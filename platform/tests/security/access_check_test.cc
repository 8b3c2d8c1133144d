// AccessCheck against a table of descriptors, and its errors and privilege-set protocol.
#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/security_test_util.h"

using security_test::A;
using security_test::P;
using security_test::Sid;

namespace {

using Bytes = std::vector<BYTE>;

// Read maps to 0x1, write to 0x2 and execute to 0x8. The last value is their union, 0xB, which is
// why the row that asks for the maximum under a null DACL expects 0xB.
GENERIC_MAPPING kMapping = {0x1, 0x2, 0x8, 0xB};

// Who an ACE names: the client's user, Everyone (every token has it), or a stranger.
enum class Who { kUser, kEveryone, kStranger };

// The mask goes into the ACL as written, generic bits included, so the rows with GENERIC_READ or
// GENERIC_ALL test that AccessCheck maps ACE masks itself.
struct Ace {
  BYTE type;
  BYTE flags;
  DWORD mask;
  Who who;
};

// kAbsent and kNull both grant access, while kList with no ACEs grants nothing, so an empty list
// must not be confused with a missing one.
enum class Dacl { kAbsent, kNull, kList };

// The ACEs take effect only with Dacl::kList, because Descriptor attaches its ACL in no other
// case. For a refused row the test expects a granted mask of 0, whatever granted_mask says.
struct Case {
  const char* what;
  Dacl dacl;
  std::vector<Ace> aces;
  DWORD desired;
  bool granted;
  DWORD granted_mask;  // when granted
  // Defaulted so that a row may leave it out. When true, the client's own SID becomes the owner,
  // which brings READ_CONTROL and WRITE_DAC without any ACE.
  bool owner_is_client = false;
};

class AccessCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    token_ = security_test::SelfImpersonationToken();
    ASSERT_NE(token_, nullptr);
    user_ = security_test::TokenSid(token_, TokenUser);
    ASSERT_FALSE(user_.empty());
  }
  void TearDown() override { CloseHandle(token_); }

  Bytes SidFor(Who who) {
    switch (who) {
      case Who::kUser:
        return user_;
      case Who::kEveryone:
        return security_test::Everyone();
      case Who::kStranger:
        break;
    }
    // The token must not hold this SID, or the stranger rows would change their outcome.
    return Sid(22, {1, 0x7FFFFFF1});
  }

  // A self-relative descriptor for the case; owner and group are a stranger unless told.
  Bytes Descriptor(const Case& c) {
    Bytes acl = security_test::EmptyAcl(1024);
    // Each ACE is appended at the end, so the ACL keeps the row's order. The rows with a deny
    // before or after an allow depend on this.
    for (const Ace& ace : c.aces) {
      Bytes sid = SidFor(ace.who);
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
        EXPECT_TRUE(AddAccessAllowedAceEx(A(acl), ACL_REVISION, ace.flags, ace.mask, P(sid)));
      else
        EXPECT_TRUE(AddAccessDeniedAceEx(A(acl), ACL_REVISION, ace.flags, ace.mask, P(sid)));
    }
    // The absolute descriptor stores only pointers to the owner, the group and the ACL. All three
    // must stay alive and unchanged until MakeSelfRelativeSD has copied them.
    owner_ = c.owner_is_client ? user_ : SidFor(Who::kStranger);
    group_ = SidFor(Who::kStranger);
    SECURITY_DESCRIPTOR sd;
    EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, P(owner_), FALSE));
    EXPECT_TRUE(SetSecurityDescriptorGroup(&sd, P(group_), FALSE));
    // Skipping the call leaves the DACL marked as not present. Calling it with TRUE and a null
    // pointer instead makes a DACL that is present but null.
    if (c.dacl != Dacl::kAbsent) {
      EXPECT_TRUE(
          SetSecurityDescriptorDacl(&sd, TRUE, c.dacl == Dacl::kNull ? nullptr : A(acl), FALSE));
    }
    // For an absolute descriptor this is the size its self-relative form needs, so the buffer fits
    // exactly.
    DWORD length = GetSecurityDescriptorLength(&sd);
    Bytes out(length);
    EXPECT_TRUE(MakeSelfRelativeSD(&sd, out.data(), &length));
    return out;
  }

  HANDLE token_ = nullptr;
  Bytes user_, owner_, group_;
};

constexpr BYTE kAllow = ACCESS_ALLOWED_ACE_TYPE;
constexpr BYTE kDeny = ACCESS_DENIED_ACE_TYPE;

// ACEs are read in order until every right asked for is decided. With an allow of 0xB before a
// deny of 0x2, a request for 0x2 is already granted at the first ACE. MAXIMUM_ALLOWED collects
// instead: a deny of 0x2 followed by an allow of 0xB leaves 0x9. If a specific right asked along
// with it is missing, the whole request is refused and the granted mask is 0.
TEST_F(AccessCheckTest, TableOfDescriptors) {
  const Case cases[] = {
      {"no DACL grants everything", Dacl::kAbsent, {}, 0x8, true, 0x8},
      {"null DACL grants everything", Dacl::kNull, {}, 0x1, true, 0x1},
      {"null DACL, maximum allowed", Dacl::kNull, {}, MAXIMUM_ALLOWED, true, 0xB},
      {"empty DACL grants nothing", Dacl::kList, {}, 0x1, false, 0},
      {"empty DACL, maximum allowed", Dacl::kList, {}, MAXIMUM_ALLOWED, false, 0},
      {"allow to Everyone", Dacl::kList, {{kAllow, 0, 0xB, Who::kEveryone}}, 0x2, true, 0x2},
      {"allow to the user", Dacl::kList, {{kAllow, 0, 0x2, Who::kUser}}, 0x2, true, 0x2},
      {"allow to a stranger", Dacl::kList, {{kAllow, 0, 0xB, Who::kStranger}}, 0x1, false, 0},
      {"rights asked that are not granted",
       Dacl::kList,
       {{kAllow, 0, 0x1, Who::kUser}},
       0x3,
       false,
       0},
      {"rights gathered from two ACEs",
       Dacl::kList,
       {{kAllow, 0, 0x1, Who::kUser}, {kAllow, 0, 0x2, Who::kEveryone}},
       0x3,
       true,
       0x3},
      {"deny before allow",
       Dacl::kList,
       {{kDeny, 0, 0x2, Who::kEveryone}, {kAllow, 0, 0xB, Who::kUser}},
       0x2,
       false,
       0},
      {"deny after allow comes too late",
       Dacl::kList,
       {{kAllow, 0, 0xB, Who::kUser}, {kDeny, 0, 0x2, Who::kEveryone}},
       0x2,
       true,
       0x2},
      {"deny of another right",
       Dacl::kList,
       {{kDeny, 0, 0x2, Who::kEveryone}, {kAllow, 0, 0xB, Who::kUser}},
       0x1,
       true,
       0x1},
      {"deny to a stranger",
       Dacl::kList,
       {{kDeny, 0, 0xB, Who::kStranger}, {kAllow, 0, 0xB, Who::kEveryone}},
       0x8,
       true,
       0x8},
      {"generic read mapped", Dacl::kList, {{kAllow, 0, GENERIC_READ, Who::kUser}}, 0x1, true, 0x1},
      {"generic read is not write",
       Dacl::kList,
       {{kAllow, 0, GENERIC_READ, Who::kUser}},
       0x2,
       false,
       0},
      {"generic all mapped",
       Dacl::kList,
       {{kAllow, 0, GENERIC_ALL, Who::kEveryone}},
       0xB,
       true,
       0xB},
      {"generic write denied",
       Dacl::kList,
       {{kDeny, 0, GENERIC_WRITE, Who::kUser}, {kAllow, 0, 0xB, Who::kUser}},
       0x2,
       false,
       0},
      {"inherit-only ACE does not count",
       Dacl::kList,
       {{kAllow, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE, 0xB, Who::kEveryone}},
       0x1,
       false,
       0},
      {"maximum allowed after a deny",
       Dacl::kList,
       {{kDeny, 0, 0x2, Who::kUser}, {kAllow, 0, 0xB, Who::kEveryone}},
       MAXIMUM_ALLOWED,
       true,
       0x9},
      {"maximum allowed with a right that is not granted",
       Dacl::kList,
       {{kAllow, 0, 0x1, Who::kEveryone}},
       MAXIMUM_ALLOWED | 0x2,
       false,
       0},
      {"owner may read and change the DACL",
       Dacl::kList,
       {},
       READ_CONTROL | WRITE_DAC,
       true,
       READ_CONTROL | WRITE_DAC,
       true},
      {"owner rights stand before a deny",
       Dacl::kList,
       {{kDeny, 0, READ_CONTROL, Who::kUser}},
       READ_CONTROL,
       true,
       READ_CONTROL,
       true},
      {"a stranger owns it", Dacl::kList, {}, READ_CONTROL, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sd = Descriptor(c);
    BYTE set_buffer[sizeof(PRIVILEGE_SET)];
    DWORD set_length = sizeof set_buffer;
    // Neither start value is a result that a row expects, so a check that left the granted mask
    // unwritten, or the status of a refused row, would show up.
    DWORD granted = 0xDEAD;
    BOOL status = -1;
    // Clears the error of the row before, so that ERROR_ACCESS_DENIED below must come from this
    // call.
    SetLastError(0);
    // The return value only says that the check could be made. The verdict is in status, so
    // refused rows return TRUE here as well.
    ASSERT_TRUE(AccessCheck(sd.data(), token_, c.desired, &kMapping,
                            reinterpret_cast<PPRIVILEGE_SET>(set_buffer), &set_length, &granted,
                            &status));
    EXPECT_EQ(status != FALSE, c.granted);
    EXPECT_EQ(granted, c.granted ? c.granted_mask : 0u);
    if (!c.granted) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // No row asks for ACCESS_SYSTEM_SECURITY, so no privilege is needed and the set must come back
    // empty.
    EXPECT_EQ(reinterpret_cast<PPRIVILEGE_SET>(set_buffer)->PrivilegeCount, 0u);
  }
}

// Here the call itself fails, unlike a refusal reported through status. The null DACL would grant
// any ordinary right, so each failure comes from the one argument that is wrong.
TEST_F(AccessCheckTest, RefusesWhatItCannotCheck) {
  Case open{"", Dacl::kNull, {}, 0, true, 0};
  Bytes sd = Descriptor(open);
  PRIVILEGE_SET set;
  DWORD set_length = sizeof set, granted = 0;
  BOOL status = FALSE;

  // Generic bits are mapped in the ACEs but not in the desired access, which the caller has to map
  // beforehand.
  EXPECT_FALSE(AccessCheck(sd.data(), token_, GENERIC_READ, &kMapping, &set, &set_length, &granted,
                           &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GENERIC_NOT_MAPPED));

  HANDLE primary = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &primary));
  EXPECT_FALSE(
      AccessCheck(sd.data(), primary, 0x1, &kMapping, &set, &set_length, &granted, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
  CloseHandle(primary);

  // The failing call writes the needed size back into set_length. The calls after it rely on that
  // value, since nothing sets it again.
  set_length = 0;
  EXPECT_FALSE(
      AccessCheck(sd.data(), token_, 0x1, &kMapping, &set, &set_length, &granted, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(set_length, sizeof(PRIVILEGE_SET));

  // A descriptor without owner and group cannot be checked.
  SECURITY_DESCRIPTOR bare;
  // A fresh descriptor has no owner and no group. The null DACL is added so that only those two
  // are missing.
  ASSERT_TRUE(InitializeSecurityDescriptor(&bare, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&bare, TRUE, nullptr, FALSE));
  EXPECT_FALSE(AccessCheck(&bare, token_, 0x1, &kMapping, &set, &set_length, &granted, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));

  EXPECT_FALSE(AccessCheck(sd.data(), reinterpret_cast<HANDLE>(0x7ff0), 0x1, &kMapping, &set,
                           &set_length, &granted, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A null DACL does not give ACCESS_SYSTEM_SECURITY; only an enabled privilege in the token does.
// The same descriptor and request are therefore checked with two tokens.
TEST_F(AccessCheckTest, SystemSecurityNeedsTheEnabledPrivilege) {
  Case open{"", Dacl::kNull, {}, 0, true, 0};
  Bytes sd = Descriptor(open);
  // Larger than one PRIVILEGE_SET, because this test expects an entry to be written into it.
  BYTE buffer[64];
  auto* set = reinterpret_cast<PPRIVILEGE_SET>(buffer);
  DWORD set_length = sizeof buffer, granted = 0;
  BOOL status = TRUE;
  ASSERT_TRUE(AccessCheck(sd.data(), token_, ACCESS_SYSTEM_SECURITY | 0x1, &kMapping, set,
                          &set_length, &granted, &status));
  // The call succeeds and refuses, with an error that differs from the ERROR_ACCESS_DENIED of an
  // ordinary refusal.
  EXPECT_FALSE(status);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));

  // Root's token holds the privilege; enabled, it grants the right and is reported as used.
  HANDLE root = platform::CreateTokenForUnixAccount(0), client = nullptr;
  ASSERT_NE(root, nullptr);
  // AccessCheck accepts only impersonation tokens, hence the duplicate. The privilege is enabled
  // on the duplicate, which is the token being checked.
  ASSERT_TRUE(DuplicateTokenEx(root, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                               TokenImpersonation, &client));
  TOKEN_PRIVILEGES enable{1, {{{SE_SECURITY_PRIVILEGE, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(AdjustTokenPrivileges(client, FALSE, &enable, 0, nullptr, nullptr));
  // AdjustTokenPrivileges also returns TRUE when the token lacks a privilege, and tells so only
  // through the last error.
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  set_length = sizeof buffer;
  ASSERT_TRUE(AccessCheck(sd.data(), client, ACCESS_SYSTEM_SECURITY | 0x1, &kMapping, set,
                          &set_length, &granted, &status));
  EXPECT_TRUE(status);
  // The null DACL contributes 0x1 and the privilege contributes ACCESS_SYSTEM_SECURITY.
  EXPECT_EQ(granted, ACCESS_SYSTEM_SECURITY | 0x1);
  // Must be an ASSERT, since the lines below read entry 0.
  ASSERT_EQ(set->PrivilegeCount, 1u);
  EXPECT_EQ(set->Privilege[0].Luid.LowPart, SE_SECURITY_PRIVILEGE);
  EXPECT_TRUE(set->Privilege[0].Attributes & SE_PRIVILEGE_USED_FOR_ACCESS);
  CloseHandle(client);
  CloseHandle(root);
}

// Read gives 0x1 and execute gives 0x8, together 0x9, while SYNCHRONIZE passes through. Comparing
// the whole mask also proves that the generic bits are gone.
TEST(MapGenericMask, ReplacesGenericBitsOnly) {
  GENERIC_MAPPING mapping = {0x1, 0x2, 0x8, 0xB};
  DWORD mask = GENERIC_READ | GENERIC_EXECUTE | SYNCHRONIZE;
  MapGenericMask(&mask, &mapping);
  EXPECT_EQ(mask, 0x9u | SYNCHRONIZE);
  mask = GENERIC_ALL;
  MapGenericMask(&mask, &mapping);
  EXPECT_EQ(mask, 0xBu);
}

}  // namespace
