// GUserText's string resources: loading a string-table entry of any length as 8-bit text, and
// FormatString, which formats such an entry with inserts.
#include "platform/resource.h"

#include <cstring>

#include "allocation.h"
#include "ucstring/user_text.h"
#include "units.h"

using ucstring_internal::AllocateChars;
using ucstring_internal::ScopedBlock;
using ucstring_internal::ScratchArray;

namespace {

constexpr int kFirstBuffer = 500;
// The longest character of an ANSI page (UTF-8): a load that ends closer than this to the end of
// its buffer may have been cut before a character that did not fit.
constexpr int kLongestCharacter = 4;

// String `id` of `module` in the ANSI page: into `small` when it fits there, else into a heap
// block kept in `large`. Null when the string does not exist or is empty.
const char* LoadResourceString(HMODULE module, UINT id, char (&small)[kFirstBuffer],
                               ScopedBlock<char>* large) {
  small[0] = 0;
  int loaded = LoadStringA(module, id, small, kFirstBuffer);
  if (loaded <= 0) return nullptr;
  if (loaded + kLongestCharacter < kFirstBuffer) return small;

  // A long string: its block's size bounds it (two bytes a unit; grown for the rare ANSI form
  // that is longer still).
  HRSRC block = FindResourceA(module, MAKEINTRESOURCEA(id / 16 + 1), RT_STRING);
  if (!block) return nullptr;
  size_t size = static_cast<size_t>(SizeofResource(module, block)) + 1;
  for (;;) {
    if (size > INT32_MAX) throw GMemoryException();
    large->reset(AllocateChars(size));
    loaded = LoadStringA(module, id, large->get(), static_cast<int>(size));
    if (loaded <= 0) return nullptr;
    if (static_cast<size_t>(loaded) + kLongestCharacter < size) return large->get();
    size *= 2;
  }
}

}  // namespace

int GUserText::LoadStringResource(HMODULE module, UINT id) {
  char small[kFirstBuffer];
  ScopedBlock<char> large;
  const char* text = LoadResourceString(module, id, small, &large);
  if (!text) return 0;
  BuildFromBytes(text, 0, CP_ACP);
  return 1;
}

int GUserText::FormatStringArguments(HMODULE module, UINT id, const GInsertArgument* arguments,
                                     int count) {
  char small[kFirstBuffer];
  ScopedBlock<char> large;
  const char* text = LoadResourceString(module, id, small, &large);
  if (!text) return 0;
  UINT page = ucstring_internal::ResolvePage(CP_ACP);
  int units = MultiByteToWideChar(page, MB_PRECOMPOSED, text, -1, nullptr, 0);
  if (units <= 0) return 0;
  ScratchArray<WCHAR, kFirstBuffer> format(static_cast<size_t>(units));
  if (MultiByteToWideChar(page, MB_PRECOMPOSED, text, -1, format.data(), units) <= 0) return 0;
  return FormatTextArguments(format.data(), arguments, count);
}
