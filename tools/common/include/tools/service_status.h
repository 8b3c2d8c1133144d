// The texts of the statuses a batch server or qclient gives a command: the service's own codes
// (bit 28 set) from the message catalog msgcat, loaded for the user's locale; Win32 codes from the
// system's texts. And the failure line a refused call prints.
#pragma once

#include <string>

#include "platform/types.h"

namespace tools {

// Whether `status` is one of the service's own codes.
bool IsServiceCode(DWORD status);

// The text of `status`, without a final line break: msgcat's message for an own code ("Error
// 0x1000NNNN" when msgcat or its message is missing), the system's text otherwise.
std::string ServiceStatusText(DWORD status);

// Prints the failure line for a refused or failed call: "PROGRAM: WHAT: TEXT (error 0x1000NNNN)"
// for an own code, the shared failure line (decimal code) for a Win32 code. Returns the failure
// exit status.
int StatusFailure(const char* program, const std::string& what, DWORD status);

}  // namespace tools
