// Texts handed to the C library's wide-character functions: its wchar_t is a 32-bit code point,
// ours a UTF-16 unit. A well-formed surrogate pair becomes one code point; a lone surrogate passes
// as its unit value (the C library classifies and maps it as nothing).
#pragma once

#include <cstdint>
#include <cwchar>

#include "allocation.h"

namespace ucstring_internal {

inline bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
inline uint32_t CombineSurrogates(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// `count` units as a NUL-ended wchar_t string, optionally mapped by `map` (towlower).
class CodePointText {
 public:
  CodePointText(const WCHAR* units, int count, wint_t (*map)(wint_t) = nullptr)
      : points_(static_cast<size_t>(count) + 1) {
    size_t out = 0;
    for (int i = 0; i < count; ++i) {
      uint32_t unit = units[i];
      if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
        unit = CombineSurrogates(unit, units[i + 1]);
        ++i;
      }
      wchar_t point = static_cast<wchar_t>(unit);
      points_[out++] = map ? static_cast<wchar_t>(map(static_cast<wint_t>(point))) : point;
    }
    points_[out] = 0;
  }
  const wchar_t* c_str() { return points_.data(); }

 private:
  ScratchArray<wchar_t, 128> points_;
};

}  // namespace ucstring_internal
