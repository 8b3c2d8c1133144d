// Fuzz target: GUserText's insert formats. The input is
//   argument kinds (1 byte each up to a 0xFF byte or the 8th, the low 3 bits choosing integer,
//   floating point, 8-bit string, UTF-16 string, pointer or null), then the format as UTF-16
//   units (2 bytes each, little-endian)
// and the format is run through FormatInserts into outputs of several sizes and through
// FormatText. The rules every result keeps: a count is the place of the output's terminating NUL
// (a %c of 0 writes a NUL of its own before it) and does not depend on the output's size as long
// as the text fits; one unit less gives kInsertsTooSmall with a NUL-ended prefix of the text; an
// invalid format is invalid whatever the output's size; FormatText succeeds exactly when
// FormatInserts gives a count, with that text up to its first NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "platform/types.h"
#include "ucstring/user_text.h"

namespace {

constexpr size_t kMaxArguments = 8;
constexpr size_t kMaxFormat = 512;  // units

using fuzz::Check;

size_t Length(const WCHAR* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n]) ++n;
  return n;
}

const char kNarrow[] = "narrow \xE9t\xE9";
const WCHAR kWide[] = {'w', 'i', 'd', 'e', ' ', 0x263A, 0xD83D, 0xDE00, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<GInsertArgument> arguments;
  size_t at = 0;
  while (at < size && data[at] != 0xFF && arguments.size() < kMaxArguments) {
    uint8_t kind = data[at++];
    int64_t value = static_cast<int8_t>(kind) * 0x01010101LL + static_cast<int64_t>(at) * 977;
    switch (kind & 7) {
      case 0:
      case 6:
        arguments.emplace_back(static_cast<int>(value));
        break;
      case 1:
        arguments.emplace_back(static_cast<double>(value) / 7.0);
        break;
      case 2:
        arguments.emplace_back(kNarrow);
        break;
      case 3:
        arguments.emplace_back(kWide);
        break;
      case 4:
        arguments.emplace_back(static_cast<const void*>(&arguments));
        break;
      case 5:
        arguments.emplace_back(nullptr);
        break;
      default:
        arguments.emplace_back(static_cast<unsigned long long>(value));
        break;
    }
  }
  if (at < size && data[at] == 0xFF) ++at;
  std::vector<WCHAR> format;
  for (; at + 1 < size && format.size() < kMaxFormat; at += 2)
    format.push_back(static_cast<WCHAR>(data[at] | (data[at + 1] << 8)));
  format.push_back(0);
  const int count = static_cast<int>(arguments.size());
  arguments.emplace_back(0);  // the block's end, as FormatString builds it

  // A large output first: the whole text, or invalid.
  constexpr int kLarge = 1 << 14;
  std::vector<WCHAR> large(kLarge, 0x7777);
  int n = GUserText::FormatInserts(large.data(), kLarge, format.data(), arguments.data(), count);
  Check(n >= 0 || n == GUserText::kInsertsInvalid || n == GUserText::kInsertsTooSmall);
  GUserText text;
  int formatted = text.FormatTextArguments(format.data(), arguments.data(), count);
  if (n == GUserText::kInsertsInvalid) {
    Check(formatted == 0);
    std::vector<WCHAR> small(8);
    Check(GUserText::FormatInserts(small.data(), 8, format.data(), arguments.data(), count) ==
          GUserText::kInsertsInvalid);
    return 0;
  }
  if (n == GUserText::kInsertsTooSmall) return 0;  // a text above 16 Ki units
  // The count is where the terminating NUL is (a %c of 0 may put another NUL before it).
  Check(n < kLarge && large[n] == 0 && Length(large.data(), kLarge) <= static_cast<size_t>(n));

  // FormatText gives the same text, however it sizes its buffer (a text ends at its first NUL).
  Check(formatted == 1);
  const size_t text_length = Length(large.data(), n);
  Check(static_cast<size_t>(text.GetLength()) == text_length);
  Check(std::memcmp(text.GetUnicodeBuffer(), large.data(), sizeof(WCHAR) * text_length) == 0);

  // Exactly the size needed: the same count and text; one unit less: too small, with a prefix.
  std::vector<WCHAR> exact(n + 1, 0x7777);
  Check(GUserText::FormatInserts(exact.data(), n + 1, format.data(), arguments.data(), count) == n);
  Check(std::memcmp(exact.data(), large.data(), sizeof(WCHAR) * (n + 1)) == 0);
  if (n > 0) {
    std::vector<WCHAR> short_output(n, 0x7777);
    Check(GUserText::FormatInserts(short_output.data(), n, format.data(), arguments.data(),
                                   count) == GUserText::kInsertsTooSmall);
    size_t prefix = Length(short_output.data(), n);
    Check(prefix < static_cast<size_t>(n));  // NUL-ended inside the output
    Check(std::memcmp(short_output.data(), large.data(), sizeof(WCHAR) * prefix) == 0);
  }
  return 0;
}
