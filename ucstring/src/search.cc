// GUserText's searches: for a pattern, a unit or a one-byte code-page character, from the end,
// and the spans of characters in and not in a set.
#include <algorithm>

#include "ucstring/user_text.h"
#include "units.h"

namespace {

// A linear scan of the set, so an empty set holds nothing and gives false.
bool InSet(const WCHAR* set, int count, WCHAR unit) {
  return std::find(set, set + count, unit) != set + count;
}

}  // namespace

// The result is an index from the start of the text, wherever the search began. A negative start
// counts as 0, and a start past the end fails.
int GUserText::Find(const GUserText& pattern, int start) const {
  start = std::max(start, 0);
  if (start > length_) return -1;
  const WCHAR* text = GetUnicodeBuffer();
  const WCHAR* pat = pattern.GetUnicodeBuffer();
  const WCHAR* found = std::search(text + start, text + length_, pat, pat + pattern.length_);
  // An empty pattern matches where the search starts, even at the very end: in "abc" from 3 the
  // result is 3, so the end pointer alone does not mean failure.
  if (found == text + length_ && pattern.length_ > 0) return -1;
  return static_cast<int>(found - text);
}

int GUserText::FindUnit(WCHAR unit, int start) const {
  start = std::max(start, 0);
  if (start > length_) return -1;
  // The NUL lies outside the range searched below, so it is answered here with its own index.
  if (unit == 0) return length_;
  const WCHAR* text = GetUnicodeBuffer();
  const WCHAR* found = std::find(text + start, text + length_, unit);
  return found == text + length_ ? -1 : static_cast<int>(found - text);
}

int GUserText::Find(WCHAR unit, int start) const { return FindUnit(unit, start); }

int GUserText::Find(const char* character, int start, UINT codePage) const {
  WCHAR unit = 0;
  // A character that cannot be converted gives the same -1 as one that is absent.
  if (!ucstring_internal::ConvertOneByte(codePage, character, &unit)) return -1;
  return FindUnit(unit, start);
}

int GUserText::ReverseFind(WCHAR unit) const {
  if (unit == 0) return length_;
  const WCHAR* text = GetUnicodeBuffer();
  for (int i = length_ - 1; i >= 0; --i) {
    if (text[i] == unit) return i;
  }
  return -1;
}

int GUserText::ReverseFind(const char* character, UINT codePage) const {
  WCHAR unit = 0;
  if (!ucstring_internal::ConvertOneByte(codePage, character, &unit)) return -1;
  return ReverseFind(unit);
}

// The result is a distance from start, not an index: in "ab,c" with the set "," it is 2 from 0 and
// 1 from 1. Without a match it is the whole rest of the text.
int GUserText::FindFirstOf(const GUserText& set, int start) const {
  start = std::max(start, 0);
  if (start >= length_) return 0;
  const WCHAR* text = GetUnicodeBuffer();
  int i = start;
  while (i < length_ && !InSet(set.GetUnicodeBuffer(), set.length_, text[i])) ++i;
  return i - start;
}

int GUserText::FindFirstNotOf(const GUserText& set, int start) const {
  start = std::max(start, 0);
  if (start >= length_) return 0;
  const WCHAR* text = GetUnicodeBuffer();
  int i = start;
  while (i < length_ && InSet(set.GetUnicodeBuffer(), set.length_, text[i])) ++i;
  return i - start;
}
