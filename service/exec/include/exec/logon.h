// Logging a job's owner on: the calls the launch, the file transfers and the routing make. The
// record's layout and the LSA connection are the logon's own (logon_record.h).
#pragma once

#include "platform/types.h"

namespace exec {

struct LogonRecord;

// Logs domain\user on with `password` (8-bit strings) and the logon type (2, interactive, for
// every caller in the service). A Win32 code; on success *record is a new record the caller frees
// with FreeLogonRecord, on failure null.
DWORD LogonJobOwner(const char* domain, const char* user, const char* password, DWORD logon_type,
                    LogonRecord** record);

// The calling thread runs as the record's account until StopImpersonation. Native statuses
// (negative on failure: then nothing is impersonated).
LONG ImpersonateLogon(LogonRecord* record);
LONG StopImpersonation();

void FreeLogonRecord(LogonRecord* record);

}  // namespace exec
