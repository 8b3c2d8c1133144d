// The translation of native status values to Win32 codes, for the statuses the platform's logon
// calls return.
#include "platform/lsa.h"

namespace {

// One pair of the table below. The translation goes from status to code, so each status should
// appear once, while several could share a code.
struct StatusCode {
  NTSTATUS status;
  ULONG code;
};

// clang-format off
constexpr StatusCode kStatusCodes[] = {
    {STATUS_UNSUCCESSFUL,            ERROR_GEN_FAILURE},
    {STATUS_INVALID_HANDLE,          ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER,       ERROR_INVALID_PARAMETER},
    {STATUS_NO_MEMORY,               ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED,           ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL,        ERROR_INSUFFICIENT_BUFFER},
    {STATUS_PRIVILEGE_NOT_HELD,      ERROR_PRIVILEGE_NOT_HELD},
    {STATUS_INVALID_ACCOUNT_NAME,    ERROR_INVALID_ACCOUNT_NAME},
    {STATUS_NO_SUCH_USER,            ERROR_NO_SUCH_USER},
    {STATUS_WRONG_PASSWORD,          ERROR_WRONG_PASSWORD},
    {STATUS_LOGON_FAILURE,           ERROR_LOGON_FAILURE},
    {STATUS_ACCOUNT_RESTRICTION,     ERROR_ACCOUNT_RESTRICTION},
    {STATUS_PASSWORD_EXPIRED,        ERROR_PASSWORD_EXPIRED},
    {STATUS_ACCOUNT_DISABLED,        ERROR_ACCOUNT_DISABLED},
    {STATUS_NONE_MAPPED,             ERROR_NONE_MAPPED},
    {STATUS_NO_TOKEN,                ERROR_NO_TOKEN},
    {STATUS_BAD_TOKEN_TYPE,          ERROR_BAD_TOKEN_TYPE},
    {STATUS_NOT_SUPPORTED,           ERROR_NOT_SUPPORTED},
    {STATUS_NO_SUCH_DOMAIN,          ERROR_NO_SUCH_DOMAIN},
    {STATUS_NO_SUCH_PACKAGE,         ERROR_NO_SUCH_PACKAGE},
    {STATUS_NAME_TOO_LONG,           ERROR_FILENAME_EXCED_RANGE},
    {STATUS_INVALID_LOGON_TYPE,      ERROR_INVALID_LOGON_TYPE},
    {STATUS_LOGON_TYPE_NOT_GRANTED,  ERROR_LOGON_TYPE_NOT_GRANTED},
    {STATUS_ACCOUNT_EXPIRED,         ERROR_ACCOUNT_EXPIRED},
    {STATUS_PASSWORD_MUST_CHANGE,    ERROR_PASSWORD_MUST_CHANGE},
    {STATUS_ACCOUNT_LOCKED_OUT,      ERROR_ACCOUNT_LOCKED_OUT},
};
// clang-format on

}  // namespace

// Searches the table from the top and returns the first match. A new status returned by the logon
// calls needs a row there, or callers see only the general fallback code.
ULONG LsaNtStatusToWinError(NTSTATUS status) {
  // NTSTATUS is signed and its top bit marks warnings and errors. An information value such as
  // 0x40000000 is positive and counts as success, while a warning such as 0x80000005 is negative
  // and goes on to the table.
  if (status >= 0) return ERROR_SUCCESS;  // success and information values
  for (const auto& entry : kStatusCodes)
    if (entry.status == status) return entry.code;
  // The code for a status without a translation; it is an error, so an unknown failure is never
  // taken for success.
  return ERROR_MR_MID_NOT_FOUND;
}

// The same translation under its other name, so the two cannot drift apart.
ULONG RtlNtStatusToDosError(NTSTATUS status) { return LsaNtStatusToWinError(status); }
