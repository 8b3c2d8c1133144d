// GUserText's stream form: a 32-bit little-endian count of units, then the units little-endian,
// without a NUL.
#include <bit>
#include <cstring>

#include "platform/error.h"
#include "ucstring/user_text.h"
#include "units.h"

namespace {

// The most units a stream form may announce: 2 * count bytes must fit a 32-bit read.
constexpr uint32_t kMaxStreamUnits = 0x3FFFFFFF;

// A short read turns into S_FALSE, which SUCCEEDED still accepts, so callers must compare the
// result with S_OK.
HRESULT ReadExactly(IStream* stream, void* buffer, ULONG bytes) {
  ULONG got = 0;
  HRESULT result = stream->Read(buffer, bytes, &got);
  if (SUCCEEDED(result) && got != bytes) return S_FALSE;
  return result;
}

// A short write becomes a real failure code, so here a FAILED test is enough.
HRESULT WriteExactly(IStream* stream, const void* buffer, ULONG bytes) {
  ULONG put = 0;
  HRESULT result = stream->Write(buffer, bytes, &put);
  if (SUCCEEDED(result) && put != bytes) return STG_E_MEDIUMFULL;
  return result;
}

// Swapping twice restores the units, so one function serves both reading and writing.
void SwapUnitsIfBigEndian(WCHAR* units, size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count; ++i)
      units[i] = static_cast<WCHAR>((units[i] >> 8) | (units[i] << 8));
  }
}

}  // namespace

HRESULT GUserText::ReadFromStream(IStream* stream) {
  if (!stream) return E_POINTER;
  // The old text goes before anything is read, so each failure after this point leaves an empty
  // text.
  ClearTypeCastBuffer();
  length_ = 0;
  if (text_) text_[0] = 0;

  BYTE countBytes[4];
  HRESULT result = ReadExactly(stream, countBytes, sizeof countBytes);
  if (result != S_OK) return result;
  uint32_t count = uint32_t{countBytes[0]} | uint32_t{countBytes[1]} << 8 |
                   uint32_t{countBytes[2]} << 16 | uint32_t{countBytes[3]} << 24;
  // This must come before the casts to int, where a count above INT32_MAX would turn negative.
  if (count > kMaxStreamUnits) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // The null test matters for a count of 0, which the capacity test alone would let through
  // without an array to hold the NUL.
  if (capacity_ < static_cast<int>(count) || !text_) ReallocateToNumChars(static_cast<int>(count));
  if (count == 0) return result;

  result = ReadExactly(stream, text_, count * 2);
  if (result != S_OK) {
    // A failed read may have overwritten the first unit, while length_ is still 0.
    text_[0] = 0;
    return result;
  }
  SwapUnitsIfBigEndian(text_, count);
  text_[count] = 0;
  // A NUL read from the stream ends the text there.
  length_ = ucstring_internal::UnitLength(text_, static_cast<int>(count));
  return result;
}

HRESULT GUserText::WriteToStream(IStream* stream) const {
  if (!stream) return E_POINTER;
  uint32_t count = static_cast<uint32_t>(length_);
  // Shifts give the same bytes on either kind of machine: 258 is written as 2, 1, 0, 0.
  BYTE countBytes[4] = {static_cast<BYTE>(count), static_cast<BYTE>(count >> 8),
                        static_cast<BYTE>(count >> 16), static_cast<BYTE>(count >> 24)};
  HRESULT result = WriteExactly(stream, countBytes, sizeof countBytes);
  if (count == 0 || FAILED(result)) return result;
  if constexpr (std::endian::native == std::endian::little) {
    return WriteExactly(stream, GetUnicodeBuffer(), count * 2);
  } else {
    // The method is const, so the swap is done in a copy.
    GUserText swapped(*this);
    SwapUnitsIfBigEndian(swapped.text_, count);
    return WriteExactly(stream, swapped.GetUnicodeBuffer(), count * 2);
  }
}
