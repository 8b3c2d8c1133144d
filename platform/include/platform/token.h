// Access tokens, privileges and impersonation. A token is a Unix account (uid, gid, supplementary
// groups) with its SIDs and privileges. Impersonation is per thread: the thread's token, and the
// thread's file-system credentials, so that files opened while impersonating are checked as that
// account. Tokens are handles closed with CloseHandle.
#pragma once

#include "platform/handle.h"
#include "platform/security.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// ---- Token access rights ---------------------------------------------------------------------

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ADJUST_SESSIONID 0x0100u
#define TOKEN_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FFu)
#define TOKEN_READ (STANDARD_RIGHTS_READ | TOKEN_QUERY)
#define TOKEN_WRITE \
  (STANDARD_RIGHTS_WRITE | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT)
#define TOKEN_EXECUTE STANDARD_RIGHTS_EXECUTE

// ---- Group attributes ------------------------------------------------------------------------

#define SE_GROUP_MANDATORY 0x00000001u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_ENABLED 0x00000004u
#define SE_GROUP_OWNER 0x00000008u
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010u
#define SE_GROUP_LOGON_ID 0xC0000000u

// ---- Privilege names (their values are the LUIDs {n, 0} listed beside them) ------------------

#define SE_CREATE_TOKEN_NAME "SeCreateTokenPrivilege"                  // 2
#define SE_ASSIGNPRIMARYTOKEN_NAME "SeAssignPrimaryTokenPrivilege"     // 3
#define SE_LOCK_MEMORY_NAME "SeLockMemoryPrivilege"                    // 4
#define SE_INCREASE_QUOTA_NAME "SeIncreaseQuotaPrivilege"              // 5
#define SE_MACHINE_ACCOUNT_NAME "SeMachineAccountPrivilege"            // 6
#define SE_TCB_NAME "SeTcbPrivilege"                                   // 7
#define SE_SECURITY_NAME "SeSecurityPrivilege"                         // 8
#define SE_TAKE_OWNERSHIP_NAME "SeTakeOwnershipPrivilege"              // 9
#define SE_LOAD_DRIVER_NAME "SeLoadDriverPrivilege"                    // 10
#define SE_SYSTEM_PROFILE_NAME "SeSystemProfilePrivilege"              // 11
#define SE_SYSTEMTIME_NAME "SeSystemtimePrivilege"                     // 12
#define SE_PROF_SINGLE_PROCESS_NAME "SeProfileSingleProcessPrivilege"  // 13
#define SE_INC_BASE_PRIORITY_NAME "SeIncreaseBasePriorityPrivilege"    // 14
#define SE_CREATE_PAGEFILE_NAME "SeCreatePagefilePrivilege"            // 15
#define SE_CREATE_PERMANENT_NAME "SeCreatePermanentPrivilege"          // 16
#define SE_BACKUP_NAME "SeBackupPrivilege"                             // 17
#define SE_RESTORE_NAME "SeRestorePrivilege"                           // 18
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"                         // 19
#define SE_DEBUG_NAME "SeDebugPrivilege"                               // 20
#define SE_AUDIT_NAME "SeAuditPrivilege"                               // 21
#define SE_SYSTEM_ENVIRONMENT_NAME "SeSystemEnvironmentPrivilege"      // 22
#define SE_CHANGE_NOTIFY_NAME "SeChangeNotifyPrivilege"                // 23
#define SE_REMOTE_SHUTDOWN_NAME "SeRemoteShutdownPrivilege"            // 24

#define SE_ASSIGNPRIMARYTOKEN_PRIVILEGE 3u
#define SE_TCB_PRIVILEGE 7u
#define SE_SECURITY_PRIVILEGE 8u
#define SE_TAKE_OWNERSHIP_PRIVILEGE 9u
#define SE_BACKUP_PRIVILEGE 17u
#define SE_RESTORE_PRIVILEGE 18u
#define SE_CHANGE_NOTIFY_PRIVILEGE 23u

// ---- Token information -----------------------------------------------------------------------

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 } TOKEN_TYPE, *PTOKEN_TYPE;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
} SECURITY_IMPERSONATION_LEVEL,
    *PSECURITY_IMPERSONATION_LEVEL;

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenDefaultDacl = 6,
  TokenSource = 7,
  TokenType = 8,
  TokenImpersonationLevel = 9,
  TokenStatistics = 10,
} TOKEN_INFORMATION_CLASS,
    *PTOKEN_INFORMATION_CLASS;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef struct _TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];  // GroupCount entries
} TOKEN_GROUPS, *PTOKEN_GROUPS;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

typedef struct _TOKEN_OWNER {
  PSID Owner;
} TOKEN_OWNER, *PTOKEN_OWNER;

typedef struct _TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
} TOKEN_PRIMARY_GROUP, *PTOKEN_PRIMARY_GROUP;

typedef struct _TOKEN_DEFAULT_DACL {
  PACL DefaultDacl;
} TOKEN_DEFAULT_DACL, *PTOKEN_DEFAULT_DACL;

#define TOKEN_SOURCE_LENGTH 8
typedef struct _TOKEN_SOURCE {
  CHAR SourceName[TOKEN_SOURCE_LENGTH];
  LUID SourceIdentifier;
} TOKEN_SOURCE, *PTOKEN_SOURCE;

typedef struct _TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
  LARGE_INTEGER ExpirationTime;
  TOKEN_TYPE TokenType;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  DWORD DynamicCharged;
  DWORD DynamicAvailable;
  DWORD GroupCount;
  DWORD PrivilegeCount;
  LUID ModifiedId;
} TOKEN_STATISTICS, *PTOKEN_STATISTICS;

// ---- Calls -----------------------------------------------------------------------------------

// A new handle to the process's primary token. Only GetCurrentProcess() is accepted (another
// handle gives ERROR_INVALID_HANDLE). All handles to it share one token, so privileges adjusted
// through one are seen through all. `access` is recorded but not enforced.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);

// A new handle to the calling thread's impersonation token; ERROR_NO_TOKEN when the thread does not
// impersonate. Only the calling thread (GetCurrentThread() or a handle to it) is accepted.
// `open_as_self` makes no difference here: opening a token is not access checked.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, PHANDLE token);

// Copies one class of information into the caller's buffer (SIDs and ACLs follow the structure in
// the same buffer). *returned is always set to the size needed; a buffer too small gives
// ERROR_INSUFFICIENT_BUFFER. TokenImpersonationLevel of a primary token: ERROR_INVALID_PARAMETER.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information,
                         DWORD length, PDWORD returned);

// Makes a new token with the same contents: a primary token, or an impersonation token at `level`.
// An impersonation token cannot be raised above its own level (ERROR_BAD_IMPERSONATION_LEVEL). The
// descriptor in `attributes`, if any, becomes the new token's own descriptor.
BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE result);
// DuplicateTokenEx to an impersonation token with all access.
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE result);

// Makes `token` the calling thread's impersonation token (a null `thread` or one naming the calling
// thread; other threads give ERROR_NOT_SUPPORTED), or ends impersonation when `token` is null.
// The token must be an impersonation token (a primary one gives ERROR_BAD_TOKEN_TYPE; use
// ImpersonateLoggedOnUser or DuplicateTokenEx). The thread's file-system credentials become the
// token's account; when they cannot be changed (the process lacks the capability to act as that
// account) the call fails with ERROR_PRIVILEGE_NOT_HELD and nothing changes.
BOOL SetThreadToken(PHANDLE thread, HANDLE token);

// Impersonates the account of a primary or impersonation token on the calling thread (a primary
// token is copied to an impersonation token first). Failures as SetThreadToken.
BOOL ImpersonateLoggedOnUser(HANDLE token);

// The calling thread impersonates a copy of the process token at `level`.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);

// Ends the calling thread's impersonation: its token is dropped and its file-system credentials are
// the process's own again. Succeeds also when the thread does not impersonate.
BOOL RevertToSelf();

// The value of a privilege by name (case-insensitive); ERROR_NO_SUCH_PRIVILEGE for an unknown
// name. `system` must be null, empty or this computer.
BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID value);
// The name of a privilege; buffer protocol as the account look-ups (*length in characters).
BOOL LookupPrivilegeNameA(LPCSTR system, PLUID value, LPSTR name, LPDWORD length);

// Enables, disables (attributes 0) or removes (SE_PRIVILEGE_REMOVED) privileges of a token, or
// disables all of them. Privileges the token does not hold are left out: the call then still
// succeeds but the last error is ERROR_NOT_ALL_ASSIGNED (else ERROR_SUCCESS). With `previous`, the
// prior state of each privilege changed is written there; when `length` is too small:
// ERROR_INSUFFICIENT_BUFFER, *returned = the size needed, and nothing is changed.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES new_state,
                           DWORD length, PTOKEN_PRIVILEGES previous, PDWORD returned);

// Whether the token has the privileges of the set enabled (all of them with
// PRIVILEGE_SET_ALL_NECESSARY, else any); each one enabled gets SE_PRIVILEGE_USED_FOR_ACCESS.
BOOL PrivilegeCheck(HANDLE token, PPRIVILEGE_SET privileges, LPBOOL result);

// A value unique within this computer while the process runs.
BOOL AllocateLocallyUniqueId(PLUID luid);

namespace platform {

// A primary token for the local account with that uid: user S-1-22-1-<uid> (S-1-5-18 SYSTEM for
// root), groups S-1-22-2-<gid> for its primary and supplementary groups, Everyone, Authenticated
// Users, BUILTIN\Administrators when the account is root or a member of the administrators' Unix
// group (setting "admingroup"), and a fresh logon SID S-1-5-5-X-Y; root's token holds the service
// privileges. Null with the last error on failure (ERROR_NO_SUCH_USER for an unknown uid).
HANDLE CreateTokenForUnixAccount(DWORD uid);

}  // namespace platform

#pragma GCC visibility pop
