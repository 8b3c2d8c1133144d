// Number, currency, date and time formats of a locale. The conventions come from the C library's
// locale data (nl_langinfo_l); every result is built in UTF-16 and then written in the ANSI page
// (A forms) or as it is (W forms), with the Win32 size-query protocol.
#include <langinfo.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "nls/user_locale.h"
#include "platform/error.h"
#include "platform/nls.h"
#include "platform/time.h"

namespace platform {
namespace {

using Text = std::u16string;

// Converts in two calls, first for the size and then for the text. The length of -1 makes both
// calls count and write the terminating NUL, which is popped at the end. Null, empty or
// unconvertible text all give an empty Text, so a caller that needs a value must supply its own
// fallback.
Text Widen(const char* text, UINT page) {
  if (!text || !*text) return Text();
  int units = MultiByteToWideChar(page, 0, text, -1, nullptr, 0);
  if (units <= 0) return Text();
  Text out(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(page, 0, text, -1, out.data(), units);
  out.pop_back();
  return out;
}

// This and FromWide are the two readers handed to FromFormat and FromCurrencyFormat, which lets
// one template serve both the A and W structures. A null pointer reads as empty text.
Text FromAnsi(LPCSTR text) { return Widen(text, CP_ACP); }
Text FromWide(LPCWSTR text) { return text ? Text(text) : Text(); }

// The bytes from nl_langinfo_l are in the charset of that locale, not in the ANSI page, so they
// are decoded with the code page of the locale itself.
Text LocaleString(locale_t locale, nl_item item) {
  return Widen(nl_langinfo_l(item, locale), CharsetCodePage(locale));
}

// A one-byte numeric item of LC_MONETARY; -1 for CHAR_MAX (not given by the locale).
int LocaleNumber(locale_t locale, nl_item item) {
  const char* value = nl_langinfo_l(item, locale);
  if (!value) return -1;
  // Reading through signed char keeps the "not given" test valid whether plain char is signed or
  // not: where CHAR_MAX is 255 the byte turns into -1 and is caught by the test for negative
  // values.
  int number = static_cast<signed char>(value[0]);
  return number == CHAR_MAX || number < 0 ? -1 : number;
}

// Writes `result` with its NUL into a UTF-16 buffer by the size-query protocol.
int DeliverWide(const Text& result, LPWSTR dest, int dest_size) {
  // The size counts the NUL, so "1.00" needs 5 units. Callers run CheckBuffer first, which is why
  // dest is not tested for null here.
  int needed = static_cast<int>(result.size()) + 1;
  if (dest_size == 0) return needed;
  if (needed > dest_size) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(dest, result.c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
  return needed;
}

// The size is counted in bytes of the ANSI page, not in UTF-16 units: a euro sign followed by "5"
// is two units, but takes five bytes with its NUL when the page is UTF-8. If the conversion fails,
// 0 is returned and the last error is the one the conversion set.
int DeliverAnsi(const Text& result, LPSTR dest, int dest_size) {
  int needed = WideCharToMultiByte(CP_ACP, 0, result.c_str(), static_cast<int>(result.size()) + 1,
                                   nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return 0;
  if (dest_size == 0) return needed;
  // The text is converted into a temporary string first, so dest is left untouched when it turns
  // out to be too small.
  std::string bytes(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, result.c_str(), static_cast<int>(result.size()) + 1, bytes.data(),
                      needed, nullptr, nullptr);
  if (needed > dest_size) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(dest, bytes.data(), bytes.size());
  return needed;
}

// A null dest is accepted only together with size 0, the size query. Negative sizes are refused,
// so the Deliver functions can cast and compare sizes without checking again.
bool CheckBuffer(const void* dest, int dest_size) {
  return dest_size == 0 || (dest_size > 0 && dest);
}

// ---- Numbers --------------------------------------------------------------------------------

struct Grouping {
  // Group sizes counted from the decimal point leftwards. Both parsers leave zeros out, and the
  // grouping loop of FormatMagnitude relies on that: a size of 0 would never use up any digits.
  std::vector<int> sizes;
  // Whether the last size goes on for the remaining digits. When false, everything left of the
  // listed groups stays in one piece. It has no effect while sizes is empty.
  bool repeat = true;
};

// The Win32 form: each decimal digit a group size from the right, the last repeating; a final 0
// stops the repetition (30 is one group of three), and 0 alone means no grouping.
Grouping GroupingFromWin32(UINT value) {
  Grouping grouping;
  std::string digits = std::to_string(value);
  // The length test keeps a lone "0" out of this branch; its digit is then skipped below, leaving
  // no sizes and so no grouping. For 30 the zero is removed and 1234567 prints as 1234,567, while
  // 3 gives 1,234,567.
  if (digits.size() > 1 && digits.back() == '0') {
    grouping.repeat = false;
    digits.pop_back();
  }
  // The leftmost decimal digit is the group next to the decimal point. 32 gives sizes 3 and 2 with
  // the 2 repeating, so 1234567 becomes 12,34,567.
  for (char digit : digits)
    if (digit != '0') grouping.sizes.push_back(digit - '0');
  return grouping;
}

// The C library's form: bytes of group sizes; 0 repeats the previous, CHAR_MAX stops.
Grouping GroupingFromLocale(const char* bytes) {
  Grouping grouping;
  for (const char* p = bytes ? bytes : ""; *p; ++p) {
    int size = static_cast<signed char>(*p);
    // The 0 byte is also the end of the string, so "repeat the previous size" needs no action:
    // repeat is already true by default.
    if (size == 0) break;
    // A negative value is treated like CHAR_MAX, which covers platforms where plain char is
    // unsigned and the stop byte reads as -1 here.
    if (size == CHAR_MAX || size < 0) {
      grouping.repeat = false;
      break;
    }
    grouping.sizes.push_back(size);
  }
  return grouping;
}

// Everything the formatters need to know about one layout. It is filled from the locale first and
// then, if the caller passed a format structure, overwritten from that. The formatters trust the
// values, so digits must stay within 0 to 9 and the orders within the ranges the From functions
// check.
struct Conventions {
  UINT digits = 2;
  bool leading_zero = true;
  Grouping grouping;
  Text decimal = u".";
  Text thousand = u",";
  UINT negative = 1;
  UINT positive = 0;  // currency only
  Text symbol;        // currency only
};

// Only the grouping and the two separators come from the locale; two decimals, a leading zero and
// negative order 1 ("-1.1") are the defaults of Conventions. An empty thousands separator is kept,
// which joins the groups with nothing between them, whereas an empty decimal point would merge
// integer and fraction and is replaced by ".".
Conventions NumberConventions(locale_t locale) {
  Conventions c;
  c.grouping = GroupingFromLocale(nl_langinfo_l(__GROUPING, locale));
  c.decimal = LocaleString(locale, __DECIMAL_POINT);
  if (c.decimal.empty()) c.decimal = u".";
  c.thousand = LocaleString(locale, __THOUSANDS_SEP);
  return c;
}

// Win32's currency orders from the C library's placement of symbol, sign and space.
UINT NegativeCurrencyOrder(int precedes, int separated, int sign_position) {
  // Items the locale does not give arrive as -1. An unknown placement therefore counts as symbol
  // first, and an unknown spacing as no space.
  bool p = precedes != 0, s = separated > 0;
  // The results are the case numbers of the negative switch in FormatCurrency, so the two must
  // change together. For example, symbol first, no space and sign position 1 give order 1,
  // "-$1.1"; symbol last with a space and the same sign position give order 8, "-1.1 $".
  switch (sign_position) {
    case 0:  // parentheses
      return p ? (s ? 14 : 0) : (s ? 15 : 4);
    case 2:  // sign after quantity and symbol
      return p ? (s ? 11 : 3) : (s ? 10 : 7);
    case 3:  // sign right before the symbol
      return p ? (s ? 9 : 1) : (s ? 13 : 6);
    case 4:  // sign right after the symbol
      return p ? (s ? 12 : 2) : (s ? 10 : 7);
    default:  // 1 and unknown: sign before quantity and symbol
      return p ? (s ? 9 : 1) : (s ? 8 : 5);
  }
}

// Builds the currency layout from the monetary items of the locale, with fallbacks where the
// locale leaves one out. The symbol may end up empty; the spaces that belong to the chosen order
// are still written.
Conventions CurrencyConventions(locale_t locale) {
  Conventions c;
  int frac = LocaleNumber(locale, __FRAC_DIGITS);
  // Both a missing count (-1) and one above 9 become 2, which keeps the locale path within the
  // same limit that FromCurrencyFormat imposes on callers.
  c.digits = frac < 0 || frac > 9 ? 2 : static_cast<UINT>(frac);
  c.grouping = GroupingFromLocale(nl_langinfo_l(__MON_GROUPING, locale));
  c.decimal = LocaleString(locale, __MON_DECIMAL_POINT);
  // The monetary decimal point falls back to the ordinary one of the locale and last to ".",
  // because a layout with decimals cannot do without a separator.
  if (c.decimal.empty()) c.decimal = LocaleString(locale, __DECIMAL_POINT);
  if (c.decimal.empty()) c.decimal = u".";
  c.thousand = LocaleString(locale, __MON_THOUSANDS_SEP);
  c.symbol = LocaleString(locale, __CURRENCY_SYMBOL);
  int p_precedes = LocaleNumber(locale, __P_CS_PRECEDES);
  int p_separated = LocaleNumber(locale, __P_SEP_BY_SPACE);
  int n_precedes = LocaleNumber(locale, __N_CS_PRECEDES);
  int n_separated = LocaleNumber(locale, __N_SEP_BY_SPACE);
  int n_position = LocaleNumber(locale, __N_SIGN_POSN);
  bool p = p_precedes != 0, s = p_separated > 0;
  // Maps placement to the positive orders used by FormatCurrency: 0 is "$1.1", 1 is "1.1$", 2 is
  // "$ 1.1" and 3 is "1.1 $".
  c.positive = p ? (s ? 2 : 0) : (s ? 3 : 1);
  // Placement and spacing for negative amounts are taken from the positive ones when the locale
  // does not give them. The sign position has no such substitute; -1 goes to the default branch of
  // NegativeCurrencyOrder.
  c.negative = NegativeCurrencyOrder(n_precedes < 0 ? p_precedes : n_precedes,
                                     n_separated < 0 ? p_separated : n_separated, n_position);
  return c;
}

// Validates and copies a caller's format; false with the last error set.
template <typename Format, typename Reader>
bool FromFormat(const Format& format, Reader read, Conventions* c) {
  // The pointers are checked here because the readers would silently turn null into an empty
  // separator. The limit of 4 on the order matches the cases FormatNumber knows.
  if (format.NumDigits > 9 || format.LeadingZero > 1 || format.NegativeOrder > 4 ||
      !format.lpDecimalSep || !format.lpThousandSep)
    return FailWith(ERROR_INVALID_PARAMETER, false);
  // Each field that FormatNumber uses is replaced, so nothing of the locale's conventions remains
  // once a caller's format is accepted.
  c->digits = format.NumDigits;
  c->leading_zero = format.LeadingZero != 0;
  c->grouping = GroupingFromWin32(format.Grouping);
  c->decimal = read(format.lpDecimalSep);
  c->thousand = read(format.lpThousandSep);
  c->negative = format.NegativeOrder;
  // The length is measured after the conversion, in UTF-16 units, so the limit of three is the
  // same for A and W callers. By now *c is already changed; a caller that gets false must not use
  // it.
  if (c->decimal.size() > 3 || c->thousand.size() > 3)
    return FailWith(ERROR_INVALID_PARAMETER, false);
  return true;
}

// The currency counterpart of FromFormat, with the same division of work: ranges and pointers
// first, converted separator lengths last. The order limits of 15 and 3 match the switches in
// FormatCurrency. The symbol has no length limit.
template <typename Format, typename Reader>
bool FromCurrencyFormat(const Format& format, Reader read, Conventions* c) {
  if (format.NumDigits > 9 || format.LeadingZero > 1 || format.NegativeOrder > 15 ||
      format.PositiveOrder > 3 || !format.lpDecimalSep || !format.lpThousandSep ||
      !format.lpCurrencySymbol)
    return FailWith(ERROR_INVALID_PARAMETER, false);
  c->digits = format.NumDigits;
  c->leading_zero = format.LeadingZero != 0;
  c->grouping = GroupingFromWin32(format.Grouping);
  c->decimal = read(format.lpDecimalSep);
  c->thousand = read(format.lpThousandSep);
  c->negative = format.NegativeOrder;
  c->positive = format.PositiveOrder;
  c->symbol = read(format.lpCurrencySymbol);
  if (c->decimal.size() > 3 || c->thousand.size() > 3)
    return FailWith(ERROR_INVALID_PARAMETER, false);
  return true;
}

// Parses, rounds and groups a number string; false with ERROR_INVALID_PARAMETER when it is not
// "[-]digits[.digits]". *negative is false for a value that rounds to zero.
bool FormatMagnitude(const Text& value, const Conventions& c, bool* negative, Text* out) {
  // The work is done on decimal strings rather than on a floating-point value, so input of any
  // length keeps all its digits and rounding is exact.
  size_t i = 0;
  *negative = !value.empty() && value[0] == u'-';
  if (*negative) ++i;
  std::string integer, fraction;
  bool point = false;
  for (; i < value.size(); ++i) {
    char16_t ch = value[i];
    // A second point fails this test and ends in the error branch, as do spaces, a plus sign and
    // separators. The point must be "." whatever the locale says, since c.decimal applies to the
    // output only.
    if (ch == u'.' && !point) {
      point = true;
    } else if (ch >= u'0' && ch <= u'9') {
      (point ? fraction : integer).push_back(static_cast<char>(ch));
    } else {
      return FailWith(ERROR_INVALID_PARAMETER, false);
    }
  }
  // One side may be missing: "5." and ".5" are accepted, while "", "-" and "." are not.
  if (integer.empty() && fraction.empty()) return FailWith(ERROR_INVALID_PARAMETER, false);
  // This has to look at the first dropped digit before the resize below cuts it off. Only that
  // digit decides, and the sign plays no part, so halves round away from zero. The resize also
  // pads: "1.5" with two decimals becomes "50".
  bool round_up = fraction.size() > c.digits && fraction[c.digits] >= '5';
  fraction.resize(c.digits, '0');
  std::string digits = integer + fraction;
  // Integer and fraction are joined so that a carry can cross the point. 1234.567 with two
  // decimals turns 123456 into 123457, that is 1234.57. For 999.995 all of 99999 becomes zeros, a
  // 1 is put in front, and the result is 1000.00.
  if (round_up) {
    size_t k = digits.size();
    while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
    if (k == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[k - 1];
  }
  // The split is counted from the right because the carry may have added a digit on the left. The
  // fraction was resized to exactly c.digits, so the joined string is never shorter than that.
  integer = digits.substr(0, digits.size() - c.digits);
  fraction = digits.substr(digits.size() - c.digits);
  size_t first = integer.find_first_not_of('0');
  integer = first == std::string::npos ? "" : integer.substr(first);
  // Tested after rounding, so "-0.001" with two decimals prints as 0.00 without a sign.
  if (integer.empty() && fraction.find_first_not_of('0') == std::string::npos) *negative = false;
  // Without a leading zero, 0.5 prints as ".50". When there are no decimals the zero is written
  // regardless, as the result would otherwise be empty.
  if (integer.empty() && (c.leading_zero || c.digits == 0)) integer.assign(1, '0');

  // Groups from the right.
  Text grouped;
  // Pieces are cut from the right, so pieces[0] holds the lowest digits. With sizes {3} repeating,
  // 1234567 yields "567", "234", "1". Once the listed sizes are used up and repeat is false, size
  // stays at left and the whole remainder becomes one piece.
  size_t left = integer.size(), group = 0;
  std::vector<Text> pieces;
  while (left > 0) {
    size_t size = left;
    if (!c.grouping.sizes.empty()) {
      if (group < c.grouping.sizes.size())
        size = static_cast<size_t>(c.grouping.sizes[group]);
      else if (c.grouping.repeat)
        size = static_cast<size_t>(c.grouping.sizes.back());
    }
    if (size > left) size = left;
    pieces.emplace_back(integer.begin() + static_cast<long>(left - size),
                        integer.begin() + static_cast<long>(left));
    left -= size;
    ++group;
  }
  // Walks the pieces backwards to restore reading order, adding a separator after each piece
  // except the rightmost.
  for (size_t k = pieces.size(); k-- > 0;) {
    grouped += pieces[k];
    if (k > 0) grouped += c.thousand;
  }
  if (c.digits > 0) grouped += c.decimal + Text(fraction.begin(), fraction.end());
  *out = grouped;
  return true;
}

// Lets FormatMagnitude produce the digits and then adds only the sign. The sign flag comes from
// there and not from the input text, because rounding can turn a negative value into zero.
bool FormatNumber(const Text& value, const Conventions& c, Text* out) {
  bool negative = false;
  Text body;
  if (!FormatMagnitude(value, c, &negative, &body)) return false;
  if (!negative) {
    *out = body;
    return true;
  }
  // For 1.1 the orders give 0 "(1.1)", 1 "-1.1", 2 "- 1.1", 3 "1.1-" and 4 "1.1 -". Order 1 is
  // served by the default branch.
  switch (c.negative) {
    case 0:
      *out = u"(" + body + u")";
      break;
    case 2:
      *out = u"- " + body;
      break;
    case 3:
      *out = body + u"-";
      break;
    case 4:
      *out = body + u" -";
      break;
    default:
      *out = u"-" + body;
      break;
  }
  return true;
}

// The same steps as FormatNumber, but a positive amount also needs a layout because the symbol has
// to be placed.
bool FormatCurrency(const Text& value, const Conventions& c, Text* out) {
  bool negative = false;
  Text n;
  if (!FormatMagnitude(value, c, &negative, &n)) return false;
  const Text& s = c.symbol;
  if (!negative) {
    switch (c.positive) {
      case 1:
        *out = n + s;
        break;
      case 2:
        *out = s + u" " + n;
        break;
      case 3:
        *out = n + u" " + s;
        break;
      default:
        *out = s + n;
        break;
    }
    return true;
  }
  // The numbering is the one NegativeCurrencyOrder produces and callers pass in NegativeOrder.
  // Both sources stay within 0 to 15, so the default branch stands for 15.
  switch (c.negative) {
    case 0:
      *out = u"(" + s + n + u")";
      break;
    case 1:
      *out = u"-" + s + n;
      break;
    case 2:
      *out = s + u"-" + n;
      break;
    case 3:
      *out = s + n + u"-";
      break;
    case 4:
      *out = u"(" + n + s + u")";
      break;
    case 5:
      *out = u"-" + n + s;
      break;
    case 6:
      *out = n + u"-" + s;
      break;
    case 7:
      *out = n + s + u"-";
      break;
    case 8:
      *out = u"-" + n + u" " + s;
      break;
    case 9:
      *out = u"-" + s + u" " + n;
      break;
    case 10:
      *out = n + u" " + s + u"-";
      break;
    case 11:
      *out = s + u" " + n + u"-";
      break;
    case 12:
      *out = s + u" -" + n;
      break;
    case 13:
      *out = n + u"- " + s;
      break;
    case 14:
      *out = u"(" + s + u" " + n + u")";
      break;
    default:
      *out = u"(" + n + u" " + s + u")";
      break;
  }
  return true;
}

// ---- Pictures -------------------------------------------------------------------------------

struct Token {
  // Holds the letter itself, so 'h' and 'H' stay distinct fields. The value also tells which of
  // the other two members is in use: count for a field, text for a literal.
  char16_t field = 0;  // 0 for literal text
  size_t count = 0;    // repetitions of the field letter
  Text text;           // literal text
};

// The letters depend on the kind of picture: 'M' is a month in a date but plain text in a time
// picture, and 'm' is a minute in a time but plain text in a date.
bool IsField(char16_t ch, bool time) {
  return time ? (ch == u'h' || ch == u'H' || ch == u'm' || ch == u's' || ch == u't')
              : (ch == u'd' || ch == u'M' || ch == u'y' || ch == u'g');
}

// Splits a picture into runs of one field letter and stretches of literal text. "dd.MM.yyyy" gives
// d×2, ".", M×2, ".", y×4. Unknown letters are literal text even without quotes.
std::vector<Token> Tokenize(const Text& picture, bool time) {
  std::vector<Token> tokens;
  auto literal = [&](char16_t ch) {
    // Neighbouring literal characters are collected in one token, whether quoted or not.
    // DropFields depends on this, since it removes a separator by erasing a single token.
    if (tokens.empty() || tokens.back().field != 0) tokens.push_back(Token());
    tokens.back().text.push_back(ch);
  };
  for (size_t i = 0; i < picture.size();) {
    char16_t ch = picture[i];
    if (ch == u'\'') {
      ++i;
      if (i < picture.size() && picture[i] == u'\'') {  // '' is one quote
        literal(u'\'');
        ++i;
        continue;
      }
      // Inside quotes, field letters lose their meaning and a doubled quote stands for one:
      // 'o''clock' yields o'clock. A section without a closing quote runs to the end of the
      // picture.
      while (i < picture.size()) {
        if (picture[i] == u'\'') {
          if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
            literal(u'\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        literal(picture[i++]);
      }
      continue;
    }
    if (IsField(ch, time)) {
      Token token;
      token.field = ch;
      while (i < picture.size() && picture[i] == ch) {
        ++token.count;
        ++i;
      }
      tokens.push_back(token);
      continue;
    }
    literal(ch);
    ++i;
  }
  return tokens;
}

// Removes the fields for which `drop` holds, each with the literal separator before it (or after
// it when it comes first).
template <typename Predicate>
void DropFields(std::vector<Token>& tokens, Predicate drop) {
  // After an erase the next token has moved into position i, so i advances only when a token is
  // kept. Dropping m and s from "HH:mm:ss" removes "mm" with the ":" before it, then "ss" with its
  // ":", and leaves "HH".
  for (size_t i = 0; i < tokens.size();) {
    if (tokens[i].field == 0 || !drop(tokens[i].field)) {
      ++i;
      continue;
    }
    tokens.erase(tokens.begin() + static_cast<long>(i));
    if (i > 0 && tokens[i - 1].field == 0) {
      tokens.erase(tokens.begin() + static_cast<long>(i - 1));
      --i;
    } else if (i < tokens.size() && tokens[i].field == 0) {
      tokens.erase(tokens.begin() + static_cast<long>(i));
    }
  }
}

// The width is a minimum: Number(7, 2) is "07" and Number(12, 1) stays "12".
Text Number(int value, size_t width) {
  std::string digits = std::to_string(value);
  while (digits.size() < width) digits.insert(digits.begin(), '0');
  return Text(digits.begin(), digits.end());
}

// Quotes literal text of a strftime format for a picture.
void AppendLiteral(Text& picture, const Text& text) {
  bool letters = false;
  // Only ASCII letters and the quote can mean something to Tokenize, so punctuation, spaces and
  // non-Latin characters go in bare. A literal such as " de " is written in quotes, otherwise its
  // d would be read as a day.
  for (char16_t ch : text)
    if ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || ch == u'\'') letters = true;
  if (!letters) {
    picture += text;
    return;
  }
  picture += u'\'';
  for (char16_t ch : text) {
    if (ch == u'\'')
      picture += u"''";
    else
      picture += ch;
  }
  picture += u'\'';
}

// A strftime format of the C library's locale as a Win32 picture.
Text PictureFromStrftime(const Text& format, locale_t locale) {
  // Literal text is gathered and written only when a field follows or the format ends, so that
  // each stretch is quoted as a whole. For example, "%d.%m.%Y" becomes "dd.MM.yyyy". An item
  // without a picture field does not flush, so the text on both sides of it runs together.
  Text picture, literal;
  auto flush = [&] {
    AppendLiteral(picture, literal);
    literal.clear();
  };
  for (size_t i = 0; i < format.size(); ++i) {
    // A "%" that is the last character has no item after it and is kept as text.
    if (format[i] != u'%' || i + 1 >= format.size()) {
      literal += format[i];
      continue;
    }
    ++i;
    bool no_pad = false;
    // Skips the padding flags and the E and O modifiers, so "%Ey" is handled like "%y". Only "-"
    // has an effect: "%-d" becomes "d" instead of "dd".
    while (i < format.size() && (format[i] == u'-' || format[i] == u'_' || format[i] == u'0' ||
                                 format[i] == u'E' || format[i] == u'O')) {
      if (format[i] == u'-') no_pad = true;
      ++i;
    }
    if (i >= format.size()) break;
    const char16_t* piece = nullptr;
    switch (format[i]) {
      case u'd':
        piece = no_pad ? u"d" : u"dd";
        break;
      case u'e':
        piece = u"d";
        break;
      case u'm':
        piece = no_pad ? u"M" : u"MM";
        break;
      case u'Y':
        piece = u"yyyy";
        break;
      case u'y':
        piece = u"yy";
        break;
      case u'b':
      case u'h':
        piece = u"MMM";
        break;
      case u'B':
        piece = u"MMMM";
        break;
      case u'a':
        piece = u"ddd";
        break;
      case u'A':
        piece = u"dddd";
        break;
      case u'D':
        piece = u"MM/dd/yy";
        break;
      case u'F':
        piece = u"yyyy-MM-dd";
        break;
      case u'H':
        piece = no_pad ? u"H" : u"HH";
        break;
      case u'k':
        piece = u"H";
        break;
      case u'I':
        piece = no_pad ? u"h" : u"hh";
        break;
      case u'l':
        piece = u"h";
        break;
      case u'M':
        piece = u"mm";
        break;
      case u'S':
        piece = u"ss";
        break;
      case u'p':
      case u'P':
        piece = u"tt";
        break;
      case u'R':
        piece = u"HH:mm";
        break;
      case u'T':
        piece = u"HH:mm:ss";
        break;
      case u'r': {
        // The pending text must be written before the nested picture is added, or it would end up
        // behind it.
        flush();
        picture += PictureFromStrftime(LocaleString(locale, T_FMT_AMPM), locale);
        continue;
      }
      case u'n':
        literal += u' ';
        continue;
      case u't':
        literal += u'\t';
        continue;
      case u'%':
        literal += u'%';
        continue;
      default:
        continue;  // time zone and other items have no picture field
    }
    flush();
    picture += piece;
  }
  flush();
  // Drop a separator left dangling by an item without a field (a time zone at the end).
  while (!picture.empty() && picture.back() == u' ') picture.pop_back();
  return picture;
}

// The order of day, month and year in the locale's short date ("DMY", "MDY", "YMD") and the
// literal text right after the day.
void ShortDateShape(const Text& picture, std::string* order, Text* after_day) {
  std::vector<Token> tokens = Tokenize(picture, false);
  for (size_t i = 0; i < tokens.size(); ++i) {
    char16_t f = tokens[i].field;
    // Three or four d's are a weekday name and say nothing about the order of the date, so they
    // are skipped.
    if (f == u'd' && tokens[i].count <= 2) {
      order->push_back('D');
      if (i + 1 < tokens.size() && tokens[i + 1].field == 0) *after_day = tokens[i + 1].text;
    } else if (f == u'M') {
      order->push_back('M');
    } else if (f == u'y') {
      order->push_back('Y');
    }
  }
}

// Only the short date is translated from the locale. The long and the year-month forms are fixed
// pictures, chosen by the order found in the short one: "dd.MM.yyyy" gives "DMY" with "." after
// the day, and so the long form "dddd, d. MMMM yyyy".
Text DatePicture(locale_t locale, DWORD flags) {
  Text short_picture = PictureFromStrftime(LocaleString(locale, D_FMT), locale);
  if (short_picture.empty()) short_picture = u"MM/dd/yyyy";
  if (!(flags & (DATE_LONGDATE | DATE_YEARMONTH))) return short_picture;
  std::string order;
  Text after_day;
  ShortDateShape(short_picture, &order, &after_day);
  if (flags & DATE_YEARMONTH) return order.rfind("Y", 0) == 0 ? u"yyyy MMMM" : u"MMMM yyyy";
  if (order.rfind("Y", 0) == 0) return u"dddd, yyyy MMMM d";
  if (order.rfind("M", 0) == 0) return u"dddd, MMMM d, yyyy";
  if (after_day == u".") return u"dddd, d. MMMM yyyy";
  return u"dddd d MMMM yyyy";
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  // Indexed by month - 1 with no check of its own; FormatDate tests the month before it calls
  // this.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// 0 = Sunday.
int DayOfWeek(int year, int month, int day) {
  static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as part of the previous year, so that a leap day affects only the
  // dates after it. For 1 March 2024 the sum is 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7
  // is 5, a Friday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

bool FormatDate(locale_t locale, DWORD flags, const SYSTEMTIME* date, const Text* picture,
                Text* out) {
  constexpr DWORD kKnown = LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | DATE_SHORTDATE |
                           DATE_LONGDATE | DATE_USE_ALT_CALENDAR | DATE_YEARMONTH |
                           DATE_LTRREADING | DATE_RTLREADING;
  constexpr DWORD kForms = DATE_SHORTDATE | DATE_LONGDATE | DATE_YEARMONTH;
  DWORD forms = flags & kForms;
  // The expression forms & (forms - 1) is nonzero when more than one of the three forms is set. A
  // caller's picture excludes all three, since they only choose among default pictures.
  if ((flags & ~kKnown) || (forms & (forms - 1)) || (picture && forms) ||
      ((flags & DATE_LTRREADING) && (flags & DATE_RTLREADING)))
    return FailWith(ERROR_INVALID_FLAGS, false);
  // Declared outside the branch because date points to it for the rest of the function.
  SYSTEMTIME now;
  if (!date) {
    GetLocalTime(&now);
    date = &now;
  }
  int year = date->wYear, month = date->wMonth, day = date->wDay;
  // The order of the tests matters: the month is known to be within 1 to 12 before DaysInMonth
  // uses it as an index.
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return FailWith(ERROR_INVALID_PARAMETER, false);
  // The weekday is computed from the date, so whatever the caller left in wDayOfWeek has no
  // influence.
  int weekday = DayOfWeek(year, month, day);
  Text chosen = picture ? *picture : DatePicture(locale, flags);
  out->clear();
  for (const Token& token : Tokenize(chosen, false)) {
    switch (token.field) {
      case 0:
        *out += token.text;
        break;
      case u'd':
        // One or two letters give the number, three the short name and more the full name. The
        // names are reached by adding to the first item, which works because the C library numbers
        // its day and month items consecutively, starting with Sunday and January.
        if (token.count <= 2)
          *out += Number(day, token.count);
        else
          *out += LocaleString(
              locale, static_cast<nl_item>((token.count == 3 ? ABDAY_1 : DAY_1) + weekday));
        break;
      case u'M':
        if (token.count <= 2)
          *out += Number(month, token.count);
        else
          *out += LocaleString(
              locale, static_cast<nl_item>((token.count == 3 ? ABMON_1 : MON_1) + month - 1));
        break;
      case u'y':
        // For 2005, "y" gives 5, "yy" gives 05, and three or more letters give 2005.
        if (token.count == 1)
          *out += Number(year % 100, 1);
        else if (token.count == 2)
          *out += Number(year % 100, 2);
        else
          *out += Number(year, 4);
        break;
      case u'g':
        *out += u"A.D.";
        break;
    }
  }
  return true;
}

bool FormatTime(locale_t locale, DWORD flags, const SYSTEMTIME* time, const Text* picture,
                Text* out) {
  constexpr DWORD kKnown = LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | TIME_NOMINUTESORSECONDS |
                           TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT;
  if (flags & ~kKnown) return FailWith(ERROR_INVALID_FLAGS, false);
  SYSTEMTIME now;
  if (!time) {
    GetLocalTime(&now);
    time = &now;
  }
  // The milliseconds are checked although no field prints them. A null time is replaced by the
  // local time beforehand and goes through the same test.
  if (time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59 || time->wMilliseconds > 999)
    return FailWith(ERROR_INVALID_PARAMETER, false);
  Text chosen;
  if (picture) {
    chosen = *picture;
  } else {
    chosen = PictureFromStrftime(LocaleString(locale, T_FMT), locale);
    if (chosen.empty()) chosen = u"HH:mm:ss";
  }
  std::vector<Token> tokens = Tokenize(chosen, true);
  // The flags act on the tokens, so they apply to a caller's picture as much as to the default
  // one. Dropping minutes and seconds already covers the seconds, hence the else.
  if (flags & TIME_NOMINUTESORSECONDS)
    DropFields(tokens, [](char16_t f) { return f == u'm' || f == u's'; });
  else if (flags & TIME_NOSECONDS)
    DropFields(tokens, [](char16_t f) { return f == u's'; });
  if (flags & TIME_NOTIMEMARKER) DropFields(tokens, [](char16_t f) { return f == u't'; });
  Text marker = LocaleString(locale, time->wHour < 12 ? AM_STR : PM_STR);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int hour12 = time->wHour % 12 == 0 ? 12 : time->wHour % 12;
  out->clear();
  for (const Token& token : tokens) {
    // Longer runs count as two letters, so "hhh" prints like "hh".
    size_t width = token.count >= 2 ? 2 : 1;
    switch (token.field) {
      case 0:
        *out += token.text;
        break;
      case u'h':
        *out +=
            (flags & TIME_FORCE24HOURFORMAT) ? Number(time->wHour, width) : Number(hour12, width);
        break;
      case u'H':
        *out += Number(time->wHour, width);
        break;
      case u'm':
        *out += Number(time->wMinute, width);
        break;
      case u's':
        *out += Number(time->wSecond, width);
        break;
      case u't':
        // A single t takes the first unit of the marker. A locale without markers gives an empty
        // string here, and both forms then add nothing.
        if (token.count == 1)
          *out += marker.substr(0, 1);
        else
          *out += marker;
        break;
    }
  }
  return true;
}

// Sets the last error itself, so the callers simply return 0 when they get a null locale.
locale_t ResolveLocale(LCID lcid) {
  locale_t locale = LocaleForLcid(lcid);
  if (locale == (locale_t)0) Fail(ERROR_INVALID_PARAMETER);
  return locale;
}

// LOCALE_NOUSEROVERRIDE is refused by the number and currency functions when a format structure is
// passed as well.
constexpr DWORD kNumberFlags = LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP;

}  // namespace
}  // namespace platform

using platform::FailWith;
using platform::Text;

// All A forms follow one path: check arguments, resolve the locale, widen the text from the ANSI
// page, format in UTF-16 and deliver in the ANSI page. The helpers set the last error when they
// reject something, so a plain return of 0 is enough after them.
int GetNumberFormatA(LCID lcid, DWORD flags, LPCSTR value, const NUMBERFMTA* format, LPSTR dest,
                     int dest_size) {
  if (!value || !platform::CheckBuffer(dest, dest_size))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~platform::kNumberFlags) || (format && (flags & LOCALE_NOUSEROVERRIDE)))
    return FailWith(ERROR_INVALID_FLAGS, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  platform::Conventions c = platform::NumberConventions(locale);
  // The locale's conventions are loaded even when a format is given, so an unknown lcid fails in
  // either case.
  if (format && !platform::FromFormat(*format, platform::FromAnsi, &c)) return 0;
  Text result;
  if (!platform::FormatNumber(platform::FromAnsi(value), c, &result)) return 0;
  return platform::DeliverAnsi(result, dest, dest_size);
}

// Differs from the A form in the reader passed to FromFormat and in the delivery, which counts
// UTF-16 units instead of bytes.
int GetNumberFormatW(LCID lcid, DWORD flags, LPCWSTR value, const NUMBERFMTW* format, LPWSTR dest,
                     int dest_size) {
  if (!value || !platform::CheckBuffer(dest, dest_size))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~platform::kNumberFlags) || (format && (flags & LOCALE_NOUSEROVERRIDE)))
    return FailWith(ERROR_INVALID_FLAGS, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  platform::Conventions c = platform::NumberConventions(locale);
  if (format && !platform::FromFormat(*format, platform::FromWide, &c)) return 0;
  Text result;
  if (!platform::FormatNumber(platform::FromWide(value), c, &result)) return 0;
  return platform::DeliverWide(result, dest, dest_size);
}

// The value is a plain number string without a symbol; anything but digits, one point and a
// leading minus is rejected by FormatMagnitude.
int GetCurrencyFormatA(LCID lcid, DWORD flags, LPCSTR value, const CURRENCYFMTA* format, LPSTR dest,
                       int dest_size) {
  if (!value || !platform::CheckBuffer(dest, dest_size))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~platform::kNumberFlags) || (format && (flags & LOCALE_NOUSEROVERRIDE)))
    return FailWith(ERROR_INVALID_FLAGS, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  platform::Conventions c = platform::CurrencyConventions(locale);
  if (format && !platform::FromCurrencyFormat(*format, platform::FromAnsi, &c)) return 0;
  Text result;
  if (!platform::FormatCurrency(platform::FromAnsi(value), c, &result)) return 0;
  return platform::DeliverAnsi(result, dest, dest_size);
}

int GetCurrencyFormatW(LCID lcid, DWORD flags, LPCWSTR value, const CURRENCYFMTW* format,
                       LPWSTR dest, int dest_size) {
  if (!value || !platform::CheckBuffer(dest, dest_size))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  if ((flags & ~platform::kNumberFlags) || (format && (flags & LOCALE_NOUSEROVERRIDE)))
    return FailWith(ERROR_INVALID_FLAGS, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  platform::Conventions c = platform::CurrencyConventions(locale);
  if (format && !platform::FromCurrencyFormat(*format, platform::FromWide, &c)) return 0;
  Text result;
  if (!platform::FormatCurrency(platform::FromWide(value), c, &result)) return 0;
  return platform::DeliverWide(result, dest, dest_size);
}

int GetDateFormatA(LCID lcid, DWORD flags, const SYSTEMTIME* date, LPCSTR picture, LPSTR dest,
                   int dest_size) {
  if (!platform::CheckBuffer(dest, dest_size)) return FailWith(ERROR_INVALID_PARAMETER, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  Text wide_picture = platform::FromAnsi(picture);
  Text result;
  // The raw pointer decides and not the widened text, because null and "" both widen to an empty
  // Text. Null asks for the locale's picture, while an empty picture yields an empty result of
  // size 1.
  if (!platform::FormatDate(locale, flags, date, picture ? &wide_picture : nullptr, &result))
    return 0;
  return platform::DeliverAnsi(result, dest, dest_size);
}

int GetDateFormatW(LCID lcid, DWORD flags, const SYSTEMTIME* date, LPCWSTR picture, LPWSTR dest,
                   int dest_size) {
  if (!platform::CheckBuffer(dest, dest_size)) return FailWith(ERROR_INVALID_PARAMETER, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  Text wide_picture = platform::FromWide(picture);
  Text result;
  if (!platform::FormatDate(locale, flags, date, picture ? &wide_picture : nullptr, &result))
    return 0;
  return platform::DeliverWide(result, dest, dest_size);
}

int GetTimeFormatA(LCID lcid, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR dest,
                   int dest_size) {
  if (!platform::CheckBuffer(dest, dest_size)) return FailWith(ERROR_INVALID_PARAMETER, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  Text wide_picture = platform::FromAnsi(picture);
  Text result;
  // Null and empty pictures are kept apart here in the same way as in the date functions.
  if (!platform::FormatTime(locale, flags, time, picture ? &wide_picture : nullptr, &result))
    return 0;
  return platform::DeliverAnsi(result, dest, dest_size);
}

int GetTimeFormatW(LCID lcid, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR dest,
                   int dest_size) {
  if (!platform::CheckBuffer(dest, dest_size)) return FailWith(ERROR_INVALID_PARAMETER, 0);
  locale_t locale = platform::ResolveLocale(lcid);
  if (locale == (locale_t)0) return 0;
  Text wide_picture = platform::FromWide(picture);
  Text result;
  if (!platform::FormatTime(locale, flags, time, picture ? &wide_picture : nullptr, &result))
    return 0;
  return platform::DeliverWide(result, dest, dest_size);
}
