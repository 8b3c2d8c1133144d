// The descriptors of kernel objects: the current process keeps one made from its token's defaults,
// a token keeps its own (or shows one made from its defaults), window stations and desktops hold
// theirs in their objects. Other kinds of object have none here yet.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/token.h"
#include "platform/winsta.h"
#include "security/security_internal.h"
#include "security/token_internal.h"

namespace platform {
namespace {

const GENERIC_MAPPING kProcessMapping = {
    STANDARD_RIGHTS_READ | 0x0410u,   // query information, read memory
    STANDARD_RIGHTS_WRITE | 0x03EAu,  // create thread and process, memory, handles, quotas
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE,
    STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0FFFu,
};

const GENERIC_MAPPING kTokenMapping = {TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE, TOKEN_ALL_ACCESS};

struct ProcessSecurity {
  std::mutex lock;
  PSECURITY_DESCRIPTOR sd = nullptr;  // made on first use
};

ProcessSecurity& Process() {
  static ProcessSecurity* security = new ProcessSecurity;
  return *security;
}

// The token whose rights apply to the caller: the thread's, else the process's. Null-safe to close.
HANDLE OpenCallerToken() {
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return token;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return token;
  return nullptr;
}

void CloseKeepingError(HANDLE token) {
  if (!token) return;
  DWORD error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
}

// A malloc'd self-relative descriptor for a token (its own, or one from its defaults).
PSECURITY_DESCRIPTOR TokenDescriptor(const TokenData& t) {
  std::vector<BYTE> bytes = t.object_security;
  if (bytes.empty()) {
    std::vector<BYTE> dacl = t.default_dacl;
    if (!dacl.empty()) MapAclGenericBits(dacl.data(), kTokenMapping);
    SdParts parts;
    parts.owner = t.owner.data();
    parts.group = t.primary_group.data();
    parts.dacl_present = !dacl.empty();
    parts.dacl = dacl.empty() ? nullptr : dacl.data();
    bytes = SelfRelative(parts);
  }
  void* copy = std::malloc(bytes.size());
  if (copy) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

bool EnsureProcessDescriptor(ProcessSecurity& process) {
  if (process.sd) return true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BOOL ok = CreatePrivateObjectSecurity(nullptr, nullptr, &process.sd, FALSE, token,
                                        const_cast<PGENERIC_MAPPING>(&kProcessMapping));
  CloseKeepingError(token);
  return ok != FALSE;
}

}  // namespace
}  // namespace platform

BOOL GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR sd, DWORD length, LPDWORD needed) {
  if (!needed) return platform::Fail(ERROR_INVALID_PARAMETER);
  if (object == GetCurrentProcess()) {
    platform::ProcessSecurity& process = platform::Process();
    std::lock_guard<std::mutex> guard(process.lock);
    if (!platform::EnsureProcessDescriptor(process)) return FALSE;
    return GetPrivateObjectSecurity(process.sd, information, sd, length, needed);
  }
  if (!platform::LookupHandle(object)) return FALSE;
  if (auto token = platform::LookupHandleAs<platform::TokenObject>(object)) {
    PSECURITY_DESCRIPTOR own = platform::TokenDescriptor(token->Snapshot());
    if (!own) return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
    BOOL ok = GetPrivateObjectSecurity(own, information, sd, length, needed);
    DWORD error = GetLastError();
    std::free(own);
    SetLastError(error);
    return ok;
  }
  if (GetUserObjectSecurity(object, &information, sd, length, needed)) return TRUE;
  return GetLastError() == ERROR_INVALID_HANDLE ? platform::Fail(ERROR_NOT_SUPPORTED) : FALSE;
}

BOOL SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR sd) {
  if (object == GetCurrentProcess()) {
    platform::ProcessSecurity& process = platform::Process();
    std::lock_guard<std::mutex> guard(process.lock);
    if (!platform::EnsureProcessDescriptor(process)) return FALSE;
    HANDLE caller = platform::OpenCallerToken();
    BOOL ok =
        SetPrivateObjectSecurity(information, sd, &process.sd,
                                 const_cast<PGENERIC_MAPPING>(&platform::kProcessMapping), caller);
    platform::CloseKeepingError(caller);
    return ok;
  }
  if (!platform::LookupHandle(object)) return FALSE;
  if (auto token = platform::LookupHandleAs<platform::TokenObject>(object)) {
    // Work on a copy outside the token's lock: the caller's token may be this very token.
    PSECURITY_DESCRIPTOR own = platform::TokenDescriptor(token->Snapshot());
    if (!own) return platform::Fail(ERROR_NOT_ENOUGH_MEMORY);
    HANDLE caller = platform::OpenCallerToken();
    BOOL ok = SetPrivateObjectSecurity(
        information, sd, &own, const_cast<PGENERIC_MAPPING>(&platform::kTokenMapping), caller);
    platform::CloseKeepingError(caller);
    if (ok) {
      const BYTE* bytes = static_cast<const BYTE*>(own);
      std::vector<BYTE> stored(bytes, bytes + GetSecurityDescriptorLength(own));
      token->Modify([&](platform::TokenData& t) { t.object_security = std::move(stored); });
    }
    DWORD error = GetLastError();
    std::free(own);
    SetLastError(error);
    return ok;
  }
  if (SetUserObjectSecurity(object, &information, sd)) return TRUE;
  return GetLastError() == ERROR_INVALID_HANDLE ? platform::Fail(ERROR_NOT_SUPPORTED) : FALSE;
}
