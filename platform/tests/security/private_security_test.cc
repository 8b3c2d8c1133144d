// Private object security: descriptors made from a token's defaults, a creator or a parent, and
// parts replaced by SetPrivateObjectSecurity.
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

// Checks how private object descriptors are built from a token, a creator or a parent, then
// changed and read back. The fixture opens the process token and owns one object descriptor, which
// TearDown frees; its helpers wrap an ACL in an absolute descriptor and fetch DACLs and ACEs as
// pointers into the block they came from. This mapping is shared by the tests: read is 0x1, write
// 0x2, execute 0x8, and all is their union, 0xB, so an expected mask shows which generic bits were
// mapped.
GENERIC_MAPPING kMapping = {0x1, 0x2, 0x8, 0xB};

class PrivateSecurityTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_));
  }
  // Runs after a failed ASSERT too, so tests can leave `object_` set. Descriptors held in local
  // variables are not covered and have to be destroyed by the test.
  void TearDown() override {
    if (object_) DestroyPrivateObjectSecurity(&object_);
    CloseHandle(token_);
  }

  // An absolute descriptor whose DACL is `acl` (null: a null DACL), optionally defaulted.
  SECURITY_DESCRIPTOR WithDacl(PACL acl, BOOL defaulted = FALSE) {
    SECURITY_DESCRIPTOR sd;
    EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // Just the pointer is stored, so the caller's ACL must outlive the returned descriptor.
    // Present is TRUE even for a null `acl`, which makes a null DACL rather than a missing one.
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, defaulted));
    return sd;
  }

  // Returns null both for a missing DACL and for a null one; pass `present` to tell them apart. A
  // non-null result points into `sd` and dies with it.
  static PACL DaclOf(PSECURITY_DESCRIPTOR sd, BOOL* present = nullptr) {
    BOOL has = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &has, &dacl, &defaulted));
    if (present) *present = has;
    return dacl;
  }

  // The ACE type is not checked, so use this on ACLs whose entries have the access-allowed layout.
  // The pointer leads into the ACL itself.
  static ACCESS_ALLOWED_ACE* AceOf(PACL acl, DWORD index) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    EXPECT_TRUE(GetAce(acl, index, reinterpret_cast<LPVOID*>(&ace)));
    return ace;
  }

  HANDLE token_ = nullptr;
  // Passed by address to SetPrivateObjectSecurity, which may replace the block; pointers taken
  // from it earlier must not be used after such a call.
  PSECURITY_DESCRIPTOR object_ = nullptr;
};

TEST_F(PrivateSecurityTest, DefaultsComeFromTheToken) {
  ASSERT_TRUE(CreatePrivateObjectSecurity(nullptr, nullptr, &object_, TRUE, token_, &kMapping));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(object_, &control, &revision));
  EXPECT_TRUE(control & SE_SELF_RELATIVE);
  EXPECT_TRUE(control & SE_DACL_DEFAULTED);
  EXPECT_TRUE(
      platform::IsValidRelativeSecurityDescriptor(object_, GetSecurityDescriptorLength(object_)));
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(object_, &owner, &defaulted));
  // Compared with TokenOwner, not TokenUser: a token's default owner can be a group rather than
  // the user.
  Bytes token_owner = security_test::TokenSid(token_, TokenOwner);
  EXPECT_TRUE(EqualSid(owner, P(token_owner)));
  ASSERT_TRUE(GetSecurityDescriptorGroup(object_, &group, &defaulted));
  Bytes token_group = security_test::TokenSid(token_, TokenPrimaryGroup);
  EXPECT_TRUE(EqualSid(group, P(token_group)));
  // The token's default DACL grants its user everything, mapped to the object's rights.
  PACL dacl = DaclOf(object_);
  ASSERT_NE(dacl, nullptr);
  Bytes user = security_test::TokenSid(token_, TokenUser);
  ACCESS_ALLOWED_ACE* ace = AceOf(dacl, 0);
  EXPECT_TRUE(EqualSid(&ace->SidStart, P(user)));
  // GENERIC_ALL has become 0x1 | 0x2 | 0x8.
  EXPECT_EQ(ace->Mask, 0xBu);

  // A separate pointer keeps `object_` intact for TearDown while the call without a token is
  // refused.
  PSECURITY_DESCRIPTOR none = nullptr;
  EXPECT_FALSE(CreatePrivateObjectSecurity(nullptr, nullptr, &none, TRUE, nullptr, &kMapping));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST_F(PrivateSecurityTest, CreatorDaclIsMappedAndKeepsItsSize) {
  Bytes acl = security_test::EmptyAcl(1024);
  Bytes admins = security_test::Administrators();
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, GENERIC_READ | GENERIC_EXECUTE, P(admins)));
  SECURITY_DESCRIPTOR creator = WithDacl(A(acl));
  ASSERT_TRUE(CreatePrivateObjectSecurity(nullptr, &creator, &object_, FALSE, token_, &kMapping));
  PACL dacl = DaclOf(object_);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 1u);
  // Used plus free bytes give the ACL's allocated size, so the creator's spare room has to survive
  // the copy instead of being trimmed to the one ACE.
  EXPECT_EQ(size.AclBytesInUse + size.AclBytesFree, 1024u);
  // Read maps to 0x1 and execute to 0x8, together 0x9.
  EXPECT_EQ(AceOf(dacl, 0)->Mask, 0x9u);
}

TEST_F(PrivateSecurityTest, SetReplacesOnlyTheNamedParts) {
  ASSERT_TRUE(CreatePrivateObjectSecurity(nullptr, nullptr, &object_, TRUE, token_, &kMapping));
  PSID owner_before = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(object_, &owner_before, &defaulted));
  // Copies the SID out, because `owner_before` points into a block that the next call may free.
  Bytes owner = Bytes(static_cast<BYTE*>(owner_before),
                      static_cast<BYTE*>(owner_before) + GetLengthSid(owner_before));

  // A DACL with one ACE replaces the default one; owner and group stay.
  Bytes acl = security_test::EmptyAcl(1024);
  Bytes admins = security_test::Administrators();
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0xA, P(admins)));
  SECURITY_DESCRIPTOR change = WithDacl(A(acl));
  ASSERT_TRUE(
      SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, &change, &object_, &kMapping, token_));
  PSID owner_after = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(object_, &owner_after, &defaulted));
  EXPECT_TRUE(EqualSid(owner_after, P(owner)));
  PACL dacl = DaclOf(object_);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 1u);
  EXPECT_EQ(AceOf(dacl, 0)->Mask, 0xAu);
  EXPECT_TRUE(EqualSid(&AceOf(dacl, 0)->SidStart, P(admins)));

  // A null DACL stays null.
  SECURITY_DESCRIPTOR open = WithDacl(nullptr);
  // A null DACL grants everyone full access, while an empty one grants nothing, so turning one
  // into the other would reverse its meaning.
  ASSERT_TRUE(
      SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, &open, &object_, &kMapping, token_));
  BOOL present = FALSE;
  EXPECT_EQ(DaclOf(object_, &present), nullptr);
  // DaclOf would also return null for a missing DACL; the flag shows that it is present and null.
  EXPECT_TRUE(present);

  // An owner the token may not assign is refused and nothing changes.
  Bytes stranger = Sid(22, {1, 0x7FFFFFF1});
  SECURITY_DESCRIPTOR new_owner;
  ASSERT_TRUE(InitializeSecurityDescriptor(&new_owner, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&new_owner, P(stranger), FALSE));
  // Kept to show that the refused calls below do not swap the block.
  PSECURITY_DESCRIPTOR before = object_;
  EXPECT_FALSE(SetPrivateObjectSecurity(OWNER_SECURITY_INFORMATION, &new_owner, &object_, &kMapping,
                                        token_));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OWNER));
  EXPECT_EQ(object_, before);

  // An invalid modification is refused.
  BYTE junk[20] = {7};
  // The first byte of a descriptor is its revision, and 7 is not SECURITY_DESCRIPTOR_REVISION. The
  // array is as long as a self-relative header, 20 bytes.
  EXPECT_FALSE(
      SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION, junk, &object_, &kMapping, token_));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  EXPECT_EQ(object_, before);
}

TEST_F(PrivateSecurityTest, GetCopiesTheNamedPartsWithTheSizeProtocol) {
  ASSERT_TRUE(CreatePrivateObjectSecurity(nullptr, nullptr, &object_, TRUE, token_, &kMapping));
  DWORD needed = 0;
  EXPECT_FALSE(GetPrivateObjectSecurity(object_, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // 20 bytes is the bare self-relative header: 4 bytes of revision, padding and control, then four
  // 4-byte offsets. Anything beyond that is the DACL.
  ASSERT_GT(needed, 20u);
  Bytes copy(needed);
  ASSERT_TRUE(
      GetPrivateObjectSecurity(object_, DACL_SECURITY_INFORMATION, copy.data(), needed, &needed));
  // Starts non-null so that the null expected below must have been written by the call.
  PSID owner = copy.data();
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(copy.data(), &owner, &defaulted));
  // The owner was not among the requested parts, so the copy has none even though the object does.
  EXPECT_EQ(owner, nullptr);
  EXPECT_NE(DaclOf(copy.data()), nullptr);
}

TEST_F(PrivateSecurityTest, ChildrenInheritFromTheirParent) {
  Bytes acl = security_test::EmptyAcl(256);
  Bytes everyone = security_test::Everyone();
  // S-1-3-0 is the CREATOR OWNER placeholder, which inheritance replaces with the new object's
  // owner.
  Bytes creator_owner = Sid(3, {0});
  Bytes stranger = Sid(22, {1, 0x7FFFFFF1});
  // Inheritable by both kinds of child, so it should take effect on the object and on the
  // container.
  ASSERT_TRUE(AddAccessAllowedAceEx(A(acl), ACL_REVISION,
                                    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x1, P(everyone)));
  ASSERT_TRUE(AddAccessAllowedAceEx(A(acl), ACL_REVISION, OBJECT_INHERIT_ACE, GENERIC_ALL,
                                    P(creator_owner)));
  // Without inheritance flags this ACE applies to the parent alone and must not show up in a
  // child.
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x8, P(stranger)));
  SECURITY_DESCRIPTOR parent = WithDacl(A(acl));
  Bytes owner = security_test::TokenSid(token_, TokenOwner);
  ASSERT_TRUE(SetSecurityDescriptorOwner(&parent, P(owner), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorGroup(&parent, P(owner), FALSE));

  // An object takes the object-inherit ACEs, CREATOR OWNER becoming its owner.
  ASSERT_TRUE(CreatePrivateObjectSecurity(&parent, nullptr, &object_, FALSE, token_, &kMapping));
  PACL dacl = DaclOf(object_);
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
  // Two of the parent's three ACEs carry OBJECT_INHERIT_ACE.
  ASSERT_EQ(size.AceCount, 2u);
  EXPECT_TRUE(EqualSid(&AceOf(dacl, 0)->SidStart, P(everyone)));
  // The flags must equal INHERITED_ACE exactly: an object has no children, so the inheritance
  // flags are dropped.
  EXPECT_EQ(AceOf(dacl, 0)->Header.AceFlags, INHERITED_ACE);
  EXPECT_TRUE(EqualSid(&AceOf(dacl, 1)->SidStart, P(owner)));
  // GENERIC_ALL is mapped here because the ACE now takes effect on the object.
  EXPECT_EQ(AceOf(dacl, 1)->Mask, 0xBu);

  // A container passes the ACEs on: the object-inherit-only one stays inherit-only.
  PSECURITY_DESCRIPTOR child = nullptr;
  ASSERT_TRUE(CreatePrivateObjectSecurity(&parent, nullptr, &child, TRUE, token_, &kMapping));
  dacl = DaclOf(child);
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
  // The container's ACEs are looked up by SID and flags rather than by index, since one parent ACE
  // may become an effective and an inheritable copy.
  bool effective_everyone = false, inherit_only_creator = false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = AceOf(dacl, i);
    EXPECT_FALSE(EqualSid(&ace->SidStart, P(stranger)));
    if (EqualSid(&ace->SidStart, P(everyone)) && !(ace->Header.AceFlags & INHERIT_ONLY_ACE))
      effective_everyone = true;
    // An inherit-only ACE does not apply to the container, so both the placeholder SID and the
    // unmapped GENERIC_ALL must survive for later children.
    if (EqualSid(&ace->SidStart, P(creator_owner)) && (ace->Header.AceFlags & INHERIT_ONLY_ACE))
      inherit_only_creator = ace->Mask == GENERIC_ALL;
  }
  EXPECT_TRUE(effective_everyone);
  EXPECT_TRUE(inherit_only_creator);
  DestroyPrivateObjectSecurity(&child);
  // Destroying also clears the pointer, so the `if (object_)` test in TearDown works for an object
  // already destroyed.
  EXPECT_EQ(child, nullptr);
}

// An inherited ACL can outgrow its parent's: a container inherits each container-inherit ACE twice
// (effective and inheritable on). One past the largest ACL is refused, not stored with a wrapped
// size; one that just fits is made.
TEST_F(PrivateSecurityTest, AnInheritedAclTooLargeForAnAclIsRefused) {
  Bytes everyone = security_test::Everyone();  // 12 bytes: each ACE is 20
  // An ACL stores its size in 16 bits, so the limit is 65535 bytes. Stored unchecked, 65568 would
  // wrap to 32 and 119968 to 54432, both plausible sizes that are far too small.
  struct Case {
    DWORD aces;
    BOOL container;
    bool made;
  } cases[] = {
      {2999, FALSE, true},  // 8 + 2999 * 20 = 59988 bytes
      {1638, TRUE, true},   // 8 + 2 * 1638 * 20 = 65528 bytes
      {1639, TRUE, false},  // 65568 bytes
      {2999, TRUE, false},  // 119968 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aces << (c.container ? " container" : " object"));
    // Sized to the byte: 1638 ACEs need 8 + 32760 = 32768. The parent fits in each case, even with
    // 2999 ACEs, so a refusal can come only from the child's doubled list.
    Bytes acl = security_test::EmptyAcl(8 + 20 * c.aces);
    for (DWORD i = 0; i < c.aces; ++i)
      ASSERT_TRUE(AddAccessAllowedAceEx(
          A(acl), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x1, P(everyone)));
    SECURITY_DESCRIPTOR parent = WithDacl(A(acl));
    PSECURITY_DESCRIPTOR child = nullptr;
    // Clears the thread's last error so that a value left by an earlier call cannot satisfy the
    // check below.
    SetLastError(ERROR_SUCCESS);
    BOOL made =
        CreatePrivateObjectSecurity(&parent, nullptr, &child, c.container, token_, &kMapping);
    if (!c.made) {
      EXPECT_FALSE(made);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_INHERITANCE_ACL));
      EXPECT_EQ(child, nullptr);
      // Reached with a non-null child only if the expectation above failed; it keeps that case
      // from leaking.
      if (child) DestroyPrivateObjectSecurity(&child);
      continue;
    }
    ASSERT_TRUE(made) << GetLastError();
    EXPECT_TRUE(IsValidSecurityDescriptor(child));
    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(GetAclInformation(DaclOf(child), &size, sizeof size, AclSizeInformation));
    // An object gets one copy per ACE, 2999 in the first case; a container gets two, 3276 for
    // 1638.
    EXPECT_EQ(size.AceCount, c.container ? 2 * c.aces : c.aces);
    DestroyPrivateObjectSecurity(&child);
  }
}

}  // namespace
