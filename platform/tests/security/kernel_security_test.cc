// Descriptors of kernel objects: the process's own, and a token's.
#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/security.h"
#include "platform/token.h"
#include "testing/security_test_util.h"

using security_test::A;
using security_test::P;

namespace {

using Bytes = std::vector<BYTE>;

// Reads kernel object descriptors back through GetKernelObjectSecurity and checks the access masks
// in their DACLs. Read does the two-step size query for the process and token tests, and the
// pointers they then take from the result lead into its bytes. The last test calls the function
// directly, because there the size query itself must fail with a different error.
Bytes Read(HANDLE object, SECURITY_INFORMATION information) {
  DWORD needed = 0;
  EXPECT_FALSE(GetKernelObjectSecurity(object, information, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  Bytes sd(needed);
  EXPECT_TRUE(GetKernelObjectSecurity(object, information, sd.data(), needed, &needed));
  return sd;
}

TEST(KernelObjectSecurity, TheProcessHasAUsableDacl) {
  Bytes sd = Read(GetCurrentProcess(), DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ACL_REVISION_INFORMATION revision{};
  ASSERT_TRUE(GetAclInformation(dacl, &revision, sizeof revision, AclRevisionInformation));
  EXPECT_EQ(revision.AclRevision, static_cast<DWORD>(ACL_REVISION));
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<LPVOID*>(&ace)));
  // 0x1F0000 holds the standard rights and SYNCHRONIZE, 0xFFF the process-specific bits; no
  // generic bit remains.
  EXPECT_EQ(ace->Mask, 0x001F0FFFu);  // generic all of a process
}

TEST(KernelObjectSecurity, ATokenKeepsTheDescriptorItWasGiven) {
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process));
  Bytes owner = security_test::TokenSid(process, TokenUser);
  Bytes acl = security_test::EmptyAcl(64);
  // The mask is GENERIC_ALL (0x10000000) plus 0x001FFFFF, so the read-back below shows whether the
  // generic bit was mapped.
  ASSERT_TRUE(AddAccessAllowedAce(A(acl), ACL_REVISION, 0x101FFFFF, P(owner)));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, P(owner), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, A(acl), FALSE));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &sd, FALSE};
  HANDLE copy = nullptr;
  // The later replacement acts on this duplicate, which leaves the process's own token as it was.
  ASSERT_TRUE(DuplicateTokenEx(process, TOKEN_ALL_ACCESS, &attributes, SecurityImpersonation,
                               TokenPrimary, &copy));
  Bytes got = Read(copy, DACL_SECURITY_INFORMATION);
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(got.data(), &present, &dacl, &defaulted));
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<LPVOID*>(&ace)));
  // A descriptor supplied at creation is kept as given, with its generic bit still unmapped.
  EXPECT_EQ(ace->Mask, 0x101FFFFFu);

  // Replaced through SetKernelObjectSecurity: generic bits mapped to token rights.
  Bytes other = security_test::EmptyAcl(64);
  Bytes everyone = security_test::Everyone();
  ASSERT_TRUE(AddAccessAllowedAce(A(other), ACL_REVISION, GENERIC_READ, P(everyone)));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, A(other), FALSE));
  // `sd` still carries an owner, but the information flags name just the DACL.
  ASSERT_TRUE(SetKernelObjectSecurity(copy, DACL_SECURITY_INFORMATION, &sd));
  // Assigning to `got` invalidates `dacl` and `ace`, so both are fetched again before use.
  got = Read(copy, DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(GetSecurityDescriptorDacl(got.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<LPVOID*>(&ace)));
  EXPECT_EQ(ace->Mask, static_cast<DWORD>(TOKEN_READ));
  CloseHandle(copy);
  CloseHandle(process);
}

TEST(KernelObjectSecurity, OtherObjectsAreNotSupported) {
  HANDLE thread = nullptr;
  // GetCurrentThread returns a pseudo handle; duplicating it gives a real one that can be closed
  // below.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  DWORD needed = 0;
  EXPECT_FALSE(GetKernelObjectSecurity(thread, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(thread);
  // The closed handle value must give a different error from a live object of an unsupported kind.
  // No handle may be opened in between, as it could reuse the value.
  EXPECT_FALSE(GetKernelObjectSecurity(thread, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
