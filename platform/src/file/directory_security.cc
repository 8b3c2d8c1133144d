// The mode of a directory created with a descriptor (see directory_security.h).
#include "file/directory_security.h"

#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/token.h"
#include "security/account_internal.h"

namespace platform {
namespace {

// Directory rights as Win32 names them.
constexpr DWORD kListDirectory = 0x0001;
constexpr DWORD kAddFile = 0x0002;
constexpr DWORD kAddSubdirectory = 0x0004;
constexpr DWORD kTraverse = 0x0020;
// BitsOf compares against this whole mask, so an ACE with some but not all of these bits is judged
// right by right.
constexpr DWORD kAllDirectoryAccess = 0x001F01FF;

// rwx bits (4, 2, 1) for an ACE mask.
mode_t BitsOf(DWORD mask) {
  // Every bit of the full mask must be set here, while one bit is enough in each test below. A
  // mask of 0x0021 (list and traverse) fails this test and gives 4 + 1 = 05.
  if ((mask & GENERIC_ALL) || (mask & kAllDirectoryAccess) == kAllDirectoryAccess) return 07;
  mode_t bits = 0;
  if (mask & (GENERIC_READ | kListDirectory)) bits |= 04;
  if (mask & (GENERIC_WRITE | kAddFile | kAddSubdirectory)) bits |= 02;
  if (mask & (GENERIC_EXECUTE | kTraverse)) bits |= 01;
  return bits;
}

// The process's own account SID.
bool ProcessUser(std::vector<BYTE>* sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Holds the TOKEN_USER and the SID it points to; a SID takes at most 68 bytes, so both fit.
  BYTE buffer[256];
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  // Taken before CloseHandle, which may replace the last error.
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) return FailWith(error, false);
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  DWORD length = GetLengthSid(user);
  // The SID lies inside the local buffer, so the caller gets its own copy of the bytes.
  sid->assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + length);
  return true;
}

}  // namespace

mode_t PosixBitsOfMask(DWORD mask) { return BitsOf(mask); }

bool DirectoryModeFromDescriptor(PSECURITY_DESCRIPTOR sd, mode_t* mode) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
  if (!present || !dacl) {
    *mode = 0777;
    return true;
  }
  std::vector<BYTE> user;
  if (!ProcessUser(&user)) return false;
  std::vector<BYTE> everyone = EveryoneSid();
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
  mode_t owner = 0, others = 0;
  // Bits add up over the ACEs, so their order does not matter. GENERIC_ALL for the account and
  // GENERIC_READ | GENERIC_EXECUTE for Everyone give owner 7 and others 5, hence 0755.
  for (DWORD i = 0; i < info.AceCount; ++i) {
    LPVOID entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID is stored inline at the end of the ACE, so this pointer is good only while the
    // descriptor lives.
    PSID sid = &ace->SidStart;
    if (EqualSid(sid, user.data())) owner |= BitsOf(ace->Mask);
    if (EqualSid(sid, everyone.data())) others |= BitsOf(ace->Mask);
  }
  // Everyone includes the members of the directory's group, whom POSIX judges by the group bits.
  *mode = (owner << 6) | (others << 3) | others;
  return true;
}

}  // namespace platform
