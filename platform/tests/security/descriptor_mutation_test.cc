// Descriptors from outside: every mutation of a valid self-relative descriptor that
// IsValidRelativeSecurityDescriptor accepts must be safe to use with the other calls (the
// sanitizer build turns any read outside the exactly-sized buffer into a failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "platform/handle.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/security_test_util.h"

using security_test::A;
using security_test::P;

namespace {

using Bytes = std::vector<BYTE>;

// Feeds randomly damaged copies of one valid security descriptor to the platform's validator and
// runs the accepted ones through calls that read a descriptor. Seed builds the starting bytes: an
// owner, a group, a DACL with three ACEs and an empty SACL. The test overwrites a few bytes,
// sometimes truncates, and asks the validator first; Exercise runs only on what it accepted, so a
// failure there means the validator and those calls disagree on what is well formed.
Bytes Seed() {
  Bytes owner = security_test::Administrators(), group = security_test::System();
  Bytes everyone = security_test::Everyone();
  Bytes dacl = security_test::EmptyAcl(96), sacl = security_test::EmptyAcl(32);
  EXPECT_TRUE(AddAccessAllowedAce(A(dacl), ACL_REVISION, 0xA, P(owner)));
  EXPECT_TRUE(AddAccessDeniedAce(A(dacl), ACL_REVISION, 0x1, P(everyone)));
  EXPECT_TRUE(AddAccessAllowedAceEx(A(dacl), ACL_REVISION, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE,
                                    GENERIC_ALL, P(everyone)));
  // The absolute form holds pointers to the local vectors above, so it has to be packed into one
  // block before they go out of scope.
  SECURITY_DESCRIPTOR sd;
  EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, P(owner), FALSE));
  EXPECT_TRUE(SetSecurityDescriptorGroup(&sd, P(group), FALSE));
  EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, A(dacl), FALSE));
  EXPECT_TRUE(SetSecurityDescriptorSacl(&sd, TRUE, A(sacl), FALSE));
  DWORD length = GetSecurityDescriptorLength(&sd);
  Bytes out(length);
  EXPECT_TRUE(MakeSelfRelativeSD(&sd, out.data(), &length));
  return out;
}

// Uses an accepted descriptor every way the service does.
void Exercise(PSECURITY_DESCRIPTOR sd, DWORD length, HANDLE token) {
  // A failed ASSERT leaves only this function; the caller's loop goes on with the next round.
  ASSERT_TRUE(IsValidSecurityDescriptor(sd));
  EXPECT_LE(GetSecurityDescriptorLength(sd), length);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  if (dacl) {
    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
    for (DWORD i = 0; i < size.AceCount; ++i) {
      LPVOID ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
    }
  }
  DWORD sd_size = 0, dacl_size = 0, sacl_size = 0, owner_size = 0, group_size = 0;
  // Sizing pass: with null buffers the call fails but reports the sizes, so its result is ignored.
  // A part that is absent has size 0.
  MakeAbsoluteSD(sd, nullptr, &sd_size, nullptr, &dacl_size, nullptr, &sacl_size, nullptr,
                 &owner_size, nullptr, &group_size);
  SECURITY_DESCRIPTOR absolute;
  Bytes d(dacl_size), s(sacl_size), o(owner_size), g(group_size);
  EXPECT_TRUE(MakeAbsoluteSD(sd, &absolute, &sd_size, A(d), &dacl_size, A(s), &sacl_size, o.data(),
                             &owner_size, g.data(), &group_size));
  GENERIC_MAPPING mapping = {0x1, 0x2, 0x8, 0xB};
  PRIVILEGE_SET set;
  DWORD set_length = sizeof set, granted = 0;
  BOOL status = FALSE;
  // The result is ignored because a mutated DACL may grant or deny; what counts is that the walk
  // over it stays inside the buffer.
  AccessCheck(sd, token, 0x2, &mapping, &set, &set_length, &granted, &status);
  PSECURITY_DESCRIPTOR object = nullptr;
  if (CreatePrivateObjectSecurity(nullptr, nullptr, &object, TRUE, token, &mapping)) {
    SetPrivateObjectSecurity(DACL_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, sd, &object,
                             &mapping, token);
    DestroyPrivateObjectSecurity(&object);
  }
}

TEST(DescriptorMutation, AcceptedMutationsAreSafeToUse) {
  const Bytes seed = Seed();
  ASSERT_TRUE(platform::IsValidRelativeSecurityDescriptor(const_cast<BYTE*>(seed.data()),
                                                          static_cast<DWORD>(seed.size())));
  HANDLE token = security_test::SelfImpersonationToken();
  // The fixed seed makes a failing round number reproducible.
  std::mt19937 random(20261222);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes = seed;
    int flips = 1 + static_cast<int>(random() % 4);
    // The same byte can be hit twice or get its old value back, so a round may change fewer than
    // `flips` bytes.
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<BYTE>(random());
    // Sometimes cut the descriptor short.
    if (random() % 4 == 0) bytes.resize(random() % bytes.size());
    // An exactly-sized heap copy, so that any read past the end is caught.
    std::unique_ptr<BYTE[]> exact(new BYTE[std::max<size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // The length can be 0 after a cut, although the buffer then still has one byte.
    const DWORD length = static_cast<DWORD>(bytes.size());
    if (!platform::IsValidRelativeSecurityDescriptor(exact.get(), length)) continue;
    ++accepted;
    SCOPED_TRACE(round);
    Exercise(exact.get(), length, token);
  }
  EXPECT_GT(accepted, 100);  // the mutations reach the users of the descriptor
  CloseHandle(token);
}

}  // namespace
