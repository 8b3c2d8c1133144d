// Small helpers on NUL-ended UTF-16 unit strings, shared by the library's sources.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/nls.h"
#include "platform/types.h"

namespace ucstring_internal {

inline int UnitLength(const WCHAR* text) {
  if (!text) return 0;
  const WCHAR* p = text;
  while (*p) ++p;
  return static_cast<int>(p - text);
}

// The units of `text` up to its NUL, but at most `limit`.
inline int UnitLength(const WCHAR* text, int limit) {
  if (!text) return 0;
  int n = 0;
  while (n < limit && text[n]) ++n;
  return n;
}

// Whether `pointer` lies inside the block [begin, begin + units).
inline bool PointsInto(const void* pointer, const void* begin, size_t bytes) {
  if (!pointer || !begin) return false;
  std::less<const char*> before;
  const char* p = static_cast<const char*>(pointer);
  const char* b = static_cast<const char*>(begin);
  return !before(p, b) && before(p, b + bytes);
}

// The page a code-page identifier stands for now: the ANSI and OEM pages are looked up once per
// operation rather than once per system call, since each look-up reads the settings.
inline UINT ResolvePage(UINT page) {
  switch (page) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return GetACP();
    case CP_OEMCP:
      return GetOEMCP();
    default:
      return page;
  }
}

// Whether `byte` leads a double-byte character of `page`.
inline bool IsLeadByte(UINT page, char byte) {
  return IsDBCSLeadByteEx(page, static_cast<BYTE>(byte)) != FALSE;
}

// Converts the one byte character[0] of `page` to one unit: false for a lead byte, which is only
// half a character, or when the system refuses the conversion.
inline bool ConvertOneByte(UINT page, const char* character, WCHAR* unit) {
  page = ResolvePage(page);
  if (!character || IsLeadByte(page, character[0])) return false;
  return MultiByteToWideChar(page, MB_PRECOMPOSED, character, 1, unit, 1) == 1;
}

}  // namespace ucstring_internal
