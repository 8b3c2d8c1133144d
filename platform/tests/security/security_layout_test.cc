// SIDs, ACLs and descriptors against byte vectors worked out by hand from the documented layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/security.h"
#include "testing/security_test_util.h"

using security_test::A;
using security_test::Administrators;
using security_test::EmptyAcl;
using security_test::P;
using security_test::Sid;

namespace {

using Bytes = std::vector<BYTE>;

// S-1-5-32-544: revision 1, two sub-authorities, authority 5 (big-endian), 32 and 544 (LE).
const Bytes kAdministrators = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                               0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00};
// S-1-5-18.
const Bytes kSystem = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00};

// A 32-byte ACL of revision 2 holding one access-allowed ACE (flags 0, size 24, mask 0xA) for
// S-1-5-32-544.
Bytes OneAceAcl() {
  // The ACE starts at byte 8, its size field is at 10, its mask at 12 and its SID at 16. The ACL
  // size 0x20 is 8 header bytes plus the 24-byte ACE, and those 24 are 8 bytes of ACE header and
  // mask plus the 16-byte SID. The malformed ACL cases patch single bytes at these offsets.
  Bytes acl = {0x02, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x18, 0x00, 0x0A, 0x00, 0x00, 0x00};
  acl.insert(acl.end(), kAdministrators.begin(), kAdministrators.end());
  return acl;
}

// Parts are joined in list order without padding, so a part's offset is the sum of the sizes
// before it.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Shifting and narrowing gives the low byte first whatever the host byte order: 20 becomes 14 00
// 00 00.
Bytes Le32(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

}  // namespace

TEST(SidLayout, AllocatedAndInitializedSidsMatchTheDocumentedBytes) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  // The count of 2 selects the first two of the eight sub-authority arguments; the zeros only fill
  // the fixed parameter list.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &sid));
  // 8 fixed bytes plus 2 * 4 for the sub-authorities. This is an ASSERT because the next check
  // reads 16 bytes through the pointer.
  ASSERT_EQ(GetLengthSid(sid), 16u);
  EXPECT_EQ(Bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + 16), kAdministrators);
  EXPECT_EQ(*GetSidSubAuthorityCount(sid), 2);
  EXPECT_EQ(*GetSidSubAuthority(sid, 1), 544u);
  // The authority is six bytes with the most significant first, so a small value like 5 sits in
  // the last one.
  EXPECT_EQ(GetSidIdentifierAuthority(sid)->Value[5], 5);
  EXPECT_EQ(Administrators(), kAdministrators);
  EXPECT_EQ(FreeSid(sid), nullptr);

  // The call has room for eight sub-authorities, so a count of nine must fail. The pointer freed
  // above is passed only as the place for a result.
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
}

TEST(SidCompare, EqualAndPrefixComparisons) {
  // The prefix column leaves out the last sub-authority but still needs equal revision,
  // sub-authority count and authority. So {32, 544} and {32, 545} share a prefix, while {32, 544}
  // and {18} differ in count and do not.
  struct Case {
    Bytes a, b;
    bool equal, prefix;
  } cases[] = {
      {Sid(5, {32, 544}), Sid(5, {32, 544}), true, true},
      {Sid(5, {32, 544}), Sid(5, {32, 545}), false, true},
      {Sid(5, {18}), Sid(5, {2}), false, true},  // every NT AUTHORITY account has prefix S-1-5
      {Sid(5, {32, 544}), Sid(5, {18}), false, false},
      {Sid(5, {18}), Sid(1, {18}), false, false},
      {Sid(22, {1, 1000}), Sid(22, {2, 1000}), false, false},
  };
  for (Case& c : cases) {
    // The row number comes from the element's address, so c has to stay a reference into the
    // array.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // A BOOL may be any non-zero value, so it is turned into a bool before being compared with the
    // expected one.
    EXPECT_EQ(EqualSid(P(c.a), P(c.b)) != FALSE, c.equal);
    EXPECT_EQ(EqualPrefixSid(P(c.a), P(c.b)) != FALSE, c.prefix);
  }
  Bytes bad = Sid(5, {18});
  bad[0] = 2;
  EXPECT_FALSE(IsValidSid(P(bad)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  // Both arguments are the same bytes, so only the validity check can make this false.
  EXPECT_FALSE(EqualSid(P(bad), P(bad)));
}

TEST(SidCopy, RefusesASmallBuffer) {
  Bytes source = Administrators();
  // One byte short of the 16 that S-1-5-32-544 takes; the exact fit is tried afterwards.
  Bytes target(15);
  EXPECT_FALSE(CopySid(15, P(target), P(source)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  target.resize(16);
  ASSERT_TRUE(CopySid(16, P(target), P(source)));
  EXPECT_EQ(target, source);
}

TEST(AclLayout, OneAllowedAceMatchesTheDocumentedBytes) {
  // 32 bytes is exactly the 8-byte header plus one 24-byte ACE for this SID, which makes the
  // second add below run out of room.
  Bytes acl = EmptyAcl(32);
  EXPECT_EQ(Bytes(acl.begin(), acl.begin() + 8), Bytes({0x02, 0, 0x20, 0, 0, 0, 0, 0}));
  Bytes admins = Administrators();
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0xA, P(admins)));
  EXPECT_EQ(acl, OneAceAcl());
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(A(acl), &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 1u);
  EXPECT_EQ(size.AclBytesInUse, 32u);
  EXPECT_EQ(size.AclBytesFree, 0u);
  // The ACL is full now.
  EXPECT_FALSE(AddAccessDeniedAce(A(acl), ACL_REVISION, 0x1, P(admins)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
  // The whole buffer is compared, so a refused add may not leave a raised count or a half-written
  // ACE behind.
  EXPECT_EQ(acl, OneAceAcl());
}

TEST(AclEdit, AcesAreAppendedReadAndDeletedInOrder) {
  Bytes acl = EmptyAcl(1024);
  // The SIDs take 12, 16 and 16 bytes. The middle one is deleted later, so the third ACE has to
  // move down.
  Bytes sids[] = {Sid(5, {18}), Sid(5, {32, 544}), Sid(22, {1, 1000})};
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x1, P(sids[0])));
  ASSERT_TRUE(AddAccessDeniedAce(A(acl), ACL_REVISION, 0x2, P(sids[1])));
  ASSERT_TRUE(AddAccessAllowedAceEx(A(acl), ACL_REVISION, CONTAINER_INHERIT_ACE, 0x8, P(sids[2])));
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(A(acl), &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 3u);
  // The header takes 8 bytes, and each ACE takes 8 for its header and mask plus its SID: 8 + 20 +
  // 24 + 24 = 76, which leaves 948 of the 1024 free.
  EXPECT_EQ(size.AclBytesInUse, 8u + (8 + 12) + (8 + 16) + (8 + 16));
  EXPECT_EQ(size.AclBytesInUse + size.AclBytesFree, 1024u);

  // Removing index 1 closes the gap: the ACE with mask 0x8 moves from index 2 to 1, and its flags
  // and SID must move with it.
  ASSERT_TRUE(DeleteAce(A(acl), 1));
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(A(acl), 1, reinterpret_cast<LPVOID*>(&ace)));
  EXPECT_EQ(ace->Header.AceFlags, CONTAINER_INHERIT_ACE);
  EXPECT_EQ(ace->Mask, 0x8u);
  // SidStart is the first DWORD of the SID embedded in the ACE, so its address serves as the SID
  // pointer.
  EXPECT_TRUE(EqualSid(&ace->SidStart, P(sids[2])));
  // Two ACEs are left, so index 2 is now one past the end for both reading and deleting.
  EXPECT_FALSE(GetAce(A(acl), 2, reinterpret_cast<LPVOID*>(&ace)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(DeleteAce(A(acl), 2));
  ASSERT_TRUE(GetAclInformation(A(acl), &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 2u);
  // 8 + 20 + 24 = 52 bytes are in use now; the 24 freed ones count as free space again, so the sum
  // is unchanged.
  EXPECT_EQ(size.AclBytesInUse + size.AclBytesFree, 1024u);
}

TEST(AclValidity, RefusesMalformedAcls) {
  // Each row overwrites one byte of the valid 32-byte ACL. An ACE size of 0x1C (28) starting at
  // byte 8 would end at 36, past the ACL. A sub-authority count of 3 makes the SID 8 + 12 = 20
  // bytes, but a 24-byte ACE has only 16 left after its header and mask.
  struct Case {
    const char* what;
    size_t offset;
    BYTE value;
  } cases[] = {
      {"revision 1", 0, 1},
      {"revision 5", 0, 5},
      {"more ACEs counted than present", 4, 2},
      {"ACE larger than the ACL", 10, 0x1C},
      {"ACE size not a multiple of 4", 10, 0x17},
      {"SID revision 0", 16, 0},
      {"SID longer than its ACE", 17, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, checked as valid first, so the patched byte is the only possible
    // reason for the refusal.
    Bytes acl = OneAceAcl();
    ASSERT_TRUE(IsValidAcl(A(acl)));
    acl[c.offset] = c.value;
    EXPECT_FALSE(IsValidAcl(A(acl)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACL));
  }
  Bytes small(8);
  // 7 bytes cannot hold the 8-byte ACL header. The next call gives the full 8, so there the
  // revision alone is at fault and the error code differs.
  EXPECT_FALSE(InitializeAcl(A(small), 7, ACL_REVISION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(InitializeAcl(A(small), 8, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DescriptorLayout, DaclOnlySelfRelativeMatchesTheDocumentedBytes) {
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  Bytes acl = OneAceAcl();
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, A(acl), FALSE));
  // The length is that of the self-relative form, 20 header bytes plus the 32-byte ACL, although
  // this descriptor is still absolute.
  ASSERT_EQ(GetSecurityDescriptorLength(&absolute), 52u);

  // The buffer really has 52 bytes; the stated length of 10 is what makes the first call fail.
  // That call writes the needed size back, and the second call uses it.
  DWORD length = 10;
  Bytes relative(52);
  EXPECT_FALSE(MakeSelfRelativeSD(&absolute, relative.data(), &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(length, 52u);
  ASSERT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &length));
  // Revision 1, control SE_SELF_RELATIVE | SE_DACL_PRESENT, no owner, group or SACL, DACL at 20.
  const Bytes expected =
      Concat({{0x01, 0x00, 0x04, 0x80}, Le32(0), Le32(0), Le32(0), Le32(20), OneAceAcl()});
  EXPECT_EQ(relative, expected);
  EXPECT_TRUE(IsValidSecurityDescriptor(relative.data()));
  EXPECT_TRUE(platform::IsValidRelativeSecurityDescriptor(relative.data(), 52));
  // The DACL runs from 20 to 52, so with a stated length of 51 its last byte lies outside.
  EXPECT_FALSE(platform::IsValidRelativeSecurityDescriptor(relative.data(), 51));
  EXPECT_EQ(GetSecurityDescriptorLength(relative.data()), 52u);

  // Converting a self-relative descriptor again is refused.
  EXPECT_FALSE(MakeSelfRelativeSD(relative.data(), relative.data(), &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DESCRIPTOR_FORMAT));
}

TEST(DescriptorLayout, AllPartsAreLaidOutSaclDaclOwnerGroup) {
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  // Owner and group differ in length, 16 and 12 bytes, so swapping them would shift offsets as
  // well as contents.
  Bytes owner = Administrators(), group = Sid(5, {18});
  Bytes dacl = OneAceAcl(), sacl = EmptyAcl(8);
  ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, P(owner), FALSE));
  // The TRUE marks the group as defaulted, which must show up as SE_GROUP_DEFAULTED in the control
  // word.
  ASSERT_TRUE(SetSecurityDescriptorGroup(&absolute, P(group), TRUE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, A(dacl), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorSacl(&absolute, TRUE, A(sacl), FALSE));
  DWORD length = 0;
  EXPECT_FALSE(MakeSelfRelativeSD(&absolute, nullptr, &length));
  // Header 20, SACL 8, DACL 32, owner 16 and group 12 make 88. Laid out in that order, the parts
  // start at 20, 28, 60 and 76. The header lists its offsets in another order, owner, group, SACL,
  // DACL, hence 60, 76, 20, 28 in the expected bytes.
  ASSERT_EQ(length, 20u + 8 + 32 + 16 + 12);
  Bytes relative(length);
  ASSERT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &length));
  // Control: self-relative, SACL and DACL present, group defaulted (0x8016).
  const Bytes expected = Concat({{0x01, 0x00, 0x16, 0x80},
                                 Le32(60),
                                 Le32(76),
                                 Le32(20),
                                 Le32(28),
                                 {0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00},
                                 OneAceAcl(),
                                 kAdministrators,
                                 kSystem});
  EXPECT_EQ(relative, expected);

  // Back to absolute form: every part read back.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(relative.data(), &control, &revision));
  // 0x8000 + 0x10 + 0x4 + 0x2 gives the 0x8016 seen in the bytes above.
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_SACL_PRESENT | SE_DACL_PRESENT | SE_GROUP_DEFAULTED);
  PSID got_owner = nullptr;
  // Starts as TRUE so that the check below fails if the call does not write it.
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(relative.data(), &got_owner, &defaulted));
  EXPECT_TRUE(EqualSid(got_owner, P(owner)));
  EXPECT_FALSE(defaulted);
}

TEST(DescriptorConversion, AbsoluteBufferProtocolAndDaclSizeKept) {
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  // Far larger than its one ACE needs: 32 bytes are used and 992 are spare. The conversions have
  // to carry the spare room along.
  Bytes acl = EmptyAcl(1024);
  Bytes admins = Administrators();
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0xA, P(admins)));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, A(acl), FALSE));
  DWORD length = GetSecurityDescriptorLength(&absolute);
  // The DACL counts with its full declared size, not with the 32 bytes in use.
  ASSERT_EQ(length, 20u + 1024);
  Bytes relative(length);
  ASSERT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &length));

  // sacl_size starts at a non-zero value to show that the size query resets it to 0 for a part the
  // descriptor lacks.
  DWORD sd_size = 0, dacl_size = 0, sacl_size = 7, owner_size = 0, group_size = 0;
  EXPECT_FALSE(MakeAbsoluteSD(relative.data(), nullptr, &sd_size, nullptr, &dacl_size, nullptr,
                              &sacl_size, nullptr, &owner_size, nullptr, &group_size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(sd_size, SECURITY_DESCRIPTOR_MIN_LENGTH);
  EXPECT_EQ(dacl_size, 1024u);
  EXPECT_EQ(sacl_size, 0u);
  EXPECT_EQ(owner_size, 0u);
  EXPECT_EQ(group_size, 0u);

  SECURITY_DESCRIPTOR back;
  Bytes dacl(dacl_size);
  // The sizes filled in by the query are passed back unchanged; parts of size 0 may have null
  // buffers.
  ASSERT_TRUE(MakeAbsoluteSD(relative.data(), &back, &sd_size, A(dacl), &dacl_size, nullptr,
                             &sacl_size, nullptr, &owner_size, nullptr, &group_size));
  BOOL present = FALSE, defaulted = TRUE;
  PACL got = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&back, &present, &got, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  // The absolute descriptor points at the caller's buffer, so dacl has to live as long as back is
  // used.
  ASSERT_EQ(got, A(dacl));
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(got, &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 1u);
  EXPECT_EQ(size.AclBytesFree, 1024u - 32);
  // Compares all 1024 bytes, the unused tail included.
  EXPECT_EQ(dacl, acl);

  // The source here is the absolute descriptor, and only a self-relative one can be converted.
  EXPECT_FALSE(MakeAbsoluteSD(&absolute, &back, &sd_size, A(dacl), &dacl_size, nullptr, &sacl_size,
                              nullptr, &owner_size, nullptr, &group_size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DESCRIPTOR_FORMAT));
}

TEST(DescriptorDacl, AbsentNullAndEmptyDaclsAreTold) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // Both flags start as TRUE, so the absent DACL is noticed only if the call clears present.
  BOOL present = TRUE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(&sd);
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);

  // A DACL that is present but null is a state of its own: the control bit is set and there is no
  // ACL. On Windows it grants everyone full access, so it must not be confused with an empty ACL,
  // which grants nothing.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  DWORD length = GetSecurityDescriptorLength(&sd);
  ASSERT_EQ(length, 20u);
  Bytes relative(length);
  ASSERT_TRUE(MakeSelfRelativeSD(&sd, relative.data(), &length));
  // In self-relative form the null DACL is the present bit (0x0004) together with offset 0, and it
  // adds no bytes after the header.
  EXPECT_EQ(relative, Concat({{0x01, 0x00, 0x04, 0x80}, Le32(0), Le32(0), Le32(0), Le32(0)}));
  ASSERT_TRUE(GetSecurityDescriptorDacl(relative.data(), &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);

  // The setters refuse self-relative descriptors.
  EXPECT_FALSE(SetSecurityDescriptorDacl(relative.data(), FALSE, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

TEST(DescriptorValidity, OutsideBytesAreCheckedAgainstTheirLength) {
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  Bytes owner = Sid(5, {18});
  Bytes acl = OneAceAcl();
  ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, P(owner), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, A(acl), FALSE));
  // 20 + 32 + 12 = 64, with the DACL at 20 and the owner at 52.
  DWORD length = GetSecurityDescriptorLength(&absolute);
  Bytes good(length);
  ASSERT_TRUE(MakeSelfRelativeSD(&absolute, good.data(), &length));
  // Each row patches one byte of the 64-byte descriptor. Byte 3 is the high half of the control
  // word, where 0 clears SE_SELF_RELATIVE. Offset 0xF0 (240) lies past the end, and 8 falls within
  // the 20-byte header. Byte 22 is the DACL's own size field: 0x40 makes it run from 20 to 84.
  struct Case {
    const char* what;
    size_t offset;
    BYTE value;
  } cases[] = {
      {"revision 2", 0, 2},
      {"not self-relative", 3, 0x00},
      {"owner offset past the end", 4, 0xF0},
      {"owner offset inside the header", 4, 8},
      {"DACL offset past the end", 16, 0xF0},
      {"DACL size past the end", 22, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    bad[c.offset] = c.value;
    EXPECT_FALSE(platform::IsValidRelativeSecurityDescriptor(bad.data(), length));
  }
  EXPECT_TRUE(platform::IsValidRelativeSecurityDescriptor(good.data(), length));
  // One byte less than the fixed header, so not even the offsets can be read.
  EXPECT_FALSE(platform::IsValidRelativeSecurityDescriptor(good.data(), 19));
}
