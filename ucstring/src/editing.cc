// GUserText's editing: insertion and removal, sub-texts, trimming of white space and case
// mapping. Changes stay within the capacity except insertion, which grows exactly.
#include <algorithm>
#include <cstring>
#include <cwctype>

#include "code_points.h"
#include "ucstring/user_text.h"
#include "units.h"

using ucstring_internal::CombineSurrogates;
using ucstring_internal::IsHighSurrogate;
using ucstring_internal::IsLowSurrogate;

int GUserText::InsertAt(int index, const GUserText& other) {
  if (index < 0 || index > length_) return 0;
  if (&other == this) {
    GUserText copy(other);
    return InsertAt(index, copy);
  }
  int count = other.length_;
  if (count > 0) {
    int64_t needed = int64_t{length_} + count;
    if (needed > INT32_MAX) throw GMemoryException();
    if (capacity_ < needed) ReallocateToNumChars(static_cast<int>(needed));
    std::memmove(text_ + index + count, text_ + index,
                 static_cast<size_t>(length_ - index + 1) * sizeof(WCHAR));
    std::memcpy(text_ + index, other.text_, static_cast<size_t>(count) * sizeof(WCHAR));
    length_ += count;
  }
  ClearTypeCastBuffer();
  return 1;
}

int GUserText::RemoveAt(int index, int count) {
  if (index < 0 || index >= length_) return 0;
  if (count < 0 || count >= length_ - index) {
    length_ = index;
  } else if (count > 0) {
    std::memmove(text_ + index, text_ + index + count,
                 static_cast<size_t>(length_ - index - count) * sizeof(WCHAR));
    length_ -= count;
  }
  text_[length_] = 0;
  ClearTypeCastBuffer();
  return 1;
}

GUserText GUserText::Left(int count) const {
  int n = count < 0 ? length_ : std::min(count, length_);
  return GUserText(GetUnicodeBuffer(), 0, n);
}

GUserText GUserText::Right(int count) const {
  int n = count < 0 ? 0 : std::min(count, length_);
  return GUserText(GetUnicodeBuffer() + (length_ - n), 0, n);
}

GUserText GUserText::Mid(int start, int count) const {
  if (start < 0 || start > length_) return GUserText();
  int available = length_ - start;
  int n = count < 0 ? available : std::min(count, available);
  return GUserText(GetUnicodeBuffer() + start, 0, n);
}

namespace {

bool IsWhiteSpace(WCHAR unit) { return std::iswspace(static_cast<wint_t>(unit)) != 0; }

}  // namespace

GUserText& GUserText::TrimLeadingWhiteSpace() {
  int count = 0;
  while (count < length_ && IsWhiteSpace(text_[count])) ++count;
  // The new array is built before the old one is freed, so the rest can be read in place.
  if (count > 0) BuildFromUnits(text_ + count, 0, length_ - count);
  return *this;
}

GUserText& GUserText::TrimTrailingWhiteSpace() {
  int end = length_;
  while (end > 0 && IsWhiteSpace(text_[end - 1])) --end;
  if (end < length_) {
    length_ = end;
    text_[end] = 0;
    ClearTypeCastBuffer();
  }
  return *this;
}

namespace {

using CaseMap = wint_t (*)(wint_t);

// Maps the character at `i` (a pair when one starts there) in place; returns the units it took.
// A mapping that would change the number of units is not made.
int MapCharacter(WCHAR* text, int length, int i, CaseMap map) {
  uint32_t unit = text[i];
  if (IsHighSurrogate(unit) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
    uint32_t mapped = map(static_cast<wint_t>(CombineSurrogates(unit, text[i + 1])));
    if (mapped > 0xFFFF && mapped <= 0x10FFFF) {
      mapped -= 0x10000;
      text[i] = static_cast<WCHAR>(0xD800 + (mapped >> 10));
      text[i + 1] = static_cast<WCHAR>(0xDC00 + (mapped & 0x3FF));
    }
    return 2;
  }
  uint32_t mapped = map(static_cast<wint_t>(unit));
  if (mapped != 0 && mapped <= 0xFFFF) text[i] = static_cast<WCHAR>(mapped);
  return 1;
}

}  // namespace

int GUserText::MapCase(int index, bool upper) {
  CaseMap map = upper ? CaseMap([](wint_t c) { return std::towupper(c); })
                      : CaseMap([](wint_t c) { return std::towlower(c); });
  if (index == -1) {
    for (int i = 0; i < length_;) i += MapCharacter(text_, length_, i, map);
  } else if (index >= 0 && index < length_) {
    // From the low half of a pair, map the pair.
    if (index > 0 && IsLowSurrogate(text_[index]) && IsHighSurrogate(text_[index - 1])) --index;
    MapCharacter(text_, length_, index, map);
  } else {
    return 0;
  }
  ClearTypeCastBuffer();
  return 1;
}

int GUserText::ToUpper(int index) { return MapCase(index, true); }

int GUserText::ToLower(int index) { return MapCase(index, false); }

int GUserText::GenericConversion(int index, void (*convert)(WCHAR*)) {
  if (!convert) return 0;
  if (index == -1) {
    for (int i = 0; i < length_; ++i) convert(text_ + i);
  } else if (index >= 0 && index < length_) {
    convert(text_ + index);
  } else {
    return 0;
  }
  // A unit rewritten to NUL ends the text there.
  if (length_ > 0) {
    length_ = ucstring_internal::UnitLength(text_, length_);
    text_[length_] = 0;
  }
  ClearTypeCastBuffer();
  return 1;
}
