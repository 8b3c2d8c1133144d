// GUserText's conversions out to the code pages: the type-cast buffer, sizes, copies into callers'
// buffers, truncation to a code-page size, and character access by unit and by code page.
#include <cstring>

#include "allocation.h"
#include "ucstring/user_text.h"
#include "units.h"

using ucstring_internal::AllocateChars;
using ucstring_internal::ScopedBlock;

namespace {

using ucstring_internal::ResolvePage;

}  // namespace

// Converts on first use and caches the result in castBuffer_, so later casts return the same
// pointer until the cache is cleared. The methods that change the text clear it, so a caller must
// not keep the pointer across a change.
GUserText::operator const char*() {
  if (!castBuffer_) {
    const WCHAR* units = GetUnicodeBuffer();
    UINT page = ResolvePage(CP_ACP);
    // Passing length_ + 1 units converts the terminator too, so the size covers it and the result
    // ends in NUL.
    int needed = WideCharToMultiByte(page, 0, units, length_ + 1, nullptr, 0, nullptr, nullptr);
    char* buffer = AllocateChars(needed > 0 ? static_cast<size_t>(needed) : 1);
    if (needed <= 0 ||
        WideCharToMultiByte(page, 0, units, length_ + 1, buffer, needed, nullptr, nullptr) <= 0) {
      buffer[0] = 0;  // a page the system refuses: the text reads as empty in it
    }
    castBuffer_ = buffer;
  }
  return castBuffer_;
}

// The size includes the terminating NUL, so 0 can only mean that the conversion failed.
int GUserText::GetBytesNeededForCodePage(UINT codePage) const {
  int needed = WideCharToMultiByte(codePage, 0, GetUnicodeBuffer(), length_ + 1, nullptr, 0,
                                   nullptr, nullptr);
  return needed > 0 ? needed : 0;
}

int GUserText::GetDataAsCodePage(char* buffer, UINT bufferBytes, UINT codePage) const {
  if (!buffer) return 0;
  if (castBuffer_) {
    size_t bytes = std::strlen(castBuffer_);
    // Strictly less, to leave a byte for the NUL: 3 bytes of text need a bufferBytes of at least
    // 4.
    if (bytes < bufferBytes) {
      std::memcpy(buffer, castBuffer_, bytes + 1);
      return 1;
    }
    if (bufferBytes > 0) buffer[0] = 0;
    return 0;
  }
  if (bufferBytes == 0) return 0;  // a destination of 0 bytes would be a size query
  // The system call takes a signed size, and a larger value would turn negative in the cast.
  int room = bufferBytes > INT32_MAX ? INT32_MAX : static_cast<int>(bufferBytes);
  return WideCharToMultiByte(codePage, 0, GetUnicodeBuffer(), length_ + 1, buffer, room, nullptr,
                             nullptr) > 0
             ? 1
             : 0;
}

int GUserText::GetDataAsUnicode(WCHAR* buffer, UINT bufferBytes) const {
  if (!buffer) return 0;
  // bufferBytes counts bytes, not units: 3 units need 8 with the NUL. The 64-bit sum cannot
  // overflow for any length_.
  uint64_t needed = 2 * static_cast<uint64_t>(length_) + 2;
  if (bufferBytes < needed) {
    if (bufferBytes >= sizeof(WCHAR)) buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, GetUnicodeBuffer(), static_cast<size_t>(needed));
  return 1;
}

// A text that already fits stays untouched. Otherwise it is rebuilt from its narrow form, so
// characters the page cannot represent come back as their substitutes, even within the kept part.
GUserText& GUserText::TruncateToCodePageSize(int maxBytes, UINT codePage) {
  // The narrow form and the page it is written in.
  const char* narrow = castBuffer_;
  UINT page = ResolvePage(narrow ? CP_ACP : codePage);
  ScopedBlock<char> temporary;
  if (!narrow) {
    const WCHAR* units = GetUnicodeBuffer();
    int needed = WideCharToMultiByte(page, 0, units, length_ + 1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return *this;
    temporary.reset(AllocateChars(static_cast<size_t>(needed)));
    if (WideCharToMultiByte(page, 0, units, length_ + 1, temporary.get(), needed, nullptr,
                            nullptr) <= 0) {
      return *this;
    }
    narrow = temporary.get();
  }
  size_t bytes = std::strlen(narrow);
  // A maxBytes of 0 or less never fits and falls through with keep at 0, which empties the text.
  if (maxBytes > 0 && bytes + 1 <= static_cast<size_t>(maxBytes)) return *this;

  // The longest prefix of whole characters within maxBytes - 1 bytes.
  size_t keep = 0;
  if (maxBytes > 1) {
    size_t limit = static_cast<size_t>(maxBytes) - 1;
    const char* p = narrow;
    while (*p) {
      // Stepping by character keeps a double-byte character whole. With bytes 'a', lead, trail and
      // maxBytes 3, limit is 2: 'a' sets keep to 1, the next step would reach 3, and the text
      // becomes "a".
      const char* next = CharNextExA(static_cast<WORD>(page), p, 0);
      if (next == p || static_cast<size_t>(next - narrow) > limit) break;
      keep = static_cast<size_t>(next - narrow);
      p = next;
    }
  }
  int length = 0;
  if (keep > 0) {
    length =
        MultiByteToWideChar(page, MB_PRECOMPOSED, narrow, static_cast<int>(keep), text_, capacity_);
    if (length <= 0) return *this;  // the system refuses the way back: keep the text
  }
  length_ = length;
  if (text_) text_[length_] = 0;
  // Cleared only now because narrow may point into castBuffer_, which the conversion above still
  // reads.
  ClearTypeCastBuffer();
  return *this;
}

int GUserText::GetUnicodeCharAt(int index, WCHAR* out) const {
  if (index < 0 || index >= length_ || !out) return 0;
  *out = text_[index];
  return 1;
}

int GUserText::SetUnicodeCharAt(int index, WCHAR unit) {
  // A NUL is refused because it would end the text before length_.
  if (index < 0 || index >= length_ || unit == 0) return 0;
  text_[index] = unit;
  ClearTypeCastBuffer();
  return 1;
}

int GUserText::GetCodePageCharAt(int index, char* out, UINT codePage) const {
  if (index < 0 || index >= length_ || !out) return 0;
  // Up to 2 bytes are written with no NUL after them, so out needs room for both; a character that
  // takes more makes the call return 0.
  return WideCharToMultiByte(codePage, 0, text_ + index, 1, out, 2, nullptr, nullptr) > 0 ? 1 : 0;
}

int GUserText::SetCodePageCharAt(int index, const char* in, UINT codePage) {
  if (index < 0 || index >= length_ || !in || in[0] == 0) return 0;
  WCHAR unit = 0;
  if (!ucstring_internal::ConvertOneByte(codePage, in, &unit) || unit == 0) return 0;
  text_[index] = unit;
  ClearTypeCastBuffer();
  return 1;
}
