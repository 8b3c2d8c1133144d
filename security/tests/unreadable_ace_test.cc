// ACEs whose layout holds no mask or SID that the helpers read (a 4-byte ACE of a type other than
// the SID-bearing ones passes the ACL checks): the helpers never read past such an ACE; the
// filters delete it and the other helpers pass over it. Each ACL ends with that ACE, and the bytes
// behind the ACL look like a mask and a SID, so a read past its end would show in the results (and
// to the address sanitizer, where the ACL ends its buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/security.h"
#include "security/access_control.h"
#include "security/sd_helpers.h"
#include "testing/security_test_util.h"
#include "testing/test_instance.h"

namespace {

using Bytes = std::vector<BYTE>;
using security_test::A;
using security_test::Administrators;
using security_test::Everyone;
using security_test::P;
using security_test::Sid;

constexpr BYTE kCompoundType = 0x4;

// An ACL that holds `allowed` access-allowed ACEs (mask, SID) and then a 4-byte ACE of type 4,
// with no free space, followed by `behind` (bytes outside the ACL).
Bytes AclEndingInHeaderOnlyAce(const std::vector<std::pair<DWORD, Bytes>>& allowed,
                               const Bytes& behind = {}) {
  DWORD size = sizeof(ACL) + 4;
  for (const auto& [mask, sid] : allowed) size += 8 + static_cast<DWORD>(sid.size());
  Bytes acl(size);
  EXPECT_TRUE(InitializeAcl(A(acl), size, ACL_REVISION));
  for (auto [mask, sid] : allowed)
    EXPECT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, mask, P(sid)));
  BYTE header_only[4] = {kCompoundType, 0, 4, 0};
  EXPECT_TRUE(AddAce(A(acl), ACL_REVISION, MAXDWORD, header_only, sizeof header_only));
  EXPECT_TRUE(IsValidAcl(A(acl)));
  acl.insert(acl.end(), behind.begin(), behind.end());
  return acl;
}

// A mask and a SID, as a read past the 4-byte ACE would take them.
Bytes MaskAndSid(DWORD mask, const Bytes& sid) {
  Bytes out(4);
  std::memcpy(out.data(), &mask, 4);
  out.insert(out.end(), sid.begin(), sid.end());
  return out;
}

// A self-relative descriptor with only a DACL, which therefore ends the descriptor, followed by
// `behind`; in a buffer of exactly that size.
Bytes DescriptorWithDacl(PACL dacl, const Bytes& behind = {}) {
  SECURITY_DESCRIPTOR absolute;
  EXPECT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE));
  DWORD length = GetSecurityDescriptorLength(&absolute);
  Bytes out(length);
  EXPECT_TRUE(MakeSelfRelativeSD(&absolute, out.data(), &length));
  out.insert(out.end(), behind.begin(), behind.end());
  out.shrink_to_fit();
  return out;
}

struct AceFields {
  BYTE type;
  ACCESS_MASK mask;
  Bytes sid;
  bool operator==(const AceFields&) const = default;
};

std::vector<AceFields> AcesOf(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  std::vector<AceFields> out;
  if (!acl) return out;
  ACL_SIZE_INFORMATION info;
  EXPECT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
  for (DWORD i = 0; i < info.AceCount; ++i) {
    LPVOID ace = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceSize < 16) {
      out.push_back({allowed->Header.AceType, 0, {}});
      continue;
    }
    BYTE* sid = reinterpret_cast<BYTE*>(&allowed->SidStart);
    out.push_back({allowed->Header.AceType, allowed->Mask, Bytes(sid, sid + GetLengthSid(sid))});
  }
  return out;
}

TEST(HeaderOnlyAce, TheSidAndAclHelpersPassOverIt) {
  Bytes everyone = Everyone(), admins = Administrators(), user = Sid(22, {1, 4321});
  Bytes acl = AclEndingInHeaderOnlyAce({{0x1, everyone}}, MaskAndSid(0x8, user));

  EXPECT_FALSE(security::IsSidInAcl(P(user), A(acl)));
  EXPECT_TRUE(security::IsSidInAcl(P(everyone), A(acl)));

  Bytes before = acl;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(security::RemoveSidAce(P(user), SidTypeUser, A(acl), ACCOUNT_KIND_USER));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(acl, before) << "nothing matched, nothing removed";

  // The descriptor ends with the ACL; the grown copy carries the readable ACE over only.
  Bytes bare = AclEndingInHeaderOnlyAce({{0x1, everyone}, {0x2, admins}});
  Bytes sd = DescriptorWithDacl(A(bare));
  PSECURITY_DESCRIPTOR grown = security::CopySDWithGrownDacl(sd.data());
  ASSERT_NE(grown, nullptr) << GetLastError();
  EXPECT_EQ(AcesOf(grown), (std::vector<AceFields>{{ACCESS_ALLOWED_ACE_TYPE, 0x1, everyone},
                                                   {ACCESS_ALLOWED_ACE_TYPE, 0x2, admins}}));
  LocalFree(grown);
}

TEST(HeaderOnlyAce, TheDaclListingLeavesItOut) {
  platform_test::TemporaryInstance instance;
  Bytes everyone = Everyone(), admins = Administrators();
  Bytes acl = AclEndingInHeaderOnlyAce({{0x1, everyone}});
  Bytes sd = DescriptorWithDacl(A(acl), MaskAndSid(0x8, admins));
  std::vector<BYTE> block(security::GetDaclListingSize(sd.data()));
  ASSERT_GE(block.size(), sizeof(security::DaclListing));
  DWORD size = static_cast<DWORD>(block.size());
  ASSERT_TRUE(security::ListDaclAccounts(nullptr, sd.data(), block.data(), &size));
  auto* listing = reinterpret_cast<security::DaclListing*>(block.data());
  ASSERT_EQ(listing->count, 1u);
  EXPECT_STREQ(listing->entries[0].name, "Everyone");
  EXPECT_EQ(listing->entries[0].mask, 0x1u);
}

TEST(HeaderOnlyAce, TheFiltersDeleteIt) {
  platform_test::TemporaryInstance instance;
  Bytes everyone = Everyone(), admins = Administrators();
  struct Case {
    const char* what;
    bool server;
    std::vector<std::pair<DWORD, Bytes>> given;
    std::vector<AceFields> result;
  } cases[] = {
      {"queue", false, {{0x1, everyone}}, {{ACCESS_ALLOWED_ACE_TYPE, 0x1, everyone}}},
      {"server", true, {{0xA, admins}}, {{ACCESS_ALLOWED_ACE_TYPE, 0xA, admins}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes acl = AclEndingInHeaderOnlyAce(c.given);
    Bytes sd = DescriptorWithDacl(A(acl));
    PSECURITY_DESCRIPTOR result =
        c.server ? security::FilterServerDacl(sd.data()) : security::FilterQueueDacl(sd.data());
    ASSERT_NE(result, nullptr) << GetLastError();
    EXPECT_EQ(AcesOf(result), c.result);
    if (result != sd.data()) LocalFree(result);
  }
}

}  // namespace
