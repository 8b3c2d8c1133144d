// The entries of jobs' logon SIDs in the DACLs of the process's window station and desktop: added
// when a job's process is about to be made, removed when its run ends, pruned at start-up. Each
// change rewrites a whole DACL, under one lock, so concurrent launches never lose each other's.
#include "exec/desktop_access.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/profile.h"
#include "platform/thread.h"
#include "platform/winsta.h"

namespace exec {
namespace {

std::mutex& AccessLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Live grants by logon SID bytes; guarded by AccessLock.
std::map<std::string, int>& Grants() {
  static auto* grants = new std::map<std::string, int>;
  return *grants;
}

HANDLE ObjectOf(bool station) {
  return station ? GetProcessWindowStation() : GetThreadDesktop(GetCurrentThreadId());
}

// The object's descriptor (DACL part) as a self-relative copy; empty when it cannot be read.
std::vector<BYTE> ReadDescriptor(HANDLE object) {
  SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetUserObjectSecurity(object, &information, nullptr, 0, &needed);
  std::vector<BYTE> sd(needed);
  if (needed == 0 || !GetUserObjectSecurity(object, &information, sd.data(), needed, &needed))
    sd.clear();
  return sd;
}

bool IsLogonSid(PSID sid) { return platform::SidText(sid).rfind("S-1-5-5-", 0) == 0; }

// Rewrites the object's DACL: every entry that `drop` refuses to keep goes, then `add` (SID bytes,
// when not empty) is appended with full access. 0 or a Win32 code.
template <class Drop>
DWORD Rewrite(bool station, Drop drop, const std::string& add) {
  HANDLE object = ObjectOf(station);
  if (!object) return GetLastError();
  std::vector<BYTE> sd = ReadDescriptor(object);
  if (sd.empty()) return GetLastError() ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
  BOOL present = FALSE, defaulted = FALSE;
  PACL old_dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.data(), &present, &old_dacl, &defaulted)) return GetLastError();
  std::vector<std::vector<BYTE>> kept;
  DWORD size = sizeof(ACL);
  if (present && old_dacl) {
    ACL_SIZE_INFORMATION info{};
    GetAclInformation(old_dacl, &info, sizeof info, AclSizeInformation);
    for (DWORD i = 0; i < info.AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(old_dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
          drop(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)))
        continue;
      const BYTE* bytes = static_cast<const BYTE*>(ace);
      kept.emplace_back(bytes, bytes + header->AceSize);
      size += header->AceSize;
    }
  }
  if (!add.empty()) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + add.size();
  std::vector<BYTE> acl_bytes((size + 3) & ~3u);
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION))
    return GetLastError();
  for (auto& ace : kept)
    if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size())))
      return GetLastError();
  if (!add.empty() && !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL,
                                           reinterpret_cast<PSID>(const_cast<char*>(add.data()))))
    return GetLastError();
  BYTE absolute[SECURITY_DESCRIPTOR_MIN_LENGTH];
  if (!InitializeSecurityDescriptor(absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(absolute, TRUE, acl, FALSE))
    return GetLastError();
  SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION;
  if (!SetUserObjectSecurity(object, &information, absolute)) return GetLastError();
  return ERROR_SUCCESS;
}

DWORD RemoveSid(bool station, const std::string& sid) {
  return Rewrite(
      station,
      [&sid](PSID entry) {
        return GetLengthSid(entry) == sid.size() &&
               EqualSid(entry, reinterpret_cast<PSID>(const_cast<char*>(sid.data())));
      },
      std::string());
}

}  // namespace

DWORD GrantDesktopAccess(const std::string& logon_sid) {
  if (logon_sid.empty()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(AccessLock());
  int& count = Grants()[logon_sid];
  if (count > 0) {
    ++count;
    return ERROR_SUCCESS;
  }
  // An entry left for this SID is replaced, never doubled.
  auto same = [&logon_sid](PSID entry) {
    return GetLengthSid(entry) == logon_sid.size() &&
           EqualSid(entry, reinterpret_cast<PSID>(const_cast<char*>(logon_sid.data())));
  };
  DWORD error = Rewrite(true, same, logon_sid);
  if (error == ERROR_SUCCESS) {
    error = Rewrite(false, same, logon_sid);
    if (error != ERROR_SUCCESS) RemoveSid(true, logon_sid);
  }
  if (error != ERROR_SUCCESS) {
    Grants().erase(logon_sid);
    return error;
  }
  count = 1;
  return ERROR_SUCCESS;
}

void RevokeDesktopAccess(const std::string& logon_sid) {
  if (logon_sid.empty()) return;
  std::lock_guard<std::mutex> guard(AccessLock());
  auto found = Grants().find(logon_sid);
  if (found == Grants().end()) return;
  if (--found->second > 0) return;
  Grants().erase(found);
  RemoveSid(true, logon_sid);
  RemoveSid(false, logon_sid);
}

void PruneDesktopAccess() {
  std::lock_guard<std::mutex> guard(AccessLock());
  auto stale = [](PSID entry) {
    if (!IsLogonSid(entry)) return false;
    std::string bytes(static_cast<const char*>(entry), GetLengthSid(entry));
    return Grants().count(bytes) == 0;
  };
  Rewrite(true, stale, std::string());
  Rewrite(false, stale, std::string());
}

bool DesktopAclSize(bool station, DWORD* bytes_in_use, DWORD* entries) {
  std::lock_guard<std::mutex> guard(AccessLock());
  HANDLE object = ObjectOf(station);
  if (!object) return false;
  std::vector<BYTE> sd = ReadDescriptor(object);
  if (sd.empty()) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted)) return false;
  ACL_SIZE_INFORMATION info{};
  if (present && dacl) GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
  *bytes_in_use = info.AclBytesInUse;
  *entries = info.AceCount;
  return true;
}

}  // namespace exec
