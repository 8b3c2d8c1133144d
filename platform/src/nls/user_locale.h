// The user's default locale as the C library sees it (LC_ALL, LC_<category>, LANG), shared by the
// code pages, classification, collation and the locale formats. Locale objects are made once per
// distinct environment and kept for the life of the process, so callers never free them.
#pragma once

#include <locale.h>

#include <string>

#include "platform/types.h"

namespace platform {

// The user's locale for all categories; a category whose named locale is not installed is "C".
locale_t UserLocale();

// The C.UTF-8 locale, for Unicode character classes independent of the user's language.
locale_t UnicodeLocale();

// The name of the locale the user reads ("de_DE.UTF-8"): LC_ALL, else LC_MESSAGES, else LANG,
// else "C".
std::string UserLanguageName();

// The code page of the charset of the user's LC_CTYPE locale: UTF-8 65001, ASCII (the C locale)
// 1252, ISO 8859-1 28591, ISO 8859-15 28605, ... and 1252 for a charset without a page here.
UINT LocaleCharsetCodePage();

// The locale a Win32 locale identifier names: the user's for LOCALE_USER_DEFAULT,
// LOCALE_SYSTEM_DEFAULT, LOCALE_NEUTRAL and the user's own identifier; "C" for LOCALE_INVARIANT;
// otherwise the installed
// "<language>_<territory>.UTF-8" of the identifier, or null when it has none.
locale_t LocaleForLcid(LCID lcid);

// The Win32 language of a locale name ("de_DE.UTF-8", "de-DE", "de"): C and POSIX are 0x0409, a
// territory without its own identifier takes its language's, an unknown language is 0x1000.
LANGID LangIdForLocaleName(const std::string& name);

// The code page of a locale's charset (as LocaleCharsetCodePage for the user's).
UINT CharsetCodePage(locale_t locale);

// UTF-16 to code points and back (lone surrogates pass through as their unit value).
std::u32string CodePointsFromUtf16(const char16_t* text, size_t count);

}  // namespace platform
