// nlsbridge: finds the resource module of a program for the user's locale. Catalogs live in the
// resource folder as <folder>/<locale>/<module>, where <locale> is a name such as "de-DE" or "de"
// and <module> the module's name ("qardenres.dll", found as qardenres.cat, see the platform's
// LoadLibraryA). The resource folder is the setting "resources" of the instance when it is set;
// else <instance root>/resources when that folder exists; else the folder "resources" beside the
// executable (where the build puts the English catalogs), or, when that folder does not exist and
// ../share/qarden/resources beside the executable does, that one (the installed layout).
#pragma once

#include <string>

#include "platform/types.h"

// Bits of AttachLocaleResDLL's third argument: which fallbacks follow the user's full locale.
#define NLSBRIDGE_TRY_LANGUAGE 0x1  // the language alone ("de" after "de-DE")
#define NLSBRIDGE_TRY_DEFAULT 0x2   // the default language "en"

// Loads `module` for the user's locale (GetUserDefaultLocaleName): "de-DE", then "de" with
// NLSBRIDGE_TRY_LANGUAGE, then "en" with NLSBRIDGE_TRY_DEFAULT; the callers pass 3 for both. The
// first catalog that loads is returned (free it with FreeLibrary); null when none loads, with the
// error of the first catalog that exists and does not load, or ERROR_MOD_NOT_FOUND. `program` names
// the calling program ("qarden.exe") and does not change the search. `language` and `reserved` must
// be 0 (otherwise null with ERROR_INVALID_PARAMETER).
HMODULE AttachLocaleResDLL(const char* program, const char* module, int flags, int language,
                           int reserved);

namespace nlsbridge {

// The resource folder in force, as described above.
std::string ResourceFolder();

// The locale folder names AttachLocaleResDLL tries, in order, for `flags`.
std::string LocaleChain(int flags);

}  // namespace nlsbridge
