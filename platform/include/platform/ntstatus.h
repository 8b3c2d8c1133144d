// NTSTATUS values: the results of the native calls (the LSA's logon calls,
// NtSetInformationProcess), each defined once here.
#pragma once

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// The logon calls' results (LsaNtStatusToWinError knows each) and NtSetInformationProcess's.

// clang-format off
#define STATUS_SUCCESS                   ((NTSTATUS)0x00000000L)
// The top two bits of a status are its severity, and the leading 0xC sets both, which marks an
// error. NTSTATUS is a signed 32-bit type, so the cast makes this value -1073741823, and a test
// for below zero catches it. Where long has 64 bits the bare literal is positive and would not
// equal a returned status without the cast.
#define STATUS_UNSUCCESSFUL              ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_HANDLE            ((NTSTATUS)0xC0000008L)
// Statuses and Win32 errors are separate number spaces: ERROR_INVALID_PARAMETER is 87, so a status
// must be converted before it is used as a last error.
#define STATUS_INVALID_PARAMETER         ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY                 ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED             ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL          ((NTSTATUS)0xC0000023L)
#define STATUS_PRIVILEGE_NOT_HELD        ((NTSTATUS)0xC0000061L)
#define STATUS_INVALID_ACCOUNT_NAME      ((NTSTATUS)0xC0000062L)
#define STATUS_NO_SUCH_USER              ((NTSTATUS)0xC0000064L)
#define STATUS_WRONG_PASSWORD            ((NTSTATUS)0xC000006AL)
// Does not tell whether the name or the password was wrong, unlike STATUS_NO_SUCH_USER and
// STATUS_WRONG_PASSWORD.
#define STATUS_LOGON_FAILURE             ((NTSTATUS)0xC000006DL)
#define STATUS_ACCOUNT_RESTRICTION       ((NTSTATUS)0xC000006EL)
#define STATUS_PASSWORD_EXPIRED          ((NTSTATUS)0xC0000071L)
#define STATUS_ACCOUNT_DISABLED          ((NTSTATUS)0xC0000072L)
#define STATUS_NONE_MAPPED               ((NTSTATUS)0xC0000073L)
#define STATUS_NO_TOKEN                  ((NTSTATUS)0xC000007CL)
#define STATUS_BAD_TOKEN_TYPE            ((NTSTATUS)0xC00000A8L)
#define STATUS_NOT_SUPPORTED             ((NTSTATUS)0xC00000BBL)
#define STATUS_NO_SUCH_DOMAIN            ((NTSTATUS)0xC00000DFL)
#define STATUS_NO_SUCH_PACKAGE           ((NTSTATUS)0xC00000FEL)
#define STATUS_NAME_TOO_LONG             ((NTSTATUS)0xC0000106L)
#define STATUS_INVALID_LOGON_TYPE        ((NTSTATUS)0xC000010BL)
#define STATUS_LOGON_TYPE_NOT_GRANTED    ((NTSTATUS)0xC000015BL)
#define STATUS_ACCOUNT_EXPIRED           ((NTSTATUS)0xC0000193L)
#define STATUS_PASSWORD_MUST_CHANGE      ((NTSTATUS)0xC0000224L)
#define STATUS_ACCOUNT_LOCKED_OUT        ((NTSTATUS)0xC0000234L)
// The ascending order of values ends above; this one and the next are lower than
// STATUS_INVALID_HANDLE.
#define STATUS_INFO_LENGTH_MISMATCH      ((NTSTATUS)0xC0000004L)
#define STATUS_INVALID_INFO_CLASS        ((NTSTATUS)0xC0000003L)
// clang-format on

#pragma GCC visibility pop
