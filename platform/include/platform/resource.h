// Modules, resources and message texts. A module is either a catalog (a text file of the system's
// own format holding a string table and a message table, see docs/platform.md "Resources") or a
// real shared object opened with dlopen, for code loaded at run time. String tables are served in
// the Win32 block layout (RT_STRING block id / 16 + 1: sixteen strings, each a 16-bit length and
// that many UTF-16 units), so code that walks a block works. FormatMessageA answers from a
// catalog's message table or from the system's own texts for every Win32 code of error.h.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef INT_PTR (*FARPROC)();
typedef struct HRSRC__* HRSRC;

#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_MESSAGETABLE MAKEINTRESOURCEA(11)

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u

// Opens a module and counts one more reference to it. `name` is a path (with '/' or '\', a drive
// prefix maps through the drive map) or a bare name searched in the executable's directory, then
// the system directory (GetSystemDirectoryA), then, for shared objects, dlopen's own search.
// "X.dll" (or "X" without an extension) is the catalog "X.cat" of that place if there is one,
// else the shared object "libX.so" or "X.so"; "X.cat" is a catalog; "X.so" a shared object.
// Loading the same file again returns the same handle. Fails (null) with ERROR_MOD_NOT_FOUND,
// or ERROR_BAD_EXE_FORMAT for a malformed catalog or a file dlopen refuses.
HMODULE LoadLibraryA(LPCSTR name);
HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags);
// Drops one reference; the module is unloaded at the last. ERROR_INVALID_HANDLE for a handle that
// is not loaded.
BOOL FreeLibrary(HMODULE module);
// The handle of a loaded module by its base name (with or without ".dll", any case), without a
// new reference; null names the executable. ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR name);
// The path a module was loaded from (null: the executable), cut to `size` - 1 bytes with a NUL as
// on Win32 (then ERROR_INSUFFICIENT_BUFFER). Returns the length copied without the NUL.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// A function of a shared object (dlsym). Catalogs and ordinals have none: ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// String-table blocks. `type` RT_STRING and `name` the block number (an integer resource or
// "#n"); a catalog has no other resource types (ERROR_RESOURCE_TYPE_NOT_FOUND). A block without
// strings does not exist (ERROR_RESOURCE_NAME_NOT_FOUND); the executable has no resources
// (ERROR_RESOURCE_DATA_NOT_FOUND). The language is not checked: a catalog holds one language.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
DWORD SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);  // the block's bytes, valid while the module is loaded
BOOL FreeResource(HGLOBAL data);    // nothing to free; FALSE as on Win32

// Copies string `id` in the ANSI page into `buffer`, at most `size` - 1 bytes and a NUL, never
// splitting a character; returns the bytes copied. A missing or empty string gives 0 with
// ERROR_RESOURCE_NAME_NOT_FOUND (ERROR_RESOURCE_DATA_NOT_FOUND for the executable).
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size);
// As LoadStringA in UTF-16; `size` 0 stores a read-only pointer to the string in *(LPWSTR*)buffer
// and returns its length.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

// Formats message `id` of a catalog (FROM_HMODULE, `source` the module), of the system
// (FROM_SYSTEM; both: the module first) or the text `source` (FROM_STRING), in the ANSI page.
// Inserts %1 to %99 take the arguments, each with an optional printf form between exclamation marks
// (%2!08lX!, default !s!; l is 32 bits, I64 64 bits, s an 8-bit string, S or ls UTF-16);
// `arguments` is a va_list* or, with ARGUMENT_ARRAY, an array of DWORD_PTR. %n is a line feed, %t a
// tab, %r a carriage return,
// %% % , "%." . , "%!" ! and %0 ends the text. IGNORE_INSERTS leaves insert sequences as they are.
// The low byte of `flags` is the maximum line width: 0 keeps the text's lines; MAX_WIDTH_MASK turns
// the text's line breaks into blanks; 1 to 254 also wraps lines at that width.
// With ALLOCATE_BUFFER, `buffer` is an LPSTR* that receives a LocalAlloc block of at least `size`
// bytes (free it with LocalFree). Returns the length without the NUL, or 0: ERROR_MR_MID_NOT_FOUND
// for a missing message, ERROR_RESOURCE_LANG_NOT_FOUND when `language` is neither 0, neutral nor
// the module's language, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER (inserts without
// arguments).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPSTR buffer,
                     DWORD size, va_list* arguments);

namespace platform {

// Reads a catalog file as LoadLibraryA would; on failure returns false with a description of the
// first problem ("line 12: duplicate identifier 45") in *problem. For tools and tests.
bool CheckCatalogFile(const std::string& path, std::string* problem);

}  // namespace platform

#pragma GCC visibility pop
