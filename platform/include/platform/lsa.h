// The Local Security Authority's logon calls: a trusted process registers as a logon process,
// looks up the authentication package and logs accounts on with a domain, user name and password,
// receiving a primary token for the account and the package's profile record. Passwords are checked
// through PAM (the service named by the "pamservice" setting); the one package is the platform's
// standard package MSV1_0_PACKAGE_NAME. The calls return native status values;
// LsaNtStatusToWinError turns them into Win32 codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/ntstatus.h"
#include "platform/security.h"
#include "platform/token.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef NTSTATUS* PNTSTATUS;

// The status values the logon calls return (and LsaNtStatusToWinError knows) are in ntstatus.h.

// ---- Strings ---------------------------------------------------------------------------------

// Counted strings: Length and MaximumLength in bytes, the characters need not end in a NUL.
typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  CHAR* Buffer;
} STRING, *PSTRING, LSA_STRING, *PLSA_STRING;

typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING, LSA_UNICODE_STRING, *PLSA_UNICODE_STRING;

// ---- Logon types, packages and records -------------------------------------------------------

// The enumerations are int-sized with every int value representable: callers may pass values that
// no enumerator names, which the calls refuse.

typedef enum _SECURITY_LOGON_TYPE : int {
  Interactive = 2,
  Network = 3,
  Batch = 4,
  Service = 5,
} SECURITY_LOGON_TYPE,
    *PSECURITY_LOGON_TYPE;

typedef ULONG LSA_OPERATIONAL_MODE, *PLSA_OPERATIONAL_MODE;

// The platform's standard package, the only one there is.
#define MSV1_0_PACKAGE_NAME "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0"

typedef enum _MSV1_0_LOGON_SUBMIT_TYPE : int {
  MsV1_0InteractiveLogon = 2,
} MSV1_0_LOGON_SUBMIT_TYPE,
    *PMSV1_0_LOGON_SUBMIT_TYPE;

typedef enum _MSV1_0_PROFILE_BUFFER_TYPE : int {
  MsV1_0InteractiveProfile = 2,
} MSV1_0_PROFILE_BUFFER_TYPE,
    *PMSV1_0_PROFILE_BUFFER_TYPE;

// The authentication information of an interactive (or batch, service, network) logon. The
// strings' buffers may lie anywhere in the caller's memory.
typedef struct _MSV1_0_INTERACTIVE_LOGON {
  MSV1_0_LOGON_SUBMIT_TYPE MessageType;
  UNICODE_STRING LogonDomainName;
  UNICODE_STRING UserName;
  UNICODE_STRING Password;
} MSV1_0_INTERACTIVE_LOGON, *PMSV1_0_INTERACTIVE_LOGON;

// The profile record of a logon: one block holding the record and the characters its strings
// point at. The times are those of a logon that knows no limits (the logon time is now, the
// others "never"); HomeDirectory is the account's home directory in drive form (C:\home\ann),
// HomeDirectoryDrive its drive ("C:"), FullName the first field of the account's GECOS entry,
// LogonServer this computer's name; LogonScript and ProfilePath are empty.
typedef struct _MSV1_0_INTERACTIVE_PROFILE {
  MSV1_0_PROFILE_BUFFER_TYPE MessageType;
  USHORT LogonCount;
  USHORT BadPasswordCount;
  LARGE_INTEGER LogonTime;
  LARGE_INTEGER LogoffTime;
  LARGE_INTEGER KickOffTime;
  LARGE_INTEGER PasswordLastSet;
  LARGE_INTEGER PasswordCanChange;
  LARGE_INTEGER PasswordMustChange;
  UNICODE_STRING LogonScript;
  UNICODE_STRING HomeDirectory;
  UNICODE_STRING FullName;
  UNICODE_STRING ProfilePath;
  UNICODE_STRING HomeDirectoryDrive;
  UNICODE_STRING LogonServer;
  ULONG UserFlags;
} MSV1_0_INTERACTIVE_PROFILE, *PMSV1_0_INTERACTIVE_PROFILE;

static_assert(offsetof(MSV1_0_INTERACTIVE_PROFILE, LogonScript) == 56);
static_assert(offsetof(MSV1_0_INTERACTIVE_PROFILE, HomeDirectory) ==
              56 + sizeof(UNICODE_STRING));  // 64 on 32-bit, 72 on 64-bit

typedef struct _QUOTA_LIMITS {
  SIZE_T PagedPoolLimit;
  SIZE_T NonPagedPoolLimit;
  SIZE_T MinimumWorkingSetSize;
  SIZE_T MaximumWorkingSetSize;
  SIZE_T PagefileLimit;
  LARGE_INTEGER TimeLimit;
} QUOTA_LIMITS, *PQUOTA_LIMITS;

// ---- Calls -----------------------------------------------------------------------------------

// Registers the calling process as a logon process named `name` (at most 127 bytes, else
// STATUS_NAME_TOO_LONG) and gives a handle for the other calls in *handle. The caller's token (the
// thread's when it impersonates, else the process's) must have SeTcbPrivilege enabled, else
// STATUS_PRIVILEGE_NOT_HELD. *mode (when not null) is set to 0.
NTSTATUS LsaRegisterLogonProcess(PLSA_STRING name, PHANDLE handle, PLSA_OPERATIONAL_MODE mode);

// The identifier of the package named `package` (at most 127 bytes, else STATUS_NAME_TOO_LONG):
// MSV1_0_PACKAGE_NAME, compared ignoring case, is package 0; any other name gives
// STATUS_NO_SUCH_PACKAGE. STATUS_INVALID_HANDLE for a handle not from LsaRegisterLogonProcess.
NTSTATUS LsaLookupAuthenticationPackage(HANDLE handle, PLSA_STRING package, PULONG id);

// Logs the account of `authentication` (an MSV1_0_INTERACTIVE_LOGON, its strings anywhere in the
// caller's memory) on: the domain must be empty, "." or this computer's name (else
// STATUS_NO_SUCH_DOMAIN), and PAM's authentication and account checks must pass for the user name
// and password. Success gives a new primary token for that account in *token (user, groups and a
// fresh logon SID as platform::CreateTokenForUnixAccount, its source `source`, its logon session
// *logon_id), the profile record in *profile (freed with LsaFreeReturnBuffer) with its size in
// *profile_length, and zeroed *quotas; the account's profile-list entry is made when missing
// (platform/profile.h). Failures: STATUS_LOGON_FAILURE for an unknown user or a wrong password
// (*sub_status tells STATUS_NO_SUCH_USER or STATUS_WRONG_PASSWORD), STATUS_ACCOUNT_EXPIRED,
// STATUS_PASSWORD_MUST_CHANGE, STATUS_ACCOUNT_RESTRICTION (PAM refused the account),
// STATUS_INVALID_LOGON_TYPE (a type other than 2 to 5), STATUS_NO_SUCH_PACKAGE (a package other
// than 0), STATUS_INVALID_PARAMETER (a null pointer, a submit type other than
// MsV1_0InteractiveLogon, a string that lies outside `authentication_length` when it points into
// the block or is not whole UTF-16, an empty user name), STATUS_INVALID_HANDLE, STATUS_UNSUCCESSFUL
// (PAM itself failed). `local_groups` must be null or empty (else STATUS_NOT_SUPPORTED). Any
// number of threads may log on at once; the calls into PAM run one at a time. The platform wipes
// every copy it makes of the password once PAM has it; the caller wipes its own.
NTSTATUS LsaLogonUser(HANDLE handle, PLSA_STRING origin, SECURITY_LOGON_TYPE type, ULONG package,
                      PVOID authentication, ULONG authentication_length, PTOKEN_GROUPS local_groups,
                      PTOKEN_SOURCE source, PVOID* profile, PULONG profile_length, PLUID logon_id,
                      PHANDLE token, PQUOTA_LIMITS quotas, PNTSTATUS sub_status);

// Frees a buffer that LsaLogonUser returned. A null buffer gives STATUS_INVALID_PARAMETER.
NTSTATUS LsaFreeReturnBuffer(PVOID buffer);

// Ends the registration and closes the handle.
NTSTATUS LsaDeregisterLogonProcess(HANDLE handle);

// The Win32 code of a status value: ERROR_SUCCESS for any success or information status, the code
// of the table in platform/src/logon/ntstatus.cc for the errors listed above,
// ERROR_MR_MID_NOT_FOUND for any other error.
ULONG LsaNtStatusToWinError(NTSTATUS status);
// The same mapping, under its native name.
ULONG RtlNtStatusToDosError(NTSTATUS status);

namespace platform::test_only {

// Test-only: when set, LsaLogonUser calls `observer` with each buffer of its own that held the
// password, after wiping it and before releasing it (null: no observer). Tests check the bytes.
using SecretObserver = void (*)(const void* data, size_t size);
void SetLogonSecretObserver(SecretObserver observer);

// Test-only: moves the clock by which LsaLogonUser ages what it remembers of recent password
// checks (the setting `logoncache`) `seconds` ahead, so that a test can let an entry expire.
void AdvanceLogonCacheClock(int64_t seconds);

}  // namespace platform::test_only

#pragma GCC visibility pop
