// FormatMessageA: message texts from a catalog's message table, from the system's own texts or
// from the caller, with the insert and escape sequences of the Win32 message formatter. The text
// is formatted in UTF-16 and written in the ANSI page at the end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/memory.h"
#include "platform/nls.h"
#include "platform/resource.h"
#include "resource/catalog.h"
#include "resource/module_table.h"

namespace platform {
namespace {

using Text = std::u16string;

// Converts from the ANSI page. A negative count means the text ends at its NUL; null, empty and
// unconvertible texts all give an empty result.
Text Widen(const char* text, int count = -1) {
  if (!text) return Text();
  int length = count < 0 ? static_cast<int>(std::strlen(text)) : count;
  if (length == 0) return Text();
  int units = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (units <= 0) return Text();
  Text out(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text, length, out.data(), units);
  return out;
}

Text Ascii(const char* text) { return Text(text, text + std::strlen(text)); }

// One printf form of an insert ("s", "08lX", "-10ls", "I64u").
struct Form {
  // Kept as narrow characters because FormatArgument pastes them into a printf conversion.
  std::string flags;
  // -1 means not given, which differs from 0: a precision of 0 cuts a string to nothing, while -1
  // leaves it whole.
  int width = -1;
  int precision = -1;
  enum { kInt, kLong64, kShort } size = kInt;
  bool wide = false;  // for s and c: the argument is UTF-16
  char type = 's';
};

// The widest width or precision a form may give: a message is a line or a few, and a larger
// figure would only have the formatter fill memory with blanks.
constexpr int kMostFormWidth = 0xFFFF;

// Reads the digits at text[*i] into *value; false when the number passes kMostFormWidth.
bool ParseFormNumber(const Text& text, size_t* i, int* value) {
  *value = 0;
  // The limit is tested after each digit, so the value never passes 65535 * 10 + 9 before the
  // function gives up and the int cannot overflow.
  while (*i < text.size() && text[*i] >= u'0' && text[*i] <= u'9') {
    *value = *value * 10 + (text[(*i)++] - u'0');
    if (*value > kMostFormWidth) return false;
  }
  return true;
}

// Reads flags, width, precision, size and type in that order, and the text must end right after
// the type. "08lX" gives flag "0", width 8 and type X; its l sets `wide`, which is cleared again
// because X is a number.
bool ParseForm(const Text& text, Form* form) {
  size_t i = 0;
  // Returns NUL past the end, so the tests of two or three characters ahead need no length checks.
  auto at = [&](size_t k) -> char16_t { return k < text.size() ? text[k] : u'\0'; };
  while (at(i) == u'-' || at(i) == u'+' || at(i) == u' ' || at(i) == u'#' || at(i) == u'0')
    form->flags.push_back(static_cast<char>(text[i++]));
  // Leading zeros were already taken as flags, so a width starts at a digit from 1 to 9.
  if (at(i) >= u'0' && at(i) <= u'9' && !ParseFormNumber(text, &i, &form->width)) return false;
  if (at(i) == u'.') {
    ++i;
    // A '.' without digits gives a precision of 0, as in printf.
    if (!ParseFormNumber(text, &i, &form->precision)) return false;
  }
  bool narrow = false;
  if (at(i) == u'I' && at(i + 1) == u'6' && at(i + 2) == u'4') {
    form->size = Form::kLong64;
    i += 3;
  } else if (at(i) == u'I' && at(i + 1) == u'3' && at(i + 2) == u'2') {
    // I32 leaves the size at kInt, which is 32 bits already.
    i += 3;
  } else if (at(i) == u'l' && at(i + 1) == u'l') {
    form->size = Form::kLong64;
    i += 2;
  } else if (at(i) == u'l' || at(i) == u'w') {
    form->wide = true;  // l is 32 bits for numbers, as Win32's long
    ++i;
  } else if (at(i) == u'h') {
    form->size = Form::kShort;
    narrow = true;
    ++i;
  }
  char16_t type = at(i);
  static const char16_t kTypes[] = u"diuxXocCsSp";
  // The 11 is the number of letters in kTypes and must change with it. The last test refuses
  // anything left after the type.
  if (type == 0 || !std::char_traits<char16_t>::find(kTypes, 11, type) || i + 1 != text.size())
    return false;
  form->type = static_cast<char>(type);
  // Capital S and C mean UTF-16 in this ANSI function unless an h asks for narrow text, whereas s
  // and c are narrow unless l or w came first.
  if (type == u'S' || type == u'C') form->wide = !narrow;
  if (type != u's' && type != u'S' && type != u'c' && type != u'C') form->wide = false;
  return true;
}

// One argument as it was passed: a number or a pointer.
struct Argument {
  unsigned long long number = 0;
  const void* pointer = nullptr;
};

// Counts UTF-16 units and fills with blanks, on the right for the '-' flag and else on the left. A
// piece already as long as the width is never cut.
Text Pad(const Text& piece, const Form& form) {
  if (form.width < 0 || piece.size() >= static_cast<size_t>(form.width)) return piece;
  Text fill(static_cast<size_t>(form.width) - piece.size(), u' ');
  return form.flags.find('-') != std::string::npos ? piece + fill : fill + piece;
}

// Strings, characters and pointers are laid out here with Pad; integers are handed to snprintf,
// which applies flags, width and precision itself.
Text FormatArgument(const Form& form, const Argument& argument) {
  if (form.type == 's' || form.type == 'S') {
    Text text;
    if (!argument.pointer) {
      text = u"(null)";
    } else if (form.wide) {
      text = static_cast<const WCHAR*>(argument.pointer);
    } else {
      text = Widen(static_cast<const char*>(argument.pointer));
    }
    if (form.precision >= 0 && text.size() > static_cast<size_t>(form.precision))
      text.resize(static_cast<size_t>(form.precision));
    return Pad(text, form);
  }
  if (form.type == 'c' || form.type == 'C') {
    Text text;
    if (form.wide) {
      text.push_back(static_cast<char16_t>(argument.number & 0xFFFF));
    } else {
      char byte = static_cast<char>(argument.number & 0xFF);
      // The count of 1 is required, as this single byte has no NUL after it.
      text = Widen(&byte, 1);
    }
    return Pad(text, form);
  }
  std::string conversion = "%" + form.flags;
  if (form.width >= 0) conversion += std::to_string(form.width);
  if (form.precision >= 0) conversion += "." + std::to_string(form.precision);
  char buffer[160];
  if (form.type == 'p') {
    // Pointers print as upper-case hexadecimal with leading zeros, two digits per byte: 16 digits
    // where pointers have 8 bytes. The form's flags and width act only through Pad.
    std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(argument.pointer)));
    return Pad(Ascii(buffer), form);
  }
  // All integers are passed as long long, so one conversion serves all sizes: "08lX" becomes
  // "%08llX". The argument must therefore first be narrowed to its own size and extended again.
  conversion += "ll";
  conversion += form.type;
  unsigned long long raw = argument.number;
  long long value;
  bool is_signed = form.type == 'd' || form.type == 'i';
  if (form.size == Form::kLong64) {
    value = static_cast<long long>(raw);
  } else if (form.size == Form::kShort) {
    // The cast to short restores the sign: 0xFFFF prints as -1 with d and as 65535 with u.
    value = is_signed ? static_cast<short>(raw & 0xFFFF) : static_cast<long long>(raw & 0xFFFF);
  } else {
    // Drops the upper half, which an item of an argument array may carry: 0xFFFFFFFF prints as -1
    // with d and as 4294967295 with u.
    value =
        is_signed ? static_cast<int>(raw & 0xFFFFFFFFu) : static_cast<long long>(raw & 0xFFFFFFFFu);
  }
  std::snprintf(buffer, sizeof buffer, conversion.c_str(), value);
  return Ascii(buffer);
}

// An insert sequence at text[i] ('%' and a digit): its number, its form and its end.
bool ParseInsert(const Text& text, size_t i, int* number, Form* form, size_t* end, bool* valid) {
  size_t k = i + 1;
  *number = text[k++] - u'0';
  // At most two digits are read, so the number stays within 1 to 99, the range the caller's tables
  // hold; "%123" is insert 12 followed by a literal 3.
  if (k < text.size() && text[k] >= u'0' && text[k] <= u'9')
    *number = *number * 10 + (text[k++] - u'0');
  *valid = true;
  *form = Form();
  if (k < text.size() && text[k] == u'!') {
    // Without a closing '!' the sequence takes in the rest of the text and is marked invalid. The
    // result is still true; callers look at *valid.
    size_t close = text.find(u'!', k + 1);
    if (close == Text::npos) {
      *valid = false;
      *end = text.size();
      return true;
    }
    *valid = ParseForm(text.substr(k + 1, close - k - 1), form);
    k = close + 1;
  }
  *end = k;
  return true;
}

// Joins the text's own line breaks into blanks and wraps at `width` (1 to 254).
Text Reflow(const Text& text, DWORD width) {
  // The formatter has already turned the message's own line breaks into blanks, so a newline met
  // here comes from %n or from an inserted argument, and it starts a new line.
  Text out;
  size_t column = 0, last_blank = Text::npos;
  for (char16_t ch : text) {
    if (ch == u'\n') {
      out.push_back(u'\n');
      column = 0;
      last_blank = Text::npos;
      continue;
    }
    out.push_back(ch);
    ++column;
    // Noted before the width test, so that a blank which itself passes the width becomes the
    // break.
    if (ch == u' ') last_blank = out.size() - 1;
    if (width > 0 && width < FORMAT_MESSAGE_MAX_WIDTH_MASK && column > width) {
      // With width 5, "ab cde" passes the limit at e: the blank at index 2 becomes a newline and
      // the column is 6 - 2 - 1 = 3, the length of "cde".
      if (last_blank != Text::npos) {
        out[last_blank] = u'\n';
        column = out.size() - last_blank - 1;
      } else {
        // A word longer than the line is broken in front of the character that passed the width,
        // which is then alone on the new line.
        out.insert(out.end() - 1, u'\n');
        column = 1;
      }
      // Blanks up to here lie on a finished line; breaking at one again would spoil it.
      last_blank = Text::npos;
    }
  }
  return out;
}

// A language of 0 on either side matches. A wanted language with a neutral sublanguage matches by
// primary language, so 0x0009 accepts 0x0409, while 0x0809 does not.
bool LanguageMatches(DWORD wanted, LANGID have) {
  if (wanted == 0 || have == 0) return true;
  if (PRIMARYLANGID(wanted) == LANG_NEUTRAL) return true;
  if (wanted == have) return true;
  return SUBLANGID(wanted) == SUBLANG_NEUTRAL && PRIMARYLANGID(wanted) == PRIMARYLANGID(have);
}

}  // namespace
}  // namespace platform

using platform::FailWith;

// Finds the text, scans it for inserts, reads their arguments, writes the output in a second scan
// and converts it to the ANSI page. Returns the bytes written without the NUL, or 0 with an error.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPSTR buffer,
                     DWORD size, va_list* arguments) {
  using platform::Text;
  if (!buffer) return FailWith(ERROR_INVALID_PARAMETER, 0);
  bool from_string = flags & FORMAT_MESSAGE_FROM_STRING;
  bool from_module = flags & FORMAT_MESSAGE_FROM_HMODULE;
  bool from_system = flags & FORMAT_MESSAGE_FROM_SYSTEM;
  if (from_string && (from_module || from_system)) return FailWith(ERROR_INVALID_PARAMETER, 0);

  // The message text.
  Text message;
  bool found = false;
  DWORD error = ERROR_MR_MID_NOT_FOUND;
  if (from_string) {
    if (!source) return FailWith(ERROR_INVALID_PARAMETER, 0);
    message = platform::Widen(static_cast<const char*>(source));
    found = true;
  }
  // With both flags set, the module is tried first and the system texts are the fallback. A null
  // source skips the module lookup.
  if (!found && from_module && source) {
    DWORD lookup_error = 0;
    std::shared_ptr<platform::Catalog> catalog =
        platform::CatalogOf(static_cast<HMODULE>(const_cast<void*>(source)), &lookup_error);
    if (!catalog) {
      error = lookup_error == ERROR_INVALID_HANDLE ? ERROR_INVALID_HANDLE
                                                   : ERROR_RESOURCE_DATA_NOT_FOUND;
    } else if (catalog->messages.empty()) {
      error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    } else if (!platform::LanguageMatches(language, catalog->language)) {
      error = ERROR_RESOURCE_LANG_NOT_FOUND;
    } else {
      auto it = catalog->messages.find(id);
      if (it != catalog->messages.end()) {
        message = it->second;
        found = true;
      }
    }
  }
  if (!found && from_system) {
    // The system texts count as English, so a request for another language fails even when the
    // code has a text. This error replaces the one the module lookup left.
    if (!platform::LanguageMatches(language, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT))) {
      error = ERROR_RESOURCE_LANG_NOT_FOUND;
    } else if (const char* text = platform::SystemMessageText(id)) {
      message = Text(text, text + std::strlen(text));
      found = true;
    } else {
      error = ERROR_MR_MID_NOT_FOUND;
    }
  }
  if (!found) {
    // No source flag at all is a bad call, not a message that was not found.
    if (!from_string && !from_module && !from_system) error = ERROR_INVALID_PARAMETER;
    return FailWith(error, 0);
  }

  // 0 keeps the text's line breaks, 1 to 254 joins them and wraps at that width, and 255, the
  // whole mask, joins them without wrapping.
  DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  bool ignore_inserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
  bool array = flags & FORMAT_MESSAGE_ARGUMENT_ARRAY;

  // First pass: which inserts occur and with which forms, so that a va_list can be read in order.
  std::vector<platform::Form> forms(100);
  // Indexed by insert number, 1 to 99; entry 0 is unused.
  std::vector<bool> used(100, false);
  int highest = 0;
  for (size_t i = 0; i + 1 < message.size(); ++i) {
    if (message[i] != u'%') continue;
    char16_t next = message[i + 1];
    if (next >= u'1' && next <= u'9') {
      int number = 0;
      size_t end = 0;
      bool valid = true;
      platform::Form form;
      platform::ParseInsert(message, i, &number, &form, &end, &valid);
      // Invalid forms are refused here, before any argument is read, so the second pass need not
      // test for them. With inserts ignored they are copied as text and do no harm.
      if (!ignore_inserts && !valid) return FailWith(ERROR_INVALID_PARAMETER, 0);
      // When a number occurs several times, its first form decides how the argument is taken from
      // the va_list.
      if (!used[static_cast<size_t>(number)]) forms[static_cast<size_t>(number)] = form;
      used[static_cast<size_t>(number)] = true;
      if (number > highest) highest = number;
      // The loop's ++i then lands on the first character after the sequence.
      i = end - 1;
    } else {
      // Without this step "%%1" would be taken for a literal '%' and then insert 1.
      ++i;  // an escape: skip its second character
    }
  }
  std::vector<platform::Argument> values(static_cast<size_t>(highest) + 1);
  if (!ignore_inserts && highest > 0) {
    if (!arguments) return FailWith(ERROR_INVALID_PARAMETER, 0);
    if (array) {
      // Here `arguments` is really the address of an array of pointer-sized items, with insert %1
      // at index 0.
      const DWORD_PTR* items = reinterpret_cast<const DWORD_PTR*>(arguments);
      for (int k = 1; k <= highest; ++k) {
        values[static_cast<size_t>(k)].number = items[k - 1];
        values[static_cast<size_t>(k)].pointer = reinterpret_cast<const void*>(items[k - 1]);
      }
    } else {
      // A va_list can be read only front to back with the right type at each step, so numbers the
      // message leaves out must be read too. Their type is unknown, and they are taken as
      // pointers.
      for (int k = 1; k <= highest; ++k) {
        const platform::Form& form = forms[static_cast<size_t>(k)];
        platform::Argument& value = values[static_cast<size_t>(k)];
        if (!used[static_cast<size_t>(k)] || form.type == 's' || form.type == 'S' ||
            form.type == 'p') {
          value.pointer = va_arg(*arguments, const void*);
        } else if (form.size == platform::Form::kLong64) {
          value.number = va_arg(*arguments, unsigned long long);
        } else {
          // Characters and shorts also arrive here, since C passes them through variable arguments
          // as int.
          value.number = va_arg(*arguments, unsigned int);
        }
      }
    }
  }

  // Second pass: the output.
  Text out;
  for (size_t i = 0; i < message.size(); ++i) {
    char16_t ch = message[i];
    // Drops the '\r' of a CRLF pair; the '\n' that follows then gives one blank or one newline
    // instead of two.
    if (ch == u'\r' && i + 1 < message.size() && message[i + 1] == u'\n') continue;
    if (ch == u'\r' || ch == u'\n') {
      out.push_back(width ? u' ' : u'\n');
      continue;
    }
    if (ch != u'%' || i + 1 >= message.size()) {
      out.push_back(ch);
      continue;
    }
    char16_t next = message[i + 1];
    if (next >= u'1' && next <= u'9') {
      int number = 0;
      size_t end = 0;
      bool valid = true;
      platform::Form form;
      platform::ParseInsert(message, i, &number, &form, &end, &valid);
      if (ignore_inserts) {
        // Copies the sequence as written, with its form, for example "%1!08lX!". Other escapes
        // such as %n are still resolved when inserts are ignored.
        out.append(message, i, end - i);
      } else {
        // Goes straight to the output and is not scanned again, so a '%' inside an argument stays
        // a plain character.
        out += platform::FormatArgument(form, values[static_cast<size_t>(number)]);
      }
      i = end - 1;
      continue;
    }
    ++i;
    switch (next) {
      case u'0':
        // %0 ends the message: moving i to the end stops the loop, and nothing after the escape is
        // written.
        i = message.size();
        break;
      case u'n':
        out.push_back(u'\n');
        break;
      case u't':
        out.push_back(u'\t');
        break;
      case u'r':
        out.push_back(u'\r');
        break;
      case u'b':
        out.push_back(u' ');
        break;
      default:
        out.push_back(next);
        break;  // %% %. %! and "% "
    }
  }
  if (width > 0 && width < FORMAT_MESSAGE_MAX_WIDTH_MASK) out = platform::Reflow(out, width);

  // An empty text skips the conversion, since WideCharToMultiByte treats a length of 0 as an
  // error.
  int bytes = out.empty() ? 0
                          : WideCharToMultiByte(CP_ACP, 0, out.data(), static_cast<int>(out.size()),
                                                nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_ACP, 0, out.data(), static_cast<int>(out.size()), narrow.data(), bytes,
                        nullptr, nullptr);
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // With this flag `buffer` is the address of the caller's pointer and `size` the least number
    // of bytes to allocate. The block comes from LocalAlloc, and the caller has to free it with
    // LocalFree.
    size_t room = narrow.size() + 1 > size ? narrow.size() + 1 : size;
    char* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, room));
    if (!block) return FailWith(ERROR_NOT_ENOUGH_MEMORY, 0);
    std::memcpy(block, narrow.c_str(), narrow.size() + 1);
    *reinterpret_cast<LPSTR*>(buffer) = block;
    return static_cast<DWORD>(narrow.size());
  }
  // The size must also cover the NUL: a text of 10 bytes needs 11. On failure the buffer is left
  // untouched, with no shortened text in it.
  if (narrow.size() + 1 > size) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
  return static_cast<DWORD>(narrow.size());
}
