// GUserText's character classification: GenericInquiry with a caller's test on units, and the Is*
// tests of the C library's locale on code points (a surrogate pair is one character).
#include <cwctype>

#include "code_points.h"
#include "ucstring/user_text.h"

using ucstring_internal::CombineSurrogates;
using ucstring_internal::IsHighSurrogate;
using ucstring_internal::IsLowSurrogate;

// Answers whether one character, or with index -1 the whole text, passes a test. This form hands
// the caller's test single units, so the halves of a surrogate pair arrive separately; the Is*
// methods go through Inquire, which joins a pair into one code point first. Both walks stop at the
// first 0, so a non-zero result means that every character passed, and an empty text gives 0
// without its array being read.
int GUserText::GenericInquiry(int index, int (*test)(WCHAR)) const {
  if (!test) return 0;
  if (index >= 0 && index < length_) return test(text_[index]);
  if (index != -1) return 0;
  int result = 0;
  for (int i = 0; i < length_; ++i) {
    result = test(text_[i]);
    if (result == 0) break;
  }
  return result;
}

// The code point of the character at `i` and the units it spans from `first`.
namespace {

struct Character {
  uint32_t point;
  int first;
  int units;
};

// Requires 0 <= i < length. From a low half it first steps back to the high half, so either index
// of the pair D83D DE00 gives point 0x1F600, first 0, units 2. An unpaired surrogate comes back as
// its own value with units 1.
Character CharacterAt(const WCHAR* text, int length, int i) {
  if (IsLowSurrogate(text[i]) && i > 0 && IsHighSurrogate(text[i - 1])) --i;
  if (IsHighSurrogate(text[i]) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
    return {CombineSurrogates(text[i], text[i + 1]), i, 2};
  }
  return {text[i], i, 1};
}

}  // namespace

// Unlike GenericInquiry it does not check `test` for null.
int GUserText::Inquire(int index, int (*test)(uint32_t)) const {
  if (index >= 0 && index < length_) return test(CharacterAt(text_, length_, index).point);
  if (index != -1) return 0;
  int result = 0;
  for (int i = 0; i < length_;) {
    Character c = CharacterAt(text_, length_, i);
    result = test(c.point);
    if (result == 0) break;
    // Skips the whole pair, so its low half is not tested again; units is at least 1, so the loop
    // always advances.
    i = c.first + c.units;
  }
  return result;
}

namespace {

wint_t Wide(uint32_t point) { return static_cast<wint_t>(point); }

}  // namespace

int GUserText::IsAlnum(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswalnum(Wide(c)); });
}
// Yields exactly 1 or 0, while the C library's tests promise only non-zero for a match.
int GUserText::IsASCII(int index) const {
  return Inquire(index, [](uint32_t c) { return c < 0x80 ? 1 : 0; });
}
int GUserText::IsAlpha(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswalpha(Wide(c)); });
}
int GUserText::IsCntrl(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswcntrl(Wide(c)); });
}
int GUserText::IsDigit(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswdigit(Wide(c)); });
}
int GUserText::IsGraph(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswgraph(Wide(c)); });
}
int GUserText::IsLower(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswlower(Wide(c)); });
}
int GUserText::IsPrint(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswprint(Wide(c)); });
}
int GUserText::IsPunct(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswpunct(Wide(c)); });
}
int GUserText::IsSpace(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswspace(Wide(c)); });
}
int GUserText::IsUpper(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswupper(Wide(c)); });
}
int GUserText::IsXDigit(int index) const {
  return Inquire(index, [](uint32_t c) { return std::iswxdigit(Wide(c)); });
}
