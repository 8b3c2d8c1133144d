// GUserText's number, currency, date and time formats by the user's default locale. Each asks the
// system for the size first, then for the text, and assigns the 8-bit result (ANSI page).
#include <charconv>

#include "allocation.h"
#include "ucstring/user_text.h"

using ucstring_internal::AllocateChars;
using ucstring_internal::ScopedBlock;

namespace {

// `call(buffer, size)` is one locale formatting call; 1 when both calls succeed and the text is
// assigned, 0 (text unchanged) otherwise.
template <typename Call>
int AssignFromLocale(GUserText* text, Call call) {
  int needed = call(nullptr, 0);
  if (needed <= 0) return 0;
  ScopedBlock<char> buffer(AllocateChars(static_cast<size_t>(needed) + 1));
  if (call(buffer.get(), needed + 1) <= 0) return 0;
  *text = buffer.get();
  return 1;
}

// Decimal forms of the values for the locale calls, which read a dot as the decimal point. The
// double is written as "%.20f" would write it in the "C" locale; std::to_chars gives the same
// digits without switching the process's locale.
struct DecimalText {
  explicit DecimalText(int value) { *std::to_chars(text, text + sizeof text - 1, value).ptr = 0; }
  explicit DecimalText(double value) {
    auto result = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::fixed, 20);
    *(result.ec == std::errc() ? result.ptr : text) = 0;
  }
  char text[400];  // the widest double in fixed notation with 20 decimals takes 331 bytes
};

template <typename Value>
int FormatNumberText(GUserText* text, Value value, const NUMBERFMTA* format) {
  DecimalText decimal(value);
  return AssignFromLocale(text, [&](char* buffer, int size) {
    return GetNumberFormatA(LOCALE_USER_DEFAULT, 0, decimal.text, format, buffer, size);
  });
}

template <typename Value>
int FormatCurrencyText(GUserText* text, Value value, const CURRENCYFMTA* format) {
  DecimalText decimal(value);
  return AssignFromLocale(text, [&](char* buffer, int size) {
    return GetCurrencyFormatA(LOCALE_USER_DEFAULT, 0, decimal.text, format, buffer, size);
  });
}

}  // namespace

int GUserText::FormatNumber(int value, const NUMBERFMTA* format) {
  return FormatNumberText(this, value, format);
}

int GUserText::FormatNumber(double value, const NUMBERFMTA* format) {
  return FormatNumberText(this, value, format);
}

int GUserText::FormatCurrency(int value, const CURRENCYFMTA* format) {
  return FormatCurrencyText(this, value, format);
}

int GUserText::FormatCurrency(double value, const CURRENCYFMTA* format) {
  return FormatCurrencyText(this, value, format);
}

int GUserText::FormatDate(const SYSTEMTIME* date, const char* format, int flags) {
  DWORD used = format ? 0 : static_cast<DWORD>(flags);
  return AssignFromLocale(this, [&](char* buffer, int size) {
    return GetDateFormatA(LOCALE_USER_DEFAULT, used, date, format, buffer, size);
  });
}

int GUserText::FormatTime(const SYSTEMTIME* time, const char* format, int flags) {
  return AssignFromLocale(this, [&](char* buffer, int size) {
    return GetTimeFormatA(LOCALE_USER_DEFAULT, static_cast<DWORD>(flags), time, format, buffer,
                          size);
  });
}
