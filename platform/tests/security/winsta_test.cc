// Window stations and desktops: objects whose descriptor can be read and extended.
#include "platform/winsta.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/token.h"
#include "testing/security_test_util.h"

using security_test::A;
using security_test::P;
using security_test::Sid;

namespace {

using Bytes = std::vector<BYTE>;

// The size query must fail with exactly this error, and the size it reports is then used for the
// real read. information is taken by value because the calls want its address.
Bytes ReadSecurity(HANDLE object, SECURITY_INFORMATION information) {
  DWORD needed = 0;
  EXPECT_FALSE(GetUserObjectSecurity(object, &information, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  Bytes sd(needed);
  EXPECT_TRUE(GetUserObjectSecurity(object, &information, sd.data(), needed, &needed));
  return sd;
}

// Adds an allowed ACE to the DACL of a window station or desktop, as a job launcher does for the
// job's logon SID.
void GrantAll(HANDLE object, Bytes& sid) {
  // dacl points into this buffer, so current has to stay alive until the ACEs are copied.
  Bytes current = ReadSecurity(object, DACL_SECURITY_INFORMATION);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(current.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
  // Sized from the bytes in use, so spare room in the old ACL is dropped. The new ACE needs 8
  // bytes for header and mask plus the SID: 28 more for the 20-byte logon SID used below.
  Bytes grown(size.AclBytesInUse + 8 + GetLengthSid(P(sid)));
  ASSERT_TRUE(InitializeAcl(A(grown), static_cast<DWORD>(grown.size()), ACL_REVISION));
  for (DWORD i = 0; i < size.AceCount; ++i) {
    LPVOID ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    // MAXDWORD as the index appends, which keeps the existing ACEs in their order.
    ASSERT_TRUE(
        AddAce(A(grown), ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize));
  }
  ASSERT_TRUE(AddAccessAllowedAce(A(grown), ACL_REVISION, GENERIC_ALL, P(sid)));
  SECURITY_DESCRIPTOR change;
  ASSERT_TRUE(InitializeSecurityDescriptor(&change, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&change, TRUE, A(grown), FALSE));
  // Only the DACL is named, so the owner, which change does not set, must remain as it was.
  SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION;
  ASSERT_TRUE(SetUserObjectSecurity(object, &information, &change));
}

TEST(WindowStation, DaclCanBeExtendedAndGenericRightsAreMapped) {
  HWINSTA station = GetProcessWindowStation();
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(GetProcessWindowStation(), station);
  HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
  ASSERT_NE(desktop, nullptr);

  Bytes before = ReadSecurity(station, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(before.data(), &owner, &defaulted));
  EXPECT_NE(owner, nullptr);

  // S-1-5-5-0-4242 has the form of a logon SID: three sub-authorities, the first being 5.
  Bytes logon = Sid(5, {5, 0, 4242});
  // all is the mask expected after GENERIC_ALL has been translated into the object's own rights;
  // the generic bit itself must not be stored.
  struct Case {
    HANDLE object;
    DWORD all;
  } cases[] = {{station, STANDARD_RIGHTS_REQUIRED | WINSTA_ALL_ACCESS},
               {desktop, STANDARD_RIGHTS_REQUIRED | 0x1FFu}};
  for (const Case& c : cases) {
    GrantAll(c.object, logon);
    Bytes after = ReadSecurity(c.object, DACL_SECURITY_INFORMATION);
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(after.data(), &present, &dacl, &defaulted));
    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof size, AclSizeInformation));
    ACCESS_ALLOWED_ACE* last = nullptr;
    // GrantAll puts its ACE at the end, so the last index is the one to look at.
    ASSERT_TRUE(GetAce(dacl, size.AceCount - 1, reinterpret_cast<LPVOID*>(&last)));
    EXPECT_TRUE(EqualSid(&last->SidStart, P(logon)));
    EXPECT_EQ(last->Mask, c.all);
  }
  // The owner was left alone.
  Bytes owner_after = ReadSecurity(station, OWNER_SECURITY_INFORMATION);
  PSID same = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(owner_after.data(), &same, &defaulted));
  // owner still points into before, read ahead of the changes, so this compares the old owner with
  // the new one.
  EXPECT_TRUE(EqualSid(same, owner));
}

TEST(WindowStation, TheProcessHandlesStayOpen) {
  HWINSTA station = GetProcessWindowStation();
  // The process is still using this handle, so closing it is refused as busy.
  EXPECT_FALSE(CloseWindowStation(station));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
  EXPECT_FALSE(CloseDesktop(desktop));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  // A window station is not a desktop: the wrong kind is reported as an invalid handle, not as
  // busy.
  EXPECT_FALSE(CloseDesktop(station));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A second handle closes normally; even a closed process handle is handed out again.
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), station, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseWindowStation(copy));
  // CloseHandle does not refuse as CloseWindowStation does, so the process's handle is really
  // closed here.
  ASSERT_TRUE(CloseHandle(station));
  HWINSTA again = GetProcessWindowStation();
  ASSERT_NE(again, nullptr);
  SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  // The size query reaches the object's descriptor, which shows that the handle returned after the
  // close works.
  EXPECT_FALSE(GetUserObjectSecurity(again, &information, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  SetLastError(0);
  // Relies on no thread having this id; the result is null with an error, not the caller's own
  // desktop.
  EXPECT_EQ(GetThreadDesktop(0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
