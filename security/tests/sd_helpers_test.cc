// The descriptor, ACL and ACE helpers: the shapes of the descriptors they build, the grown copy of
// a DACL, and the checks of adding and removing ACEs, each with the error it reports.
#include "security/sd_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"
#include "testing/security_test_util.h"
#include "testing/test_instance.h"

namespace {

using security_test::A;
using security_test::Administrators;
using security_test::EmptyAcl;
using security_test::Everyone;
using security_test::P;
using security_test::Sid;
using security_test::System;

// A copy of one ACE by value. The SID is held as raw bytes, so the copy stays comparable after the
// ACL it came from is changed or freed, and the defaulted comparison lets whole lists be checked
// with one EXPECT_EQ.
struct AceFields {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;
  bool operator==(const AceFields&) const = default;
};

// Walks the ACL by index and reads each ACE through ACCESS_ALLOWED_ACE. That also fits
// access-denied ACEs, which have the same header, mask and SID layout, but not ACE types laid out
// otherwise, so pass only ACLs holding those two. The checks are EXPECT because gtest's ASSERT
// macros need a function that returns void.
std::vector<AceFields> Aces(PACL acl) {
  std::vector<AceFields> out;
  ACL_SIZE_INFORMATION info;
  EXPECT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
  for (DWORD i = 0; i < info.AceCount; ++i) {
    LPVOID ace = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is only the first DWORD of the SID. The rest runs on behind the struct, so the
    // length has to come from the SID itself and not from sizeof.
    const BYTE* sid = reinterpret_cast<const BYTE*>(&allowed->SidStart);
    out.push_back({allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                   std::vector<BYTE>(sid, sid + GetLengthSid(const_cast<BYTE*>(sid)))});
  }
  return out;
}

// The result points into the descriptor and is valid only as long as the descriptor is. It is null
// both when there is no DACL and when there is a NULL one, so a caller who must tell these apart
// has to ask for `present`.
PACL DaclOf(PSECURITY_DESCRIPTOR sd, BOOL* present = nullptr, BOOL* defaulted = nullptr) {
  BOOL p = FALSE, d = FALSE;
  PACL acl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &p, &acl, &d));
  if (present) *present = p;
  if (defaulted) *defaulted = d;
  return acl;
}

// A self-relative descriptor with owner SYSTEM, group Administrators and the given DACL (none when
// `dacl` is null and `present` false; a NULL DACL when present).
std::vector<BYTE> SelfRelative(PACL dacl, bool present = true) {
  // An absolute descriptor stores pointers to its SIDs, so both must stay alive until
  // MakeSelfRelativeSD has copied them into the block.
  static std::vector<BYTE> owner = System(), group = Administrators();
  SECURITY_DESCRIPTOR absolute;
  EXPECT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorOwner(&absolute, P(owner), FALSE));
  EXPECT_TRUE(SetSecurityDescriptorGroup(&absolute, P(group), FALSE));
  // Skipping the call leaves the descriptor marked as having no DACL. Making it with a null `dacl`
  // marks a DACL as present but NULL, which is a different shape to the code that reads it.
  if (present) {
    EXPECT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE));
  }
  // The length counts the SIDs and the ACL behind the pointers, so the block has room for all of
  // them once they are packed together.
  DWORD length = GetSecurityDescriptorLength(&absolute);
  std::vector<BYTE> out(length);
  EXPECT_TRUE(MakeSelfRelativeSD(&absolute, out.data(), &length));
  return out;
}

// Checks the allocating helpers in turn: an absolute descriptor, an empty ACL, and self-relative
// descriptors with an empty and with a NULL DACL. An empty DACL grants nobody access while a NULL
// one grants everybody, so the two must never be mixed up.
TEST(BuiltDescriptors, KeepTheirWholeStandardAclAndNothingElse) {
  PSECURITY_DESCRIPTOR absolute = security::AllocAbsoluteSecurityDescriptor();
  ASSERT_NE(absolute, nullptr);
  EXPECT_EQ(LocalSize(absolute), SECURITY_DESCRIPTOR_MIN_LENGTH);
  BOOL present = TRUE;
  DaclOf(absolute, &present);
  EXPECT_FALSE(present);
  // FreeLocalPointer also sets the variable it is given to null, which the next check relies on.
  security::FreeLocalPointer(absolute);
  EXPECT_EQ(absolute, nullptr);

  PACL acl = security::AllocEmptyAcl();
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->AclSize, 1024);
  EXPECT_EQ(acl->AclRevision, ACL_REVISION);
  EXPECT_EQ(acl->AceCount, 0);
  security::FreeLocalPointer(acl);

  PSECURITY_DESCRIPTOR empty = security::CreateEmptyDaclSelfRelativeSD();
  ASSERT_NE(empty, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(empty, &control, &revision));
  EXPECT_TRUE(control & SE_SELF_RELATIVE);
  BOOL defaulted = TRUE;
  PACL dacl = DaclOf(empty, &present, &defaulted);
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AclSize, 1024);
  EXPECT_EQ(dacl->AceCount, 0);
  // 20 bytes are the self-relative header (two single bytes, a 16-bit control word and four 32-bit
  // offsets) and 1024 the ACL with its free space. The sum leaves no room for an owner or group
  // SID.
  EXPECT_EQ(GetSecurityDescriptorLength(empty), 20u + 1024u);
  PSID owner = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(empty, &owner, &defaulted));
  EXPECT_EQ(owner, nullptr);
  // The same pointer comes back and no second block is made, so one free must follow. A caller has
  // to compare the result with its argument before freeing both.
  EXPECT_EQ(security::MakeSelfRelativeCopy(empty), empty);  // already self-relative
  security::FreeLocalPointer(empty);

  PSECURITY_DESCRIPTOR open = security::CreateNullDaclSelfRelativeSD();
  ASSERT_NE(open, nullptr);
  // A null pointer together with `present` being true is what identifies a NULL DACL.
  EXPECT_EQ(DaclOf(open, &present), nullptr);
  EXPECT_TRUE(present);
  EXPECT_TRUE(IsValidSecurityDescriptor(open));
  security::FreeLocalPointer(open);
}

// The other half of the MakeSelfRelativeCopy contract: an absolute argument gives a new block that
// the caller frees with LocalFree, with the ACEs unchanged.
TEST(BuiltDescriptors, AnAbsoluteDescriptorGetsASelfRelativeCopy) {
  std::vector<BYTE> acl = EmptyAcl(64), everyone = Everyone();
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x1, P(everyone)));
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, A(acl), FALSE));
  PSECURITY_DESCRIPTOR copy = security::MakeSelfRelativeCopy(&absolute);
  ASSERT_NE(copy, nullptr);
  // Must stop the test, because `absolute` lives on the stack and must not reach the LocalFree
  // below.
  ASSERT_NE(copy, &absolute);
  EXPECT_TRUE(IsValidSecurityDescriptor(copy));
  EXPECT_EQ(Aces(DaclOf(copy)), Aces(A(acl)));
  LocalFree(copy);
}

// The grown size is 2 * (old size rounded down to 512) + 1024; no DACL or a NULL one gives 1024.
TEST(CopySDWithGrownDacl, GrowsTheDaclAndTurnsEveryAceIntoAnAllowedOne) {
  // Traced through the formula: 2000 rounds down to 1536, and 2 * 1536 + 1024 = 4096. 500 rounds
  // down to 0 and gives the bare 1024, while 512 is already a full step and gives 2048.
  struct Case {
    DWORD old_size;  // 0: no DACL
    bool null_dacl;
    WORD grown;
  } cases[] = {{1024, false, 3072}, {500, false, 1024}, {512, false, 2048},
               {2000, false, 4096}, {0, false, 1024},   {0, true, 1024}};
  std::vector<BYTE> admins = Administrators(), everyone = Everyone(), user = Sid(22, {1, 1000});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "old size " << c.old_size << (c.null_dacl ? " null" : ""));
    std::vector<BYTE> acl;
    std::vector<BYTE> source;
    if (c.old_size) {
      acl = EmptyAcl(c.old_size);
      ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0xA, P(admins)));
      // This ACE differs from its neighbours in type and in flags. The expected list below has it
      // as an allowed ACE without flags, with only its mask, SID and position kept.
      ASSERT_TRUE(AddAccessDeniedAceEx(A(acl), ACL_REVISION, OBJECT_INHERIT_ACE, 0x2, P(user)));
      ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x1, P(everyone)));
      source = SelfRelative(A(acl));
    } else {
      source = SelfRelative(nullptr, c.null_dacl);
    }

    PSECURITY_DESCRIPTOR grown = security::CopySDWithGrownDacl(source.data());
    ASSERT_NE(grown, nullptr) << GetLastError();
    EXPECT_TRUE(IsValidSecurityDescriptor(grown));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = DaclOf(grown, &present, &defaulted);
    EXPECT_TRUE(present);
    // SelfRelative sets its DACL with the defaulted flag off, so the flag seen here was set by the
    // copy and not carried over from the source.
    EXPECT_TRUE(defaulted);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AclSize, c.grown);
    // Stays empty for the two sources without an ACL. A NULL DACL, which lets everybody in, thus
    // becomes an empty one, which lets nobody in until ACEs are added.
    std::vector<AceFields> expected;
    if (c.old_size) {
      expected = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0xA, admins},
                  {ACCESS_ALLOWED_ACE_TYPE, 0, 0x2, user},
                  {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1, everyone}};
    }
    EXPECT_EQ(Aces(dacl), expected);
    // Owner and group come through unchanged. They are the SYSTEM and Administrators SIDs that
    // SelfRelative put in.
    PSID owner = nullptr, group = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(grown, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorGroup(grown, &group, &defaulted));
    std::vector<BYTE> system = System();
    EXPECT_TRUE(EqualSid(owner, P(system)));
    EXPECT_TRUE(EqualSid(group, P(admins)));
    LocalFree(grown);
  }
}

// The grown size is an ACL's 16-bit size: the largest DACL that still grows gets 64512 bytes; one
// whose grown size would pass 65535 is refused rather than given a wrapped size.
TEST(CopySDWithGrownDacl, NeverWrapsTheGrownSize) {
  std::vector<BYTE> everyone = Everyone();
  // 32252 rounds down to 31744, and 2 * 31744 + 1024 = 64512. Four bytes more is a full 63 * 512 =
  // 32256, which would grow to 65536, one more than 16 bits hold. 65532 would grow to 131072. Cut
  // to 16 bits, both of these would become 0.
  struct Case {
    DWORD old_size;
    DWORD grown;  // 0: refused
  } cases[] = {{32252, 64512}, {32256, 0}, {65532, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_size);
    std::vector<BYTE> acl = EmptyAcl(c.old_size);
    ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x1, P(everyone)));
    std::vector<BYTE> source = SelfRelative(A(acl));
    // Clears the error first, so a code left by an earlier call cannot pass for the one expected
    // here.
    SetLastError(ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR grown = security::CopySDWithGrownDacl(source.data());
    if (!c.grown) {
      EXPECT_EQ(grown, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      // Reached with a block only when the check above has failed. It keeps that failure from
      // leaking as well.
      if (grown) LocalFree(grown);
      continue;
    }
    ASSERT_NE(grown, nullptr) << GetLastError();
    EXPECT_TRUE(IsValidSecurityDescriptor(grown));
    EXPECT_EQ(DaclOf(grown)->AclSize, c.grown);
    LocalFree(grown);
  }
}

// A freshly initialized SECURITY_DESCRIPTOR is absolute. The copy takes self-relative input only,
// so such a descriptor has to go through MakeSelfRelativeCopy first.
TEST(CopySDWithGrownDacl, RefusesAnAbsoluteDescriptor) {
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(security::CopySDWithGrownDacl(&absolute), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DESCRIPTOR_FORMAT));
}

// Both SIDs have two subauthorities and so take 8 + 2 * 4 = 16 bytes, which makes an
// access-allowed ACE for either one 24 bytes long.
class AddSidAceTest : public ::testing::Test {
 protected:
  std::vector<BYTE> admins_ = Administrators(), user_ = Sid(22, {1, 1000});
};

// Each refusal row breaks one rule, and the three rows named "before" break two, to pin the order
// of the checks: mask, then account kind, then duplicate, then room. Reordering them in AddSidAce
// changes the error a caller sees.
TEST_F(AddSidAceTest, RefusesWithTheFirstFailingCheckAndLeavesTheAclAlone) {
  // Administrators (16 bytes) needs 28 free bytes. ACL sizes are multiples of 4, so the
  // nearest ACL that is too small is 4 bytes short.
  struct Case {
    const char* what;
    DWORD acl_size;
    // Puts the SID in first through the plain API call. In the "duplicate before room" row that
    // ACE takes 24 of the 28 bytes behind the header and leaves 4, yet the duplicate is what gets
    // reported.
    bool admins_present;
    SID_NAME_USE use;
    DWORD mask;
    // The kinds of account the caller accepts, as bits. An alias passes as a group, while deleted
    // and invalid accounts are refused even with 0x3.
    DWORD kinds;
    DWORD error;  // 0: added
  } cases[] = {
      {"added", 64, false, SidTypeAlias, 0xA, ACCOUNT_KIND_GROUP, 0},
      {"exactly room", 8 + 28, false, SidTypeAlias, 0xB, ACCOUNT_KIND_GROUP, 0},
      {"four bytes short", 8 + 24, false, SidTypeAlias, 0xA, ACCOUNT_KIND_GROUP, 8},
      {"already there", 64, true, SidTypeAlias, 0x1, ACCOUNT_KIND_GROUP, 183},
      {"mask 0x4", 64, false, SidTypeAlias, 0x4, ACCOUNT_KIND_GROUP, 87},
      {"generic bit", 64, false, SidTypeAlias, GENERIC_ALL, ACCOUNT_KIND_GROUP, 87},
      {"user as group only", 64, false, SidTypeUser, 0x1, ACCOUNT_KIND_GROUP, 1367},
      {"group as user only", 64, false, SidTypeGroup, 0x1, ACCOUNT_KIND_USER, 1367},
      {"deleted account", 64, false, SidTypeDeletedAccount, 0x1, 0x3, 1367},
      {"invalid kind", 64, false, SidTypeInvalid, 0x1, 0x3, 1367},
      {"mask before kind", 64, false, SidTypeUser, 0x4, ACCOUNT_KIND_GROUP, 87},
      {"kind before duplicate", 64, true, SidTypeUser, 0x1, ACCOUNT_KIND_GROUP, 1367},
      {"duplicate before room", 8 + 28, true, SidTypeAlias, 0x1, ACCOUNT_KIND_GROUP, 183},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> acl = EmptyAcl(c.acl_size);
    // For the duplicate cases the SID is already the only ACE, so the ACL has no more room.
    if (c.admins_present) {
      ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x2, P(admins_)));
    }
    // Taken after the preparation above, so the comparison on refusal covers the ACL header, any
    // ACE already there and the free space, byte for byte.
    std::vector<BYTE> before = acl;
    SetLastError(0);
    BOOL added = security::AddSidAce(P(admins_), c.use, A(acl), c.mask, c.kinds);
    if (c.error == 0) {
      EXPECT_TRUE(added);
      std::vector<AceFields> expected = {{ACCESS_ALLOWED_ACE_TYPE, 0, c.mask, admins_}};
      EXPECT_EQ(Aces(A(acl)), expected);
    } else {
      EXPECT_FALSE(added);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(acl, before);
    }
  }
}

// The ACEs come out in the order of the calls, with no sorting by SID or mask. The second half
// damages copies of a SID and of the ACL, one at a time, to get the error for each argument.
TEST_F(AddSidAceTest, AppendsAtTheEndAndRefusesBrokenArguments) {
  std::vector<BYTE> acl = EmptyAcl(128);
  ASSERT_TRUE(security::AddSidAce(P(user_), SidTypeUser, A(acl), 0x1, ACCOUNT_KIND_USER));
  ASSERT_TRUE(security::AddSidAce(P(admins_), SidTypeAlias, A(acl), 0xA, ACCOUNT_KIND_GROUP));
  std::vector<AceFields> expected = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1, user_},
                                     {ACCESS_ALLOWED_ACE_TYPE, 0, 0xA, admins_}};
  EXPECT_EQ(Aces(A(acl)), expected);
  EXPECT_TRUE(security::IsSidInAcl(P(user_), A(acl)));
  std::vector<BYTE> everyone = Everyone();
  EXPECT_FALSE(security::IsSidInAcl(P(everyone), A(acl)));

  std::vector<BYTE> bad_sid = user_;
  bad_sid[0] = 2;  // revision 2 does not exist
  EXPECT_FALSE(security::AddSidAce(P(bad_sid), SidTypeUser, A(acl), 0x1, 0x3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  std::vector<BYTE> bad_acl = acl;
  bad_acl[0] = 9;  // no such ACL revision
  // Everyone is a valid SID that the ACL does not hold yet, so the damaged ACL is the only reason
  // left to refuse.
  EXPECT_FALSE(security::AddSidAce(P(everyone), SidTypeWellKnownGroup, A(bad_acl), 0x1, 0x3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACL));
}

// The user has two ACEs, with masks 0x1 and 0x2, so the mask that is left shows which one went.
// Removing an account completely may therefore take more than one call.
TEST(RemoveSidAce, DeletesTheFirstMatchingAceOnly) {
  std::vector<BYTE> admins = Administrators(), everyone = Everyone(), user = Sid(22, {1, 1000});
  std::vector<BYTE> acl = EmptyAcl(256);
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x1, P(user)));
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0xA, P(admins)));
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x2, P(user)));

  // The user is in the ACL, so this refusal comes from the kind check, which goes ahead of the
  // search. The next call passes that check and fails because the SID is not found.
  EXPECT_FALSE(security::RemoveSidAce(P(user), SidTypeUser, A(acl), ACCOUNT_KIND_GROUP));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LOGON_TYPE));
  EXPECT_FALSE(security::RemoveSidAce(P(everyone), SidTypeWellKnownGroup, A(acl), 0x3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  ASSERT_TRUE(security::RemoveSidAce(P(user), SidTypeUser, A(acl), ACCOUNT_KIND_USER));
  std::vector<AceFields> expected = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0xA, admins},
                                     {ACCESS_ALLOWED_ACE_TYPE, 0, 0x2, user}};
  EXPECT_EQ(Aces(A(acl)), expected);
  // A kind that cannot be added is removed under either bit.
  ASSERT_TRUE(security::RemoveSidAce(P(user), SidTypeDeletedAccount, A(acl), ACCOUNT_KIND_GROUP));
  ASSERT_TRUE(security::RemoveSidAce(P(admins), SidTypeAlias, A(acl), ACCOUNT_KIND_GROUP));
  // The ACL is empty by now. That gives the same error as a SID that is not in a filled ACL, so
  // callers cannot tell the two apart.
  EXPECT_FALSE(security::RemoveSidAce(P(admins), SidTypeAlias, A(acl), ACCOUNT_KIND_GROUP));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));  // no ACEs left
}

class AccountAceTest : public ::testing::Test {
 protected:
  // Fixes the computer name, so that the tests can use QHOST as the name of the local domain. As a
  // member, `instance_` is constructed before SetUp runs and is already in place when the setting
  // is written.
  void SetUp() override { ASSERT_TRUE(platform::WriteSetting("computername", "QHOST")); }
  platform_test::TemporaryInstance instance_;
};

TEST_F(AccountAceTest, LooksTheAccountUpAndRefusesADomain) {
  std::vector<BYTE> acl = EmptyAcl(256);
  ASSERT_TRUE(
      security::AddAccountAce(nullptr, "BUILTIN\\Administrators", A(acl), 0xA, ACCOUNT_KIND_GROUP));
  // "root" resolves to the SYSTEM SID, as the expected list shows, and counts as a group here.
  ASSERT_TRUE(security::AddAccountAce(nullptr, "root", A(acl), 0x2, ACCOUNT_KIND_GROUP));
  std::vector<AceFields> expected = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0xA, Administrators()},
                                     {ACCESS_ALLOWED_ACE_TYPE, 0, 0x2, System()}};
  EXPECT_EQ(Aces(A(acl)), expected);

  // The last row is refused only because "root" was added above, so it depends on that earlier
  // call. The others fail in the lookup, before the ACL matters.
  struct Case {
    const char* system;
    const char* account;
    DWORD error;
  } refused[] = {
      {nullptr, "QHOST", ERROR_NONE_MAPPED},    // this computer's domain
      {nullptr, "BUILTIN", ERROR_NONE_MAPPED},  // the built-in domain
      {nullptr, "no-such-account-x", ERROR_NONE_MAPPED},
      {"\\\\ELSEWHERE", "root", RPC_S_SERVER_UNAVAILABLE},
      {nullptr, "root", ERROR_ALREADY_EXISTS},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.account);
    EXPECT_FALSE(security::AddAccountAce(c.system, c.account, A(acl), 0x1, 0x3));
    EXPECT_EQ(GetLastError(), c.error);
  }

  EXPECT_FALSE(security::RemoveAccountAce(nullptr, "QHOST", A(acl), 0x3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  // The name qualified with the computer's domain finds the same SID as the bare "root" that was
  // added, so its ACE goes and only the one for Administrators stays.
  ASSERT_TRUE(security::RemoveAccountAce(nullptr, "QHOST\\root", A(acl), ACCOUNT_KIND_GROUP));
  EXPECT_EQ(Aces(A(acl)).size(), 1u);
}

// ---- DACL listings ---------------------------------------------------------------------------

class DaclListingTest : public AccountAceTest {
 protected:
  // What the size calculation reserves for each ACE: one fixed entry and 1024 bytes for its domain
  // and name strings. It is an upper bound, since the strings are packed at their real length.
  static constexpr DWORD kPerAce = sizeof(security::DaclListingEntry) + 1024;
};

// A NULL DACL and a missing one both list as open to everyone and need just the header. The calls
// after the loop show that a null descriptor is an error and not another open case.
TEST_F(DaclListingTest, AnOpenDescriptorListsAsEveryoneWithoutEntries) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "NULL DACL" : "no DACL");
    std::vector<BYTE> sd = SelfRelative(nullptr, present);
    EXPECT_EQ(security::GetDaclListingSize(sd.data()), sizeof(security::DaclListing));
    // The bytes are read as a struct with a pointer in it, so the buffer needs that alignment. The
    // 0xEE fill makes sure that the zero count and the null `entries` were really written.
    alignas(8) BYTE buffer[sizeof(security::DaclListing)];
    std::memset(buffer, 0xEE, sizeof buffer);
    DWORD size = sizeof buffer;
    ASSERT_TRUE(security::ListDaclAccounts(nullptr, sd.data(), buffer, &size));
    auto* listing = reinterpret_cast<security::DaclListing*>(buffer);
    EXPECT_EQ(listing->kind, DACL_LISTING_EVERYONE);
    EXPECT_EQ(listing->count, 0u);
    EXPECT_EQ(listing->entries, nullptr);
  }
  SetLastError(0);
  EXPECT_EQ(security::GetDaclListingSize(nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  DWORD size = 64;
  EXPECT_FALSE(security::ListDaclAccounts(nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

TEST_F(DaclListingTest, ListsAccountsInAceOrderWithTheStringsPackedBehind) {
  std::vector<BYTE> admins = Administrators(), system = System(), everyone = Everyone();
  std::vector<BYTE> unmapped = Sid(5, {5, 0, 77});  // a logon SID: no account
  std::vector<BYTE> acl = EmptyAcl(256);
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0xA, P(admins)));
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x2, P(unmapped)));
  ASSERT_TRUE(AddAccessDeniedAce(A(acl), ACL_REVISION, 0x8, P(system)));
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x1, P(everyone)));
  std::vector<BYTE> sd = SelfRelative(A(acl));

  // All four ACEs are counted although one has no account, because the size covers each ACE
  // whether or not it ends up listed. With 64-bit pointers this is 16 + 4 * 1056 = 4240 bytes.
  DWORD needed = sizeof(security::DaclListing) + 4 * kPerAce;
  EXPECT_EQ(security::GetDaclListingSize(sd.data()), needed);
  // The 16 extra bytes are not included in the size passed in. The loop at the end checks that
  // they keep their fill.
  std::vector<BYTE> block(needed + 16, 0xEE);
  DWORD size = needed;
  ASSERT_TRUE(security::ListDaclAccounts(nullptr, sd.data(), block.data(), &size));
  auto* listing = reinterpret_cast<security::DaclListing*>(block.data());
  EXPECT_EQ(listing->kind, DACL_LISTING_ENTRIES);
  ASSERT_EQ(listing->count, 3u);  // the logon SID is left out
  ASSERT_EQ(static_cast<void*>(listing->entries), static_cast<void*>(listing + 1));
  // The SYSTEM row comes from the access-denied ACE: it is listed with its mask like the allowed
  // ones, and not left out.
  struct Expected {
    DWORD use;
    const char* domain;
    const char* name;
    ACCESS_MASK mask;
  } expected[] = {{SidTypeAlias, "BUILTIN", "Administrators", 0xA},
                  {SidTypeWellKnownGroup, "", "SYSTEM", 0x8},  // NT AUTHORITY is not shown
                  {SidTypeWellKnownGroup, "", "Everyone", 0x1}};
  // The strings start behind the three entries written, not behind the four the size was reckoned
  // for.
  const char* text = reinterpret_cast<const char*>(listing->entries + 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    const security::DaclListingEntry& entry = listing->entries[i];
    EXPECT_EQ(entry.use, expected[i].use);
    EXPECT_STREQ(entry.domain, expected[i].domain);
    EXPECT_STREQ(entry.name, expected[i].name);
    EXPECT_EQ(entry.mask, expected[i].mask);
    // Compares addresses, not text. An empty domain still takes its terminator: "BUILTIN" and
    // "Administrators" use 8 + 15 bytes, so the second entry's empty domain sits at offset 23 and
    // "SYSTEM" at 24.
    EXPECT_EQ(entry.domain, text);  // domain, then name, packed in entry order
    text += std::strlen(text) + 1;
    EXPECT_EQ(entry.name, text);
    text += std::strlen(text) + 1;
  }
  for (size_t i = needed; i < block.size(); ++i) ASSERT_EQ(block[i], 0xEE) << "past the block";
}

TEST_F(DaclListingTest, ATooSmallBlockReportsTheSizeNeeded) {
  std::vector<BYTE> admins = Administrators(), system = System(), everyone = Everyone();
  std::vector<BYTE> acl = EmptyAcl(128);
  for (PSID sid : {P(admins), P(system), P(everyone)})
    ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x2, sid));
  std::vector<BYTE> sd = SelfRelative(A(acl));
  // 16 bytes of header and 1056 per ACE on this 64-bit system (12 and 1040 with 32-bit pointers).
  const DWORD needed = sizeof(security::DaclListing) + 3 * kPerAce;
  static_assert(sizeof(void*) != 8 || sizeof(security::DaclListing) + 3 * kPerAce == 3184);
  static_assert(sizeof(void*) != 4 || sizeof(security::DaclListing) + 3 * kPerAce == 3132);

  // One byte short, too small even for the header, and zero with a null block, which is how a
  // caller asks for the size. All three must give the same error and the same full size.
  for (DWORD given : {needed - 1, static_cast<DWORD>(sizeof(security::DaclListing) - 1), 0u}) {
    SCOPED_TRACE(given);
    // The block has the full size whatever is passed in, so a write beyond the stated size lands
    // in memory the test owns and shows up as a changed byte.
    std::vector<BYTE> block(needed, 0xEE);
    DWORD size = given;
    EXPECT_FALSE(
        security::ListDaclAccounts(nullptr, sd.data(), given ? block.data() : nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(size, needed);
    // Starts behind the header, so the test leaves open whether the header is written on failure.
    for (DWORD i = sizeof(security::DaclListing); i < needed; ++i)
      ASSERT_EQ(block[i], 0xEE) << "written at " << i;
  }
}

// An unreachable system does not make the listing fail, unlike AddAccountAce, which reports the
// server as unavailable. Each SID is written out as the name, with an empty domain.
TEST_F(DaclListingTest, AnUnreachableSystemListsTheSidsAsText) {
  // 4000000000 does not fit a signed 32-bit number and would print as -294967296, so this SID
  // checks that subauthorities are formatted as unsigned.
  std::vector<BYTE> admins = Administrators(), user = Sid(22, {1, 4000000000u});
  std::vector<BYTE> acl = EmptyAcl(128);
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0xA, P(admins)));
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x1, P(user)));
  std::vector<BYTE> sd = SelfRelative(A(acl));
  std::vector<BYTE> block(security::GetDaclListingSize(sd.data()));
  DWORD size = static_cast<DWORD>(block.size());
  ASSERT_TRUE(security::ListDaclAccounts("\\\\ELSEWHERE", sd.data(), block.data(), &size));
  auto* listing = reinterpret_cast<security::DaclListing*>(block.data());
  ASSERT_EQ(listing->count, 2u);
  EXPECT_STREQ(listing->entries[0].name, "S-1-5-32-544");
  EXPECT_STREQ(listing->entries[0].domain, "");
  // Without a lookup the type is reported as a user even for the Administrators alias, so `use`
  // says nothing about the real kind of account here.
  EXPECT_EQ(listing->entries[0].use, static_cast<DWORD>(SidTypeUser));
  EXPECT_STREQ(listing->entries[1].name, "S-1-22-1-4000000000");
  EXPECT_EQ(listing->entries[1].mask, 0x1u);
}

}  // namespace
