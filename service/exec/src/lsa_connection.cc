// The service's one connection to the LSA (registered logon process, looked-up package, token
// source), the privileges of the service's own token that the logon needs, and the Win32 codes of
// the statuses the logon produces.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "exec/logon_record.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/token.h"

namespace exec {
namespace {

// Opens, publishes and closes the LSA connection that logons use, and turns NTSTATUS values into
// Win32 codes. ConnectLsa enables SE_TCB_PRIVILEGE if the token holds it disabled, registers a
// logon process, then looks up the package on the resulting port. SetServiceLsaConnection
// publishes the pointer and ServiceLsaConnection hands it to logons. The atomic does not own the
// connection, so it must be cleared and running logons finished before DisconnectLsa frees it.
std::atomic<LsaConnection*> g_service_connection{nullptr};

// Borrows `text`, which must outlive the result; "abc" gives Length 3 and MaximumLength 4.
LSA_STRING Counted(const char* text) {
  LSA_STRING counted;
  counted.Length = static_cast<USHORT>(std::strlen(text));
  counted.MaximumLength = static_cast<USHORT>(counted.Length + 1);
  counted.Buffer = const_cast<char*>(text);
  return counted;
}

// Closes a token handle when it goes, keeping the last error.
struct TokenHolder {
  HANDLE token = nullptr;
  ~TokenHolder() {
    if (!token) return;
    // CloseHandle may change the last error, which the privilege functions leave for their callers
    // when they return FALSE.
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
  }
};

}  // namespace

DWORD Win32FromStatus(NTSTATUS status) {
  if (status >= 0) return ERROR_SUCCESS;
  switch (status) {
    case kStatusNoRecordMemory:
    case kStatusNoTokenSecurityMemory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case kStatusNoProcessAcl:
      return ERROR_NO_SECURITY_ON_OBJECT;
    case kStatusAclRevision:
      return ERROR_INVALID_ACL;
    default:
      return RtlNtStatusToDosError(status);
  }
}

// TRUE means the token was read, even when the privilege is not in it; `held` tells that.
BOOL QueryServicePrivilege(DWORD number, bool* held, bool* enabled) {
  *held = *enabled = false;
  TokenHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.token)) return FALSE;
  DWORD size = 0;
  GetTokenInformation(token.token, TokenPrivileges, nullptr, 0, &size);
  std::vector<BYTE> buffer(size ? size : sizeof(TOKEN_PRIVILEGES));
  if (!GetTokenInformation(token.token, TokenPrivileges, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &size))
    return FALSE;
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    LUID_AND_ATTRIBUTES entry;
    std::memcpy(&entry, &privileges->Privileges[i], sizeof entry);
    if (entry.Luid.LowPart == number && entry.Luid.HighPart == 0) {
      *held = true;
      *enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  return TRUE;
}

BOOL SetServicePrivilege(DWORD number, bool enable) {
  TokenHolder token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token.token)) return FALSE;
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid.LowPart = number;
  change.Privileges[0].Luid.HighPart = 0;
  change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  if (!AdjustTokenPrivileges(token.token, FALSE, &change, 0, nullptr, nullptr)) return FALSE;
  // AdjustTokenPrivileges succeeds even when the token lacks the privilege and then sets
  // ERROR_NOT_ALL_ASSIGNED, so only the last error shows whether the change took effect.
  return GetLastError() == ERROR_SUCCESS;
}

DWORD ConnectLsa(const char* process_name, const char* source_name, DWORD package_kind,
                 LsaConnection** connection) {
  *connection = nullptr;
  const char* package_name = nullptr;
  if (package_kind == kPackageStandard)
    package_name = MSV1_0_PACKAGE_NAME;
  else if (package_kind == kPackageOutside)
    package_name = kOutsidePackageName;
  // SourceName has room for 8 characters and needs no NUL, so an 8-character name just fits. This
  // check must stay ahead of the memcpy below.
  if (!package_name || !process_name || !source_name || std::strlen(source_name) > 8)
    return Win32FromStatus(STATUS_UNSUCCESSFUL);
  if (std::strlen(process_name) > kMaxLogonName) return Win32FromStatus(STATUS_NAME_TOO_LONG);
  auto made = std::make_unique<LsaConnection>();
  std::memcpy(made->source.SourceName, source_name, std::strlen(source_name));

  // The trusted-computing privilege stays enabled for the life of the process once enabled here.
  bool held = false, enabled = false;
  // The result is not checked: registration is tried anyway and its status decides.
  if (QueryServicePrivilege(SE_TCB_PRIVILEGE, &held, &enabled) && held && !enabled)
    SetServicePrivilege(SE_TCB_PRIVILEGE, true);

  LSA_STRING name = Counted(process_name);
  LSA_OPERATIONAL_MODE mode = 0;
  NTSTATUS status = LsaRegisterLogonProcess(&name, &made->port, &mode);
  if (status < 0) return Win32FromStatus(status);
  LSA_STRING package = Counted(package_name);
  status = LsaLookupAuthenticationPackage(made->port, &package, &made->package_id);
  if (status < 0) {
    // The port is already open here, so it is closed before the connection is dropped.
    LsaDeregisterLogonProcess(made->port);
    return Win32FromStatus(status);
  }
  // LogonThroughLsa reads this kind and refuses anything but the standard package.
  made->package_kind = package_kind;
  *connection = made.release();
  return ERROR_SUCCESS;
}

void DisconnectLsa(LsaConnection* connection) {
  if (!connection) return;
  if (connection->port) LsaDeregisterLogonProcess(connection->port);
  delete connection;
}

void SetServiceLsaConnection(LsaConnection* connection) { g_service_connection.store(connection); }

LsaConnection* ServiceLsaConnection() { return g_service_connection.load(); }

}  // namespace exec
