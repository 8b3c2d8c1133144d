// The fixed texts of the client tools: the process-wide text module (argtext for the user's
// locale) and program name, fetching a text by identifier, and the fixed English text with exit
// status 1 when a text cannot be had. Set once at start-up, read by one thread.
#pragma once

#include <cstdio>
#include <string>

#include "platform/types.h"

namespace client {

// The text printed (with "%s", on standard error) when the text module or one of its texts is
// missing, before the program ends with status 1.
inline constexpr char kTextsMissing[] =
    "Error loading locale sensitive string from resource only DLL. \n"
    "Please contact Corvath Corp. support for help.\n";

// The most characters a text is cut to (a NUL follows).
inline constexpr size_t kTextLimit = 2047;

// Loads the text module (AttachLocaleResDLL(module_user, catalog, 3, 0, 0)) and sets the program
// name that prefixes error lines. False when the module does not load (nothing is kept then).
bool AttachTexts(const char* module_user, const char* catalog, const char* program_name);

// The process-wide values; null until AttachTexts succeeded.
HMODULE TextModule();
const char* ProgramName();

// Copies message `id` of `source` (flags as FormatMessageA takes them, with
// FORMAT_MESSAGE_ALLOCATE_BUFFER) into *text, cut to kTextLimit characters, as text, never as a
// format. False when there is no such message.
bool CopyMessageText(DWORD flags, LPCVOID source, DWORD id, std::string* text);

// Prints the fixed English text on standard error and ends the program with status 1.
[[noreturn]] void ExitForMissingTexts();

// Text `id` of the text module; ends the program through ExitForMissingTexts when it is missing.
std::string Text(DWORD id);

// Prints text `id` with `format` (which takes one %s) on `stream`.
void PrintText(DWORD id, std::FILE* stream, const char* format);

}  // namespace client
