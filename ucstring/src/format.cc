// GUserText's insert formats: FormatInserts and the doubling output buffer of FormatText and
// FormatString.
//
// The C run time's formatter with an argument block cannot be used on this platform (variadic
// calls pass arguments in registers, and no va_list can be made from a block), so each
// conversion is formatted here on its own: FormatInserts parses the format conversion by
// conversion (literal text kept, each conversion's position, flags, width, precision, size and
// type recorded; the 21st conversion or the first that does not parse makes the format invalid),
// checks the positions, binds every conversion to its argument slot, and then writes the output:
// literal text as it is, numbers through the C library's swprintf on its 32-bit wide characters
// with the conversion's own flags, width and precision (so the digits, padding, signs, prefixes and
// the locale's decimal point are exactly those of printf), strings, characters and pointers by our
// own code on UTF-16 units.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "allocation.h"
#include "ucstring/user_text.h"
#include "units.h"

using ucstring_internal::ScratchArray;

namespace {

// Widths and precisions above this make a format invalid: a resource text must not be able to ask
// for gigabytes of padding.
constexpr int kMaxField = 65535;
constexpr int kFirstAttempt = 500;

struct Conversion {
  size_t literalStart;  // the literal text before the conversion: [literalStart, literalEnd)
  size_t literalEnd;
  bool percent;  // "%%"
  int position;  // 0: none
  bool minus, plus, space, hash, zero;
  int width;      // -1: none
  int precision;  // -1: none
  WCHAR size;     // 0, 'h', 'l' or 'L'
  WCHAR type;
  int argument;  // bound argument index
};

struct ParsedFormat {
  Conversion conversions[GUserText::kMaxConversions];
  int count;
  size_t tailStart;
};

bool IsDigit(WCHAR c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at p; false when there are none or the value passes kMaxField.
bool ReadNumber(const WCHAR*& p, int* value) {
  if (!IsDigit(*p)) return false;
  int n = 0;
  while (IsDigit(*p)) {
    n = n * 10 + (*p - '0');
    if (n > kMaxField) return false;
    ++p;
  }
  *value = n;
  return true;
}

bool ParseConversion(const WCHAR*& p, Conversion* c) {
  // p is past the percent sign.
  if (*p == '%') {
    c->percent = true;
    ++p;
    return true;
  }
  // A position: digits and a dollar sign, before any flag.
  const WCHAR* q = p;
  while (IsDigit(*q)) ++q;
  if (q != p && *q == '$') {
    if (!ReadNumber(p, &c->position) || c->position == 0) return false;
    ++p;  // the '$'
  }
  for (;; ++p) {
    bool* flag = nullptr;
    switch (*p) {
      case '-':
        flag = &c->minus;
        break;
      case '+':
        flag = &c->plus;
        break;
      case ' ':
        flag = &c->space;
        break;
      case '#':
        flag = &c->hash;
        break;
      case '0':
        flag = &c->zero;
        break;
    }
    if (!flag) break;
    if (*flag) return false;  // each flag at most once
    *flag = true;
  }
  if (*p == '*') return false;
  if (IsDigit(*p) && !ReadNumber(p, &c->width)) return false;
  if (*p == '.') {
    ++p;
    if (*p == '*') return false;
    c->precision = 0;
    if (IsDigit(*p) && !ReadNumber(p, &c->precision)) return false;
  }
  if (*p == 'h' || *p == 'l' || *p == 'L') c->size = *p++;
  switch (*p) {
    case 'C':
    case 'S':
    case 'X':
    case 'c':
    case 'd':
    case 'i':
    case 'o':
    case 'p':
    case 's':
    case 'u':
    case 'x':
    case 'E':
    case 'G':
    case 'e':
    case 'f':
    case 'g':
      c->type = *p++;
      return true;
    default:  // the end of the format, a scan set, %n or any other letter
      return false;
  }
}

bool Parse(const WCHAR* format, ParsedFormat* out) {
  out->count = 0;
  const WCHAR* p = format;
  const WCHAR* literal = format;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    if (out->count == GUserText::kMaxConversions) return false;
    Conversion& c = out->conversions[out->count++];
    c = Conversion{};
    c.literalStart = static_cast<size_t>(literal - format);
    c.literalEnd = static_cast<size_t>(p - format);
    c.width = -1;
    c.precision = -1;
    ++p;
    if (!ParseConversion(p, &c)) return false;
    literal = p;
  }
  out->tailStart = static_cast<size_t>(literal - format);
  return true;
}

bool Accepts(const Conversion& c, GInsertArgument::Kind kind) {
  switch (c.type) {
    case 'c':
    case 'C':
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return kind == GInsertArgument::kInteger;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      return kind == GInsertArgument::kFloat;
    case 's':
    case 'S':
      return kind == GInsertArgument::kNarrowString || kind == GInsertArgument::kWideString;
    case 'p':
      return kind != GInsertArgument::kFloat;
  }
  return false;
}

// The positions rule: one argument-taking conversion may go without a position (it takes the first
// argument); with two or more, the positions are 1..n, each once.
bool Bind(ParsedFormat* format, const GInsertArgument* arguments, int count) {
  int taking = 0;
  for (int i = 0; i < format->count; ++i) taking += format->conversions[i].percent ? 0 : 1;
  bool seen[GUserText::kMaxConversions + 1] = {};
  for (int i = 0; i < format->count; ++i) {
    Conversion& c = format->conversions[i];
    if (c.percent) continue;
    if (taking == 1 && c.position == 0) {
      c.argument = 0;
    } else {
      if (c.position < 1 || c.position > taking || seen[c.position]) return false;
      seen[c.position] = true;
      c.argument = c.position - 1;
    }
    if (c.argument >= count || !Accepts(c, arguments[c.argument].kind())) return false;
  }
  return true;
}

// The output: stores what fits before the NUL and counts everything.
class Sink {
 public:
  Sink(WCHAR* out, int outputChars)
      : out_(outputChars > 0 ? out : nullptr),
        room_(outputChars > 0 ? static_cast<size_t>(outputChars) - 1 : 0) {}

  void Put(const WCHAR* units, size_t n) {
    if (count_ < room_) std::memcpy(out_ + count_, units, std::min(n, room_ - count_) * 2);
    count_ += n;
  }
  void Fill(WCHAR unit, size_t n) {
    for (size_t i = count_; i < room_ && i < count_ + n; ++i) out_[i] = unit;
    count_ += n;
  }
  // Wide characters of the C library, as UTF-16.
  void PutWide(const wchar_t* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t point = static_cast<uint32_t>(text[i]);
      if (point > 0xFFFF) {
        point -= 0x10000;
        WCHAR pair[2] = {static_cast<WCHAR>(0xD800 + (point >> 10)),
                         static_cast<WCHAR>(0xDC00 + (point & 0x3FF))};
        Put(pair, 2);
      } else {
        WCHAR unit = static_cast<WCHAR>(point);
        Put(&unit, 1);
      }
    }
  }
  size_t count() const { return count_; }
  void Terminate() {
    if (out_) out_[std::min(count_, room_)] = 0;
  }

 private:
  WCHAR* out_;
  size_t room_;
  size_t count_ = 0;
};

// Writes `units` justified in the conversion's width with blanks.
void PutField(Sink* sink, const Conversion& c, const WCHAR* units, size_t n) {
  size_t width = c.width > 0 ? static_cast<size_t>(c.width) : 0;
  size_t pad = width > n ? width - n : 0;
  if (!c.minus) sink->Fill(' ', pad);
  sink->Put(units, n);
  if (c.minus) sink->Fill(' ', pad);
}

// The conversion as a printf format for swprintf: flags, width, precision and `type`.
void PrintfConversion(const Conversion& c, wchar_t type, wchar_t* conversion_text, size_t size) {
  wchar_t flags[6];
  int n = 0;
  if (c.minus) flags[n++] = L'-';
  if (c.plus) flags[n++] = L'+';
  if (c.space) flags[n++] = L' ';
  if (c.hash) flags[n++] = L'#';
  if (c.zero) flags[n++] = L'0';
  flags[n] = 0;
  wchar_t width[16] = L"";
  if (c.width >= 0) std::swprintf(width, 16, L"%d", c.width);
  wchar_t precision[16] = L"";
  if (c.precision >= 0) std::swprintf(precision, 16, L".%d", c.precision);
  std::swprintf(conversion_text, size, L"%%%ls%ls%ls%lc", flags, width, precision, type);
}

// A number through swprintf; false when the C library fails.
template <typename T>
bool PutNumber(Sink* sink, const Conversion& c, T value) {
  wchar_t conversion_text[64];
  PrintfConversion(c, static_cast<wchar_t>(c.type), conversion_text, 64);
  // Room for the widest double in %f (309 digits) with its sign, point and the precision.
  size_t room = static_cast<size_t>(std::max(c.width, 0)) +
                static_cast<size_t>(std::max(c.precision, 0)) + 352;
  ScratchArray<wchar_t, 512> buffer(room);
  int n = std::swprintf(buffer.data(), room, conversion_text, value);
  if (n < 0) return false;
  sink->PutWide(buffer.data(), static_cast<size_t>(n));
  return true;
}

bool PutString(Sink* sink, const Conversion& c, const GInsertArgument& argument) {
  static const WCHAR kNull[] = u"(null)";
  const void* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(argument.bits()));
  size_t limit = c.precision >= 0 ? static_cast<size_t>(c.precision) : SIZE_MAX;
  if (!pointer) {
    PutField(sink, c, kNull, std::min<size_t>(6, limit));
    return true;
  }
  if (argument.kind() == GInsertArgument::kWideString) {
    const WCHAR* text = static_cast<const WCHAR*>(pointer);
    size_t n = 0;
    while (n < limit && text[n]) ++n;
    PutField(sink, c, text, n);
    return true;
  }
  const char* text = static_cast<const char*>(pointer);
  UINT page = ucstring_internal::ResolvePage(CP_ACP);
  int needed = MultiByteToWideChar(page, MB_PRECOMPOSED, text, -1, nullptr, 0);
  if (needed <= 0) return false;
  ScratchArray<WCHAR, 256> units(static_cast<size_t>(needed));
  if (MultiByteToWideChar(page, MB_PRECOMPOSED, text, -1, units.data(), needed) <= 0) {
    return false;
  }
  PutField(sink, c, units.data(), std::min(static_cast<size_t>(needed - 1), limit));
  return true;
}

void PutCharacter(Sink* sink, const Conversion& c, uint64_t bits) {
  WCHAR unit;
  bool narrow = c.type == 'C' ? c.size != 'l' : c.size == 'h';
  if (narrow) {
    char byte = static_cast<char>(bits & 0xFF);
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, &byte, 1, &unit, 1) != 1) unit = 0xFFFD;
  } else {
    unit = static_cast<WCHAR>(bits & 0xFFFF);
  }
  PutField(sink, c, &unit, 1);
}

void PutPointer(Sink* sink, const Conversion& c, uint64_t bits) {
  static const char kHex[] = "0123456789ABCDEF";
  WCHAR digits[16];
  for (int i = 15; i >= 0; --i, bits >>= 4) digits[i] = static_cast<WCHAR>(kHex[bits & 0xF]);
  PutField(sink, c, digits, 16);
}

bool PutConversion(Sink* sink, const Conversion& c, const GInsertArgument& argument) {
  uint64_t bits = argument.bits();
  switch (c.type) {
    case 'd':
    case 'i': {
      int32_t value = static_cast<int32_t>(bits);
      if (c.size == 'h') value = static_cast<int16_t>(value);
      return PutNumber(sink, c, static_cast<int>(value));
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      uint32_t value = static_cast<uint32_t>(bits);
      if (c.size == 'h') value = static_cast<uint16_t>(value);
      return PutNumber(sink, c, static_cast<unsigned>(value));
    }
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      return PutNumber(sink, c, std::bit_cast<double>(bits));
    case 'c':
    case 'C':
      PutCharacter(sink, c, bits);
      return true;
    case 's':
    case 'S':
      return PutString(sink, c, argument);
    case 'p':
      PutPointer(sink, c, bits);
      return true;
  }
  return false;
}

}  // namespace

int GUserText::FormatInserts(WCHAR* output, int outputChars, const WCHAR* format,
                             const GInsertArgument* arguments, int count) {
  if (!format || (outputChars > 0 && !output) || count < 0) return kInsertsInvalid;
  ParsedFormat parsed;
  if (!Parse(format, &parsed) || !Bind(&parsed, arguments, count)) return kInsertsInvalid;

  Sink sink(output, outputChars);
  for (int i = 0; i < parsed.count; ++i) {
    const Conversion& c = parsed.conversions[i];
    sink.Put(format + c.literalStart, c.literalEnd - c.literalStart);
    if (c.percent) {
      WCHAR percent = '%';
      sink.Put(&percent, 1);
    } else if (!PutConversion(&sink, c, arguments[c.argument])) {
      return kInsertsInvalid;
    }
  }
  const WCHAR* tail = format + parsed.tailStart;
  sink.Put(tail, static_cast<size_t>(ucstring_internal::UnitLength(tail)));
  sink.Terminate();
  if (outputChars <= 0 || sink.count() >= static_cast<size_t>(outputChars)) return kInsertsTooSmall;
  return static_cast<int>(sink.count());
}

int GUserText::FormatTextArguments(const WCHAR* format, const GInsertArgument* arguments,
                                   int count) {
  for (size_t size = kFirstAttempt;; size *= 2) {
    if (size > INT32_MAX) throw GMemoryException();  // no text can be that long
    ScratchArray<WCHAR, kFirstAttempt> output(size);
    int written = FormatInserts(output.data(), static_cast<int>(size), format, arguments, count);
    if (written == kInsertsInvalid) return 0;
    if (written >= 0) {
      BuildFromUnits(output.data(), 0, written);
      return 1;
    }
  }
}
