// National language support: code-page conversions between 8-bit text and UTF-16, lead bytes and
// character stepping in the ANSI page, character classification, the user's default language,
// the 8-bit string helpers (lstr*, wsprintfA) and the locale's number, currency, date and time
// formats. The ANSI and OEM pages are the settings "acp" and "oemcp" of the instance; without them
// both are the code page of the C library locale's charset (LANG, LC_ALL).
#pragma once

#include <cstdarg>

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// Code-page identifiers.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

// MultiByteToWideChar flags.
#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

// WideCharToMultiByte flags.
#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// GetStringType information types and the CT_CTYPE1 classes.
#define CT_CTYPE1 0x00000001u
#define CT_CTYPE2 0x00000002u
#define CT_CTYPE3 0x00000004u
#define C1_UPPER 0x0001
#define C1_LOWER 0x0002
#define C1_DIGIT 0x0004
#define C1_SPACE 0x0008
#define C1_PUNCT 0x0010
#define C1_CNTRL 0x0020
#define C1_BLANK 0x0040
#define C1_XDIGIT 0x0080
#define C1_ALPHA 0x0100
#define C1_DEFINED 0x0200

// Languages and locale identifiers.
#define LANG_NEUTRAL 0x00
#define LANG_GERMAN 0x07
#define LANG_ENGLISH 0x09
#define LANG_FRENCH 0x0c
#define LANG_JAPANESE 0x11
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SORT_DEFAULT 0x0
#define MAKELANGID(primary, sub) ((WORD)((((WORD)(sub)) << 10) | (WORD)(primary)))
#define PRIMARYLANGID(langid) ((WORD)(langid)&0x3ff)
#define SUBLANGID(langid) ((WORD)(langid) >> 10)
#define MAKELCID(langid, sort) \
  ((DWORD)((((DWORD)((WORD)(sort))) << 16) | ((DWORD)((WORD)(langid)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))
#define LANG_SYSTEM_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
#define LOCALE_SYSTEM_DEFAULT MAKELCID(LANG_SYSTEM_DEFAULT, SORT_DEFAULT)
#define LOCALE_USER_DEFAULT MAKELCID(LANG_USER_DEFAULT, SORT_DEFAULT)
#define LOCALE_NEUTRAL MAKELCID(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), SORT_DEFAULT)
#define LOCALE_INVARIANT 0x007f
#define LOCALE_NAME_MAX_LENGTH 85

// ---------------------------------------------------------------------------------------------
// Code pages. Supported: 65001 (UTF-8), 1252, 437, 850, 932 (double-byte), and for locales that
// name them 1250, 1251, 20127 (US-ASCII), 28591 (ISO 8859-1) and 28605 (ISO 8859-15). Other pages
// fail with ERROR_INVALID_PARAMETER.

// Converts `source_bytes` bytes of `source` (-1: up to and including its NUL) from `code_page` to
// UTF-16. With `dest_chars` 0 returns the number of units needed and writes nothing; otherwise
// writes at most `dest_chars` units and returns the number written. Fails (0) with
// ERROR_INSUFFICIENT_BUFFER when the buffer is too small, ERROR_NO_UNICODE_TRANSLATION for an
// invalid sequence under MB_ERR_INVALID_CHARS (without it an invalid byte becomes U+FFFD in 65001
// and the page's default character, U+30FB in 932 and '?' elsewhere; a lead byte that ends the
// input is half a character and yields nothing), ERROR_INVALID_FLAGS for
// unknown flags or MB_PRECOMPOSED together with MB_COMPOSITE, ERROR_INVALID_PARAMETER for a null
// source, a source count of 0 or below -1, or an unsupported page.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_bytes, LPWSTR dest,
                        int dest_chars);

// Converts `source_chars` units of `source` (-1: up to and including its NUL) to `code_page`. The
// size-query protocol is that of MultiByteToWideChar (`dest_bytes` 0 asks for the size). A
// character the page lacks becomes `default_char` (its first byte; null: '?') and sets
// *used_default_char. For 65001 `default_char` and `used_default_char` must be null
// (ERROR_INVALID_PARAMETER); a lone surrogate becomes U+FFFD, or fails with
// ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS (a flag accepted only for 65001). No
// best-fit mappings are made.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_chars, LPSTR dest,
                        int dest_bytes, LPCSTR default_char, LPBOOL used_default_char);

// The ANSI and OEM code pages in force (settings "acp" and "oemcp"; default the locale's charset).
UINT GetACP();
UINT GetOEMCP();

// Whether `byte` is the lead byte of a double-byte character in the ANSI page / in `code_page`.
// Always FALSE for single-byte pages and for 65001.
BOOL IsDBCSLeadByte(BYTE byte);
BOOL IsDBCSLeadByteEx(UINT code_page, BYTE byte);

// Stepping over whole characters of the ANSI page (or `code_page`): a double-byte character of a
// double-byte page, a whole well-formed sequence of 65001, otherwise one byte. CharNextA at the
// terminating NUL returns its argument; CharPrevA at `start` returns `start`.
LPSTR CharNextA(LPCSTR current);
LPSTR CharNextExA(WORD code_page, LPCSTR current, DWORD flags);
LPSTR CharPrevA(LPCSTR start, LPCSTR current);
LPSTR CharPrevExA(WORD code_page, LPCSTR start, LPCSTR current, DWORD flags);

// Converts ANSI text to the OEM page. `dest` may be `source`. At most strlen(source) + 1 bytes are
// written (a text that would grow is cut at a whole character). FALSE only for null arguments.
BOOL CharToOemA(LPCSTR source, LPSTR dest);
BOOL CharToOemBuffA(LPCSTR source, LPSTR dest, DWORD length);
BOOL OemToCharBuffA(LPCSTR source, LPSTR dest, DWORD length);

// Character classes. Only CT_CTYPE1 is supported (others: ERROR_INVALID_FLAGS). The A form reads
// the ANSI page; every byte of a multi-byte character gets that character's classes. `count` -1
// means up to the NUL (not included). Fails with ERROR_INVALID_PARAMETER for null pointers.
BOOL GetStringTypeA(LCID locale, DWORD info_type, LPCSTR source, int count, LPWORD char_types);
BOOL GetStringTypeW(DWORD info_type, LPCWSTR source, int count, LPWORD char_types);
BOOL GetStringTypeExA(LCID locale, DWORD info_type, LPCSTR source, int count, LPWORD char_types);

// The user's default language and locale, from the C library locale (LC_ALL, LC_MESSAGES, LANG);
// the C and POSIX locales are US English (0x0409).
LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LCID GetThreadLocale();
// The user's locale as a name such as "de-DE" (language, hyphen, territory), with its NUL. Returns
// the number of units written, or with `size` 0 the number needed; ERROR_INSUFFICIENT_BUFFER.
int GetUserDefaultLocaleName(LPWSTR name, int size);

// ---------------------------------------------------------------------------------------------
// 8-bit strings. The comparisons follow the user's locale collation (the texts are read in the
// ANSI page) and return -1, 0 or 1; a null string sorts before every other and equals null.
int lstrlenA(LPCSTR text);  // 0 for null
int lstrcmpA(LPCSTR left, LPCSTR right);
int lstrcmpiA(LPCSTR left, LPCSTR right);
LPSTR lstrcpyA(LPSTR dest, LPCSTR source);
// Copies at most max_chars - 1 bytes and always ends `dest` with a NUL (max_chars >= 1).
LPSTR lstrcpynA(LPSTR dest, LPCSTR source, int max_chars);
LPSTR lstrcatA(LPSTR dest, LPCSTR source);
int lstrlenW(LPCWSTR text);

// printf-style formatting into at most 1024 bytes (with the NUL), the conversions of the Win32
// formatter: c C d i u x X p s S with flags "-", "#", "0", width, precision and the sizes h, l
// and I64 (no floating point). %s is an 8-bit string, %S and %ls a UTF-16 string converted to the
// ANSI page. Returns the number of bytes stored, not counting the NUL.
int wsprintfA(LPSTR dest, LPCSTR format, ...);
int wvsprintfA(LPSTR dest, LPCSTR format, va_list arguments);

// ---------------------------------------------------------------------------------------------
// Locale formats. `locale` is LOCALE_USER_DEFAULT (the C library locale of LC_ALL, LC_NUMERIC,
// LC_MONETARY, LC_TIME, LANG), LOCALE_SYSTEM_DEFAULT, the user's own identifier, LOCALE_INVARIANT,
// or the identifier of an installed "<language>_<territory>.UTF-8" locale (else
// ERROR_INVALID_PARAMETER). Results are written in the ANSI page (A) or UTF-16 (W) with their
// NUL; a size of 0 returns the size needed; too small a buffer fails with
// ERROR_INSUFFICIENT_BUFFER.

#define LOCALE_NOUSEROVERRIDE 0x80000000u
#define LOCALE_USE_CP_ACP 0x40000000u

#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u
#define DATE_USE_ALT_CALENDAR 0x00000004u
#define DATE_YEARMONTH 0x00000008u
#define DATE_LTRREADING 0x00000010u
#define DATE_RTLREADING 0x00000020u

#define TIME_NOMINUTESORSECONDS 0x00000001u
#define TIME_NOSECONDS 0x00000002u
#define TIME_NOTIMEMARKER 0x00000004u
#define TIME_FORCE24HOURFORMAT 0x00000008u

typedef struct _numberfmtA {
  UINT NumDigits;      // digits after the decimal separator, 0 to 9
  UINT LeadingZero;    // 1: "0.5", 0: ".5"
  UINT Grouping;       // group sizes as decimal digits, the last repeating: 3, 32; 0 none
  LPSTR lpDecimalSep;  // at most 3 characters
  LPSTR lpThousandSep;
  UINT NegativeOrder;  // 0 "(1.1)", 1 "-1.1", 2 "- 1.1", 3 "1.1-", 4 "1.1 -"
} NUMBERFMTA, *LPNUMBERFMTA;

typedef struct _numberfmtW {
  UINT NumDigits;
  UINT LeadingZero;
  UINT Grouping;
  LPWSTR lpDecimalSep;
  LPWSTR lpThousandSep;
  UINT NegativeOrder;
} NUMBERFMTW, *LPNUMBERFMTW;

typedef struct _currencyfmtA {
  UINT NumDigits;
  UINT LeadingZero;
  UINT Grouping;
  LPSTR lpDecimalSep;
  LPSTR lpThousandSep;
  UINT NegativeOrder;  // 0 to 15, the Win32 orders: 0 "($1.1)", 1 "-$1.1", ... 8 "-1.1 $", ...
  UINT PositiveOrder;  // 0 "$1.1", 1 "1.1$", 2 "$ 1.1", 3 "1.1 $"
  LPSTR lpCurrencySymbol;
} CURRENCYFMTA, *LPCURRENCYFMTA;

typedef struct _currencyfmtW {
  UINT NumDigits;
  UINT LeadingZero;
  UINT Grouping;
  LPWSTR lpDecimalSep;
  LPWSTR lpThousandSep;
  UINT NegativeOrder;
  UINT PositiveOrder;
  LPWSTR lpCurrencySymbol;
} CURRENCYFMTW, *LPCURRENCYFMTW;

// `value` is digits with an optional leading '-' and one optional '.'; anything else fails with
// ERROR_INVALID_PARAMETER. It is rounded (half away from zero) to the format's digits. `format`
// null takes the locale's conventions; with a format, `flags` must be 0 (ERROR_INVALID_FLAGS).
int GetNumberFormatA(LCID locale, DWORD flags, LPCSTR value, const NUMBERFMTA* format, LPSTR dest,
                     int dest_size);
int GetNumberFormatW(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format, LPWSTR dest,
                     int dest_size);
int GetCurrencyFormatA(LCID locale, DWORD flags, LPCSTR value, const CURRENCYFMTA* format,
                       LPSTR dest, int dest_size);
int GetCurrencyFormatW(LCID locale, DWORD flags, LPCWSTR value, const CURRENCYFMTW* format,
                       LPWSTR dest, int dest_size);

// A date (null: today, local time) by a picture (d dd ddd dddd, M MM MMM MMMM, y yy yyyy, g gg,
// 'quoted text') or, with a null picture, the locale's short (default), long or year-month form.
// A picture excludes DATE_SHORTDATE, DATE_LONGDATE and DATE_YEARMONTH (ERROR_INVALID_FLAGS); an
// invalid date fails with ERROR_INVALID_PARAMETER. The day of the week is computed, not read.
int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR picture, LPSTR dest,
                   int dest_size);
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR picture, LPWSTR dest,
                   int dest_size);
// A time (null: now, local time) by a picture (h hh H HH m mm s ss t tt, 'quoted text') or the
// locale's time form. The TIME_* flags apply to pictures too: a dropped field takes the separator
// before it along. An invalid time fails with ERROR_INVALID_PARAMETER.
int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR dest,
                   int dest_size);
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR dest,
                   int dest_size);

#pragma GCC visibility pop
