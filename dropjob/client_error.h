// The client tools' error reporter: one error line for a failed request on one job, with the
// tool's text for the service's own codes, the system's text for other codes, then the message
// catalog msgcat's, then "Error N occurred". Uses the text module and program name of
// client_texts.h; loads msgcat on first need. Called from one thread.
#pragma once

#include "platform/resource.h"
#include "platform/types.h"

// What the system's texts are asked with. Inserts are left as they are: a system text with an
// insert has no argument to take.
inline constexpr DWORD kSystemTextFlags =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;

// The text module's identifier of the text for `code` (0 and the service's own codes but
// 0x1000001C); 0 for a code without one.
DWORD ClientErrorTextId(DWORD code);

// Prints "PROGRAM[JOB]: " and the text with a line break, on standard output when the program name
// is "Runctl", on standard error otherwise. A code with a text identifier whose text is missing
// ends the program through client::ExitForMissingTexts.
void ReportClientError(DWORD code, const char* job_id);
