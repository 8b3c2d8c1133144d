// The service's side of the logon: the one connection to the LSA (made at start-up, closed at
// shutdown), the record a logon yields (the account's tokens and five profile strings, read by
// their fields from the package's profile record), and the token operations built on it: the
// impersonation of the account on a thread and the primary token a suspended process is given.
// Calls return Win32 codes converted from native statuses, except the two impersonation calls
// (logon.h), which return the native status.
#pragma once

#include <string>

#include "exec/logon.h"
#include "platform/lsa.h"
#include "platform/types.h"

namespace exec {

// The logon process name, token source name and package kind the service connects with.
inline constexpr char kLogonProcessName[] = "Corvath Batch Service";
inline constexpr char kTokenSourceName[] = "qarden";
inline constexpr DWORD kPackageStandard = 0;  // the platform's MSV1_0 package
inline constexpr DWORD kPackageOutside = 1;   // the outside package, not present here
inline constexpr char kOutsidePackageName[] = "XQ_PACKAGE_2";
inline constexpr size_t kMaxLogonName = 127;  // bytes of a logon process or package name

// Statuses the logon produces itself (the rest come from the LSA and the token calls).
inline constexpr NTSTATUS kStatusNoRecordMemory = static_cast<NTSTATUS>(0xC0000205);
inline constexpr NTSTATUS kStatusNoTokenSecurityMemory = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS kStatusNoProcessAcl = static_cast<NTSTATUS>(0xC00000E7);
inline constexpr NTSTATUS kStatusAclRevision = static_cast<NTSTATUS>(0xC0000077);
inline constexpr NTSTATUS kStatusNoToken = static_cast<NTSTATUS>(0xC00000A8);

// The Win32 code of a status: the platform's table, with the statuses above added.
DWORD Win32FromStatus(NTSTATUS status);

// One per service process: the registered logon process and the package it logs accounts on with.
struct LsaConnection {
  HANDLE port = nullptr;  // the platform's logon-process handle
  ULONG package_id = 0;
  TOKEN_SOURCE source{};  // the source name padded with zero bytes, identifier 0
  DWORD package_kind = kPackageStandard;
};

// A counted wide string copied out of a profile record: Length bytes of characters followed by a
// wide NUL in an owned buffer (none for an empty string; MaximumLength is Length + 2 then too).
struct CountedText {
  USHORT length = 0;
  USHORT maximum_length = 0;
  WCHAR* buffer = nullptr;
};

// What one logon yields; freed with FreeLogonRecord. One thread at a time uses a record.
struct LogonRecord {
  HANDLE primary_token = nullptr;        // null when the logon gave none
  HANDLE impersonation_token = nullptr;  // made by the first ImpersonateLogon
  CountedText logon_script, home_directory, full_name, profile_path, home_directory_drive;
};

// Registers as logon process `process_name` with token source `source_name` (at most 8
// characters) and looks up the package of `package_kind`. Enables SeTcbPrivilege for the life of
// the process when the service holds it without having it enabled. 0 with *connection set, else
// a code with *connection null: for STATUS_UNSUCCESSFUL (another kind, a source name over 8
// characters), STATUS_NAME_TOO_LONG (a process name over 127 bytes), STATUS_PRIVILEGE_NOT_HELD
// (the service lacks the trusted-computing privilege), STATUS_NO_SUCH_PACKAGE (the outside
// package).
DWORD ConnectLsa(const char* process_name, const char* source_name, DWORD package_kind,
                 LsaConnection** connection);
// Deregisters and frees the connection (null is accepted).
void DisconnectLsa(LsaConnection* connection);

// The connection LogonJobOwner uses: the server's, set by the start-up and cleared by the
// shutdown (null: logons fail with ERROR_NOT_READY).
void SetServiceLsaConnection(LsaConnection* connection);
LsaConnection* ServiceLsaConnection();

// Logs on through `connection` with the wide strings (null is empty). Package kind 0 takes the
// user name, password and domain; logon types 2, 4 and 5 (else STATUS_INVALID_LOGON_TYPE). An
// empty user name fails with STATUS_UNSUCCESSFUL before the LSA is asked. The authentication
// buffer is wiped and released before the call returns. 0 with *record set, else a code.
DWORD LogonThroughLsa(LsaConnection* connection, DWORD logon_type, const WCHAR* user,
                      const WCHAR* password, const WCHAR* extra, const WCHAR* domain,
                      LogonRecord** record);

// A profile record whose strings point into `record` (the home directory and the others), for
// the environment build and GetHomeDirectory; valid while the record lives.
MSV1_0_INTERACTIVE_PROFILE ProfileOf(const LogonRecord& record);

// The logon SID of the record's primary token (the group marked SE_GROUP_LOGON_ID), and its user
// SID, as SID bytes; empty when the token has none.
std::string LogonSidOf(const LogonRecord& record);
std::string UserSidOf(const LogonRecord& record);

// Gives the suspended, not yet resumed `process` the record's primary token (a duplicate carrying
// BuildTokenSecurity's descriptor). SeAssignPrimaryTokenPrivilege is enabled only for the moment
// of the assignment, and enabling, assigning and disabling are one step under a lock, so that
// concurrent launches do not disable it under each other. 0 or a Win32 code (from
// STATUS_BAD_TOKEN_TYPE without a primary token).
DWORD AssignPrimaryToken(HANDLE process, HANDLE thread, const LogonRecord& record);

// The descriptor a job's primary token gets: the token's owner and primary group, and a DACL that
// is the service process's own followed by one entry allowing 0x101FFFFF to the token's owner.
// Laid out self-relative in `buffer`; with a null or too small buffer, FALSE with
// ERROR_INSUFFICIENT_BUFFER and *size the bytes needed. Other failures give the status's code.
BOOL BuildTokenSecurity(const LogonRecord& record, void* buffer, DWORD* size);

// Whether the service's process token holds privilege `number` and has it enabled.
BOOL QueryServicePrivilege(DWORD number, bool* held, bool* enabled);
// Enables privilege `number` of the service's process token, or clears its attributes.
BOOL SetServicePrivilege(DWORD number, bool enable);

// Test seam: while set to a non-zero status, AssignPrimaryToken fails with that status's code
// without assigning anything (0 restores the real call).
void SetTokenAssignmentFaultForTesting(NTSTATUS status);

}  // namespace exec
