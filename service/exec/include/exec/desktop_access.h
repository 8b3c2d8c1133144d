// The window station and desktop a job's process may use: each job's logon SID gets an entry in
// the discretionary ACL of both while the job runs, and loses it when the job's run ends, so that
// the ACLs stay the size they had however many jobs ran. Grants are counted per logon SID (a job
// whose kept logon runs again shares its SID with no other job).
#pragma once

#include <string>

#include "platform/types.h"

namespace exec {

// Adds an entry allowing full access to `logon_sid` (SID bytes) on the process's window station
// and desktop, the first time the SID is granted. 0 or a Win32 code (nothing is left added then).
DWORD GrantDesktopAccess(const std::string& logon_sid);

// Takes back one grant of `logon_sid`; the last one removes its entries from both ACLs.
void RevokeDesktopAccess(const std::string& logon_sid);

// Start-up: removes the entries of logon SIDs (S-1-5-5-...) whose logon no job of this process
// holds: sessions that no longer exist. Other entries stay.
void PruneDesktopAccess();

// The bytes in use and the entry count of the window station's (or the desktop's) DACL; false
// when it cannot be read.
bool DesktopAclSize(bool station, DWORD* bytes_in_use, DWORD* entries);

}  // namespace exec
