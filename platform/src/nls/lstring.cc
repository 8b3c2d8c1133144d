// The 8-bit string helpers (lstr*) and the Win32 printf-style formatter wsprintfA: integers,
// characters and strings only, into at most 1024 bytes. %S and %ls strings are UTF-16 and are
// converted to the ANSI page.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/nls.h"

// Implements 8-bit string helpers that treat null pointers as a defined case, and a formatter that
// expands a printf-style format. wsprintfA packs its arguments into a va_list for wvsprintfA,
// which walks the format once and collects the output in a std::string. Characters, strings and
// pointers become a piece that Pad widens, while other integers are rebuilt into a conversion for
// snprintf. Only at the end is the text cut to the limit and copied out, so dest is not touched
// while arguments are still being read.
int lstrlenA(LPCSTR text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

int lstrlenW(LPCWSTR text) {
  if (!text) return 0;
  int length = 0;
  while (text[length]) ++length;
  return length;
}

// The caller must provide room for the source and its NUL, since no size is passed. A null on
// either side returns nullptr and leaves dest as it was. memmove lets the two ranges overlap.
LPSTR lstrcpyA(LPSTR dest, LPCSTR source) {
  if (!dest || !source) return nullptr;
  std::memmove(dest, source, std::strlen(source) + 1);
  return dest;
}

// max_chars counts the terminating NUL, so "abcdef" with 4 stores "abc" and a limit of 1 stores an
// empty string. Source is read only while there is room left, so at most max_chars - 1 of its
// bytes are examined.
LPSTR lstrcpynA(LPSTR dest, LPCSTR source, int max_chars) {
  if (!dest || !source || max_chars <= 0) return nullptr;
  size_t keep = 0;
  while (keep + 1 < static_cast<size_t>(max_chars) && source[keep]) ++keep;
  std::memmove(dest, source, keep);
  dest[keep] = '\0';
  return dest;
}

LPSTR lstrcatA(LPSTR dest, LPCSTR source) {
  if (!dest || !source) return nullptr;
  // Both lengths are measured before any byte moves, so appending a string to itself works: "ab"
  // becomes "abab".
  std::memmove(dest + std::strlen(dest), source, std::strlen(source) + 1);
  return dest;
}

namespace {

constexpr size_t kWsprintfLimit = 1024;  // bytes, with the NUL

// Converts in two passes, the first only asking for the byte count. Because count excludes a NUL,
// the result carries none either and can be appended directly.
std::string AnsiFromWide(const WCHAR* text, int count) {
  if (count <= 0) return "";
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "";
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, count, out.data(), bytes, nullptr, nullptr);
  return out;
}

// Width is a minimum, so a longer piece is never cut. Padding on the right is done with blanks
// whatever fill says, because trailing zeros would change a number.
void Pad(std::string& out, const std::string& piece, size_t width, bool left, char fill) {
  if (piece.size() >= width) {
    out += piece;
  } else if (left) {
    out += piece;
    out.append(width - piece.size(), ' ');
  } else {
    out.append(width - piece.size(), fill);
    out += piece;
  }
}

}  // namespace

int wvsprintfA(LPSTR dest, LPCSTR format, va_list arguments) {
  if (!dest || !format) return -1;
  std::string out;
  const char* p = format;
  // The size is tested only between items, so one long piece can overshoot the limit; the trim
  // after the loop handles that.
  while (*p && out.size() < kWsprintfLimit) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    bool left = false, alternate = false, zero = false;
    // Flags may come in any order and repeat. A zero counts as a flag only before the first other
    // digit: "%05d" sets zero and width 5, while "%10d" leaves the loop at the 1 and gets width
    // 10.
    for (;; ++p) {
      if (*p == '-')
        left = true;
      else if (*p == '#')
        alternate = true;
      else if (*p == '0')
        zero = true;
      else
        break;
    }
    size_t width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<size_t>(*p++ - '0');
    // Kept apart from the value because "%.s" means precision zero, which prints nothing, while no
    // dot means no limit.
    bool has_precision = false;
    size_t precision = 0;
    if (*p == '.') {
      has_precision = true;
      ++p;
      while (*p >= '0' && *p <= '9') precision = precision * 10 + static_cast<size_t>(*p++ - '0');
    }
    enum { kDefault, kShort, kLong, kWide64 } size = kDefault;
    if (*p == 'h') {
      size = kShort;
      ++p;
    } else if (*p == 'l') {
      size = kLong;  // Win32 long: 32 bits
      ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = kWide64;
      p += 3;
    }
    char type = *p;
    // A format that ends inside a specification stops here, keeping the text produced so far and
    // reading no argument.
    if (type == '\0') break;
    ++p;
    std::string piece;
    switch (type) {
      case 'c':
      case 'C': {
        int value = va_arg(arguments, int);
        // Lower-case c is narrow unless l precedes it, and upper-case C is wide unless h does; the
        // strings below follow the same rule.
        bool wide = (type == 'C' && size != kShort) || (type == 'c' && size == kLong);
        if (wide) {
          WCHAR unit = static_cast<WCHAR>(value);
          piece = AnsiFromWide(&unit, 1);
        } else {
          piece.assign(1, static_cast<char>(value));
        }
        Pad(out, piece, width, left, ' ');
        break;
      }
      case 's':
      case 'S': {
        bool wide = (type == 'S' && size != kShort) || (type == 's' && size == kLong);
        if (wide) {
          const WCHAR* text = va_arg(arguments, const WCHAR*);
          if (!text) {
            piece = "(null)";
          } else {
            int count = lstrlenW(text);
            // Precision limits UTF-16 units before conversion here, but bytes in the narrow
            // branch, so "%.3S" can yield more than three bytes on a multi-byte page.
            if (has_precision && static_cast<size_t>(count) > precision)
              count = static_cast<int>(precision);
            piece = AnsiFromWide(text, count);
          }
        } else {
          const char* text = va_arg(arguments, const char*);
          piece = text ? text : "(null)";
          if (has_precision && piece.size() > precision) piece.resize(precision);
        }
        Pad(out, piece, width, left, ' ');
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        std::string conversion = "%";
        if (left) conversion += '-';
        if (alternate && type != 'p') conversion += '#';
        if (zero && !left) conversion += '0';
        if (width) conversion += std::to_string(width);
        if (has_precision) conversion += "." + std::to_string(precision);
        char buffer[128];
        bool is_signed = type == 'd' || type == 'i';
        if (type == 'p') {
          // Pointers print as upper-case hexadecimal of the full pointer width.
          void* value = va_arg(arguments, void*);
          std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
          Pad(out, buffer, width, left, ' ');
          break;
        }
        conversion += "ll";
        conversion += type;
        if (size == kWide64) {
          long long value = va_arg(arguments, long long);
          std::snprintf(buffer, sizeof buffer, conversion.c_str(), value);
        } else {
          // A short is promoted to int when passed through an ellipsis, so 32 bits are read and
          // then masked. With 0x1FFFF, %hd keeps 0xFFFF and prints -1, while %hu prints 65535.
          unsigned int raw = va_arg(arguments, unsigned int);
          if (size == kShort) raw &= 0xFFFF;
          // Widening depends on signedness because snprintf gets a 64-bit value: an int of -1 must
          // stay -1 for %d but become 4294967295 for %u, not a 64-bit maximum.
          long long value = is_signed
                                ? (size == kShort ? static_cast<short>(raw)
                                                  : static_cast<long long>(static_cast<int>(raw)))
                                : static_cast<long long>(raw);
          std::snprintf(buffer, sizeof buffer, conversion.c_str(), value);
        }
        out += buffer;
        break;
      }
      default:
        // The Win32 formatter copies an unknown conversion character as it is.
        out.push_back(type);
        break;
    }
  }
  // Leaves one byte for the NUL, so the result is at most 1023 and dest needs room for the result
  // plus one.
  if (out.size() > kWsprintfLimit - 1) out.resize(kWsprintfLimit - 1);
  std::memcpy(dest, out.data(), out.size());
  dest[out.size()] = '\0';
  return static_cast<int>(out.size());
}

int wsprintfA(LPSTR dest, LPCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = wvsprintfA(dest, format, arguments);
  va_end(arguments);
  return result;
}
