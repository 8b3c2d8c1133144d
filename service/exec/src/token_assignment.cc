// The primary token a job's process is given before it first runs: a duplicate of the logon's
// primary token carrying a descriptor of its own (the service's process DACL plus its owner), set
// as the suspended process's token while SeAssignPrimaryTokenPrivilege is enabled for just that.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "exec/logon_record.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/token.h"

namespace exec {
namespace {

// The access mask of the one entry BuildTokenSecurity adds for the token's owner.
constexpr DWORD kOwnerTokenAccess = 0x101FFFFF;

// Zero means no fault. Another value makes AssignPrimaryToken return its Win32 form before it
// touches a token or the process, until zero is stored again.
std::atomic<NTSTATUS> g_assignment_fault{0};

// Enabling, assigning and disabling the privilege are one step: two launches at once would
// otherwise disable it under each other.
std::mutex& AssignmentLock() {
  // Allocated once and never deleted, so a thread still launching while statics are destroyed
  // finds a usable mutex.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Asks for the size first, then for the data; a failure of either gives an empty vector. SIDs in
// the result point into this same buffer, so it must outlive them.
std::vector<BYTE> TokenInformationOf(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) buffer.clear();
  return buffer;
}

BOOL FailStatus(NTSTATUS status) {
  SetLastError(Win32FromStatus(status));
  return FALSE;
}

}  // namespace

void SetTokenAssignmentFaultForTesting(NTSTATUS status) { g_assignment_fault.store(status); }

// Called twice: with a null buffer it fails with ERROR_INSUFFICIENT_BUFFER and puts the length
// needed in *size, then it fills a buffer of that length.
BOOL BuildTokenSecurity(const LogonRecord& record, void* buffer, DWORD* size) {
  HANDLE token = record.primary_token ? record.primary_token : record.impersonation_token;
  if (!token || !size) return FailStatus(kStatusNoToken);
  std::vector<BYTE> owner = TokenInformationOf(token, TokenOwner);
  std::vector<BYTE> group = TokenInformationOf(token, TokenPrimaryGroup);
  if (owner.empty() || group.empty()) return FailStatus(STATUS_UNSUCCESSFUL);
  PSID owner_sid = reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner;
  PSID group_sid = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(group.data())->PrimaryGroup;

  DWORD needed = 0;
  GetKernelObjectSecurity(GetCurrentProcess(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> process_sd(needed ? needed : 1);
  if (!needed || !GetKernelObjectSecurity(GetCurrentProcess(), DACL_SECURITY_INFORMATION,
                                          process_sd.data(), needed, &needed))
    return FailStatus(kStatusNoProcessAcl);
  BOOL present = FALSE, defaulted = FALSE;
  PACL process_dacl = nullptr;
  // A null DACL is refused as well as a missing one, as it has no entries to copy.
  if (!GetSecurityDescriptorDacl(process_sd.data(), &present, &process_dacl, &defaulted) ||
      !present || !process_dacl)
    return FailStatus(kStatusNoProcessAcl);
  if (process_dacl->AclRevision != ACL_REVISION) return FailStatus(kStatusAclRevision);
  ACL_SIZE_INFORMATION in_use{};
  if (!GetAclInformation(process_dacl, &in_use, sizeof in_use, AclSizeInformation))
    return FailStatus(STATUS_UNSUCCESSFUL);

  // AclBytesInUse already counts the ACL header; the new entry takes 8 bytes (header and mask)
  // plus the SID. With 100 bytes in use and a 28-byte SID that makes 136.
  DWORD acl_size = in_use.AclBytesInUse + GetLengthSid(owner_sid) + 8;
  std::vector<BYTE> acl_bytes(acl_size);
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return FailStatus(STATUS_UNSUCCESSFUL);
  void* first = nullptr;
  // One AddAce call copies the whole run of entries, whose length is the bytes in use less the ACL
  // header. An empty DACL has no first entry to get, so it skips this.
  if (in_use.AceCount > 0 && (!GetAce(process_dacl, 0, &first) ||
                              !AddAce(acl, ACL_REVISION, MAXDWORD, first,
                                      in_use.AclBytesInUse - static_cast<DWORD>(sizeof(ACL)))))
    return FailStatus(STATUS_UNSUCCESSFUL);
  if (!AddAccessAllowedAce(acl, ACL_REVISION, kOwnerTokenAccess, owner_sid))
    return FailStatus(STATUS_UNSUCCESSFUL);

  // The absolute form only points at owner, group and acl_bytes, which end with this call; the
  // self-relative copy holds everything in the caller's buffer.
  std::vector<BYTE> absolute(SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (!InitializeSecurityDescriptor(absolute.data(), SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(absolute.data(), owner_sid, FALSE) ||
      !SetSecurityDescriptorGroup(absolute.data(), group_sid, FALSE) ||
      !SetSecurityDescriptorDacl(absolute.data(), TRUE, acl, FALSE))
    return FailStatus(STATUS_UNSUCCESSFUL);
  return MakeSelfRelativeSD(absolute.data(), buffer, size);
}

// Returns a Win32 code, not a BOOL: zero when the token was assigned.
DWORD AssignPrimaryToken(HANDLE process, HANDLE thread, const LogonRecord& record) {
  if (NTSTATUS fault = g_assignment_fault.load()) return Win32FromStatus(fault);
  if (!record.primary_token) return Win32FromStatus(kStatusNoToken);
  DWORD size = 0;
  // The sizing call has to fail, and with just this error; any other outcome leaves no usable
  // size.
  if (BuildTokenSecurity(record, nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return Win32FromStatus(STATUS_UNSUCCESSFUL);
  std::vector<BYTE> descriptor;
  try {
    descriptor.resize(size);
  } catch (...) {
    return Win32FromStatus(kStatusNoTokenSecurityMemory);
  }
  if (!BuildTokenSecurity(record, descriptor.data(), &size))
    return Win32FromStatus(STATUS_UNSUCCESSFUL);
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.data();
  HANDLE duplicate = nullptr;
  if (!DuplicateTokenEx(record.primary_token, TOKEN_ALL_ACCESS, &attributes, SecurityImpersonation,
                        TokenPrimary, &duplicate))
    return GetLastError();

  NTSTATUS status;
  {
    std::lock_guard<std::mutex> guard(AssignmentLock());
    bool held = false, enabled = false;
    // A privilege that was already enabled is left so afterwards. If it is not held, the
    // assignment is still tried and its status reports the result.
    bool enable =
        QueryServicePrivilege(SE_ASSIGNPRIMARYTOKEN_PRIVILEGE, &held, &enabled) && held && !enabled;
    if (enable) SetServicePrivilege(SE_ASSIGNPRIMARYTOKEN_PRIVILEGE, true);
    PROCESS_ACCESS_TOKEN request{duplicate, thread};
    status = NtSetInformationProcess(process, ProcessAccessToken, &request, sizeof request);
    if (enable) SetServicePrivilege(SE_ASSIGNPRIMARYTOKEN_PRIVILEGE, false);
  }
  CloseHandle(duplicate);
  // Taken from the saved status, since the calls after the assignment may change the last error.
  return Win32FromStatus(status);
}

}  // namespace exec
