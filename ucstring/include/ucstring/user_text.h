// GUserText: the growable Unicode text of the batch service. Characters are 16-bit UTF-16 units
// (WCHAR); every count and index below counts units, from 0. The text converts to and from the
// code pages on demand, loads and formats string resources, formats numbers, money, dates and
// times by the user's locale, classifies characters and has a stream form.
//
// Invariants: 0 <= length <= capacity; the array holds capacity + 1 units and a NUL at index
// length; no NUL occurs before length. Growth is exact: an operation that needs more room
// reallocates to exactly the length it needs. Every change of the characters drops the ANSI form
// that `operator const char*` keeps (the type-cast buffer), so a pointer it returned is valid only
// until the next change or the object's destruction.
//
// Every failed allocation throws GMemoryException; when a constructor, an assignment or
// ReallocateToNumChars fails that way, the object is left empty (length and capacity 0).
// Objects take no locks: one object, one thread at a time (the const operations included).
//
// Collation, case mapping, white space and classification follow the C library's locale, which the
// library sets from the user's environment when it is loaded (setlocale(LC_ALL, "")). The C
// library's wide characters are 32-bit code points, so texts are handed to it as code points: a
// well-formed surrogate pair is one character for collation, case mapping and the Is* tests.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "platform/nls.h"
#include "platform/stream.h"
#include "platform/types.h"

#define UCSTRING_API __attribute__((visibility("default")))

// Thrown by value on every failed allocation; carries nothing.
struct UCSTRING_API GMemoryException {};

class GUserText;

// One argument of an insert format (FormatString, FormatText, FormatInserts). The argument list of
// a call is packed into an argument block of 64-bit slots, one per argument in the order given,
// each slot tagged with what the caller passed:
//   integers, characters, bool, enums  -> integer (signed ones sign-extended); conversions
//                                         c C d i o u x X read its low 32 bits (h: low 16)
//   float, double                      -> floating point (e E f g G)
//   const char*                        -> 8-bit string in the ANSI page (s S)
//   const WCHAR*, const GUserText&     -> UTF-16 string (s S); a GUserText must outlive the call
//   other pointers, nullptr            -> pointer (p); a null string prints "(null)"
// A conversion whose type does not fit its argument's tag makes the format invalid, so a
// translated resource text can never make the formatter read an integer as an address.
class UCSTRING_API GInsertArgument {
 public:
  enum Kind : uint32_t { kInteger, kFloat, kNarrowString, kWideString, kPointer };

  template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>) GInsertArgument(T value) : kind_(kInteger) {
    if constexpr (std::is_enum_v<T>) {
      bits_ = FromInteger(static_cast<std::underlying_type_t<T>>(value));
    } else {
      bits_ = FromInteger(value);
    }
  }
  GInsertArgument(double value) : bits_(std::bit_cast<uint64_t>(value)), kind_(kFloat) {}
  GInsertArgument(const char* text) : bits_(FromPointer(text)), kind_(kNarrowString) {}
  GInsertArgument(const WCHAR* text) : bits_(FromPointer(text)), kind_(kWideString) {}
  GInsertArgument(const GUserText& text);
  GInsertArgument(const void* pointer) : bits_(FromPointer(pointer)), kind_(kPointer) {}
  GInsertArgument(std::nullptr_t) : bits_(0), kind_(kNarrowString) {}

  Kind kind() const { return kind_; }
  uint64_t bits() const { return bits_; }

 private:
  template <typename T>
  static uint64_t FromInteger(T value) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
      return static_cast<uint64_t>(value);
    }
  }
  static uint64_t FromPointer(const void* pointer) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
  }

  uint64_t bits_;
  Kind kind_;
};

class UCSTRING_API GUserText {
 public:
  // Results of FormatInserts other than a count.
  static constexpr int kInsertsTooSmall = -1;
  static constexpr int kInsertsInvalid = -2;
  // The most conversions ("%%" included) an insert format may hold.
  static constexpr int kMaxConversions = 20;

  // ---- Construction, assignment, capacity ---------------------------------------------------

  // Empty: length 0, capacity 0.
  GUserText();
  // `source` converted from `codePage` (MB_PRECOMPOSED); capacity max(minCapacity, length). A
  // source that does not convert (or null) gives an empty text.
  explicit GUserText(const char* source, int minCapacity = 0, UINT codePage = CP_ACP);
  // `count` -1 takes all of `source`, otherwise at most `count` units (fewer when it ends first);
  // capacity max(minCapacity, length). Null gives an empty text.
  explicit GUserText(const WCHAR* source, int minCapacity = 0, int count = -1);
  // Capacity equals other's length.
  GUserText(const GUserText& other);
  ~GUserText();

  // Free both arrays and build anew as the matching constructor (minCapacity 0, count -1, CP_ACP):
  // the capacity becomes the new length. A source inside this text is safe; self-assignment keeps
  // the text as it is.
  GUserText& operator=(const GUserText& other);
  GUserText& operator=(const WCHAR* source);
  GUserText& operator=(const char* source);

  // Always moves the characters into a new array of capacity max(count, length) (+1 for the NUL)
  // and returns that capacity; the type-cast buffer is kept.
  int ReallocateToNumChars(int count);

  int GetLength() const { return length_; }
  int GetCapacity() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  // The units with their NUL; valid until the next change.
  const WCHAR* GetUnicodeBuffer() const { return text_ ? text_ : kEmptyUnits; }

  // ---- Appending (each drops the type-cast buffer) ------------------------------------------

  // Grow to exactly length + the appended length when the capacity is smaller, then append.
  // Appending a text to itself doubles it.
  GUserText& operator+=(const GUserText& other);
  GUserText& operator+=(const WCHAR* source);
  // `source` in the ANSI page; its converted length is measured first and it is converted straight
  // behind the present characters.
  GUserText& operator+=(const char* source);

  // Append `count` items, `first` and the further arguments in order (a count of 1 or less appends
  // only `first`; a count larger than the items given appends all of them). The total length is
  // reserved once with ReallocateToNumChars (for 8-bit items their byte lengths are counted).
  template <typename... More>
  requires(std::convertible_to<More, const GUserText*>&&...) GUserText& MultiCat(
      int count, const GUserText* first, More... more) {
    const GUserText* items[] = {first, more...};
    return MultiCatTexts(count, items, 1 + static_cast<int>(sizeof...(More)));
  }
  template <typename... More>
  requires(std::convertible_to<More, const char*>&&...) GUserText& MultiCat(int count,
                                                                            const char* first,
                                                                            More... more) {
    const char* items[] = {first, more...};
    return MultiCatNarrow(count, items, 1 + static_cast<int>(sizeof...(More)));
  }
  template <typename... More>
  requires(std::convertible_to<More, const WCHAR*>&&...) GUserText& MultiCat(int count,
                                                                             const WCHAR* first,
                                                                             More... more) {
    const WCHAR* items[] = {first, more...};
    return MultiCatWide(count, items, 1 + static_cast<int>(sizeof...(More)));
  }
  // The array forms behind MultiCat: `items` holds `available` entries.
  GUserText& MultiCatTexts(int count, const GUserText* const* items, int available);
  GUserText& MultiCatNarrow(int count, const char* const* items, int available);
  GUserText& MultiCatWide(int count, const WCHAR* const* items, int available);

  // ---- Conversions out ----------------------------------------------------------------------

  // The text in the ANSI page with its NUL, made once and kept until the next change.
  operator const char*();
  // Bytes of the text's form in `codePage` with its NUL; 0 when it does not convert.
  int GetBytesNeededForCodePage(UINT codePage) const;
  // Uses the type-cast buffer when it exists, whatever `codePage` is: copied when its length is
  // below `bufferBytes` (1), otherwise buffer[0] = 0 and 0. Without one, converts the text with its
  // NUL into at most `bufferBytes` bytes: 1 on success, 0 when it fails (too small fails whole).
  int GetDataAsCodePage(char* buffer, UINT bufferBytes, UINT codePage) const;
  // `bufferBytes` is in bytes: below 2 * length + 2 sets buffer[0] = 0 (when there is room for it)
  // and returns 0; otherwise copies the units and the NUL and returns 1.
  int GetDataAsUnicode(WCHAR* buffer, UINT bufferBytes) const;
  // Shortens the text so that its form in `codePage`, with the NUL, fits in `maxBytes`, never
  // splitting a character of that page. The form is the type-cast buffer when there is one (read
  // and converted back in the ANSI page then), else a conversion to `codePage`; a text that fits is
  // left unchanged; maxBytes of 1 or less empties the text.
  GUserText& TruncateToCodePageSize(int maxBytes, UINT codePage);

  // ---- Character access (0 <= index < length, else 0 and nothing changes) --------------------

  int GetUnicodeCharAt(int index, WCHAR* out) const;
  // A NUL unit is refused (0): it would end the text inside it.
  int SetUnicodeCharAt(int index, WCHAR unit);
  // The character in `codePage` into out[0..1] (no NUL added); 0 when it gives nothing or more
  // than two bytes.
  int GetCodePageCharAt(int index, char* out, UINT codePage) const;
  // Converts exactly the byte in[0] from `codePage`; a lead byte (of a double-byte character) or
  // a NUL byte is refused (0).
  int SetCodePageCharAt(int index, const char* in, UINT codePage);

  // ---- Editing ------------------------------------------------------------------------------

  // 0 <= index <= length (length appends), else 0. Inserts other's characters at index; grows to
  // exactly length + other's length when needed. `other` may be this text.
  int InsertAt(int index, const GUserText& other);
  // 0 <= index < length, else 0. Removes `count` characters from index (all to the end when
  // index + count reaches it, or for a negative count); the capacity is kept.
  int RemoveAt(int index, int count);

  // ---- Sub-texts (new texts whose capacity is their length) ----------------------------------

  // The first min(count, length) characters; -1 (or any negative count) gives the whole text.
  GUserText Left(int count) const;
  // The last min(count, length) characters; a negative count gives an empty text.
  GUserText Right(int count) const;
  // min(length - start, count) characters from `start` (-1: to the end); a start outside
  // 0..length gives an empty text.
  GUserText Mid(int start, int count) const;

  // ---- Search (indexes from the start of the text; -1 not found) ------------------------------
  // A start below 0 counts as 0; a start beyond the length finds nothing.

  // An empty pattern is found at `start`.
  int Find(const GUserText& pattern, int start = 0) const;
  // Unit 0 finds the terminating NUL: the result is the length.
  int Find(WCHAR unit, int start = 0) const;
  // The byte character[0] converted from `codePage` as one unit (a lead byte does not convert:
  // -1), then as Find(unit, start).
  int Find(const char* character, int start = 0, UINT codePage = CP_ACP) const;
  int ReverseFind(WCHAR unit) const;
  int ReverseFind(const char* character, UINT codePage = CP_ACP) const;
  // Number of characters from `start` up to the first one in `set` (to the end when none is):
  // never -1.
  int FindFirstOf(const GUserText& set, int start = 0) const;
  // Length of the run from `start` of characters that all occur in `set`.
  int FindFirstNotOf(const GUserText& set, int start = 0) const;

  // ---- Trimming and case --------------------------------------------------------------------

  // Leading white space (iswspace) removed by reassignment: the capacity becomes the new length.
  // Nothing changes when there is none.
  GUserText& TrimLeadingWhiteSpace();
  // Trailing white space cut in place; the capacity is kept.
  GUserText& TrimTrailingWhiteSpace();
  // Index -1 maps every character, 0 <= index < length that one (a surrogate pair is mapped as one
  // character, from either half), with towupper / towlower of the C locale. 1, or 0 for any other
  // index (nothing changes then). Index -1 on an empty text is 1.
  int ToUpper(int index);
  int ToLower(int index);
  // The general form: `convert` is called with a pointer to each unit concerned (index -1: every
  // unit) and may rewrite it; a unit rewritten to NUL ends the text there. 1, or 0 for a bad index.
  int GenericConversion(int index, void (*convert)(WCHAR*));

  // ---- String resources and inserts -----------------------------------------------------------

  // String `id` of `module` as 8-bit text (any length) converted from the ANSI page; 0 and the text
  // unchanged when the string does not exist or is empty.
  int LoadStringResource(HMODULE module, UINT id);

  // Loads string `id` of `module`, formats it with the arguments by the insert rules (see
  // FormatInserts) and assigns the result: 1. A missing string or an invalid format: 0, and the
  // text is unchanged.
  template <typename... Args>
  int FormatString(HMODULE module, UINT id, const Args&... args) {
    const GInsertArgument block[] = {GInsertArgument(args)..., GInsertArgument(0)};
    return FormatStringArguments(module, id, block, static_cast<int>(sizeof...(Args)));
  }
  // FormatString on a format given directly instead of a resource.
  template <typename... Args>
  int FormatText(const WCHAR* format, const Args&... args) {
    const GInsertArgument block[] = {GInsertArgument(args)..., GInsertArgument(0)};
    return FormatTextArguments(format, block, static_cast<int>(sizeof...(Args)));
  }
  int FormatStringArguments(HMODULE module, UINT id, const GInsertArgument* arguments, int count);
  int FormatTextArguments(const WCHAR* format, const GInsertArgument* arguments, int count);

  // Formats `format` with `arguments` into `output` (at most `outputChars` units with the NUL).
  // Returns the number of units written before the NUL; kInsertsTooSmall when the output did not
  // fit (output then holds a NUL-ended prefix); kInsertsInvalid for an invalid format.
  //
  // The insert rules: a conversion is '%', an optional position "<digits>$" (1 = the first
  // argument), flags from "-+ #0" (each at most once), an optional width, an optional precision
  // (".digits"), at most one size letter of h, l, L, and a type letter: c C d i o u x X p s S (one
  // integer, pointer or string argument) or e E f g G (one floating-point argument). "%%" is a
  // percent sign and takes no argument. At most kMaxConversions conversions ("%%" counted). With
  // one argument-taking conversion the position may be left out; with two or more every one must
  // carry a position and the positions must be 1..n, each once. Invalid as well: another type
  // letter, a format that ends inside a conversion, a missing argument or one whose kind does not
  // fit its conversion, an asterisk width or precision (it would take an argument of its own), and
  // "%n" (writing through an argument is never allowed).
  //
  // The wide conventions of the Win32 C run time hold: long ('l') is 32 bits; "%c"/"%lc" is a
  // UTF-16 unit and "%C"/"%hc" a byte of the ANSI page; a string argument is read as what it is
  // (8-bit in the ANSI page or UTF-16), whichever of s, S, hs, ls names it; "%p" is 16 upper-case
  // hex digits.
  static int FormatInserts(WCHAR* output, int outputChars, const WCHAR* format,
                           const GInsertArgument* arguments, int count);

  // ---- Locale formats (the user's default locale; the text is assigned from the result) --------

  // The value in decimal, formatted by GetNumberFormatA with `format` (null: the locale's own
  // conventions). 0 and the text unchanged when the locale formatting fails.
  int FormatNumber(int value, const NUMBERFMTA* format);
  // The value written as "%.20f" with a dot as decimal point (independent of the C locale).
  int FormatNumber(double value, const NUMBERFMTA* format);
  int FormatCurrency(int value, const CURRENCYFMTA* format);
  int FormatCurrency(double value, const CURRENCYFMTA* format);
  // GetDateFormatA; with a picture `format` the flags are replaced by 0.
  int FormatDate(const SYSTEMTIME* date, const char* format, int flags);
  // GetTimeFormatA with the flags as given (also with a picture).
  int FormatTime(const SYSTEMTIME* time, const char* format, int flags);

  // ---- Classification -----------------------------------------------------------------------

  // 0 <= index < length: test(that unit). Index -1: test on each unit from the first while it
  // returns non-zero; the last value returned (0 for an empty text). Any other index: 0.
  int GenericInquiry(int index, int (*test)(WCHAR)) const;
  // The C library's iswalnum, ..., iswxdigit (IsASCII: below 0x80) as GenericInquiry does it,
  // except that a well-formed surrogate pair is tested as its one code point (from either half).
  int IsAlnum(int index) const;
  int IsASCII(int index) const;
  int IsAlpha(int index) const;
  int IsCntrl(int index) const;
  int IsDigit(int index) const;
  int IsGraph(int index) const;
  int IsLower(int index) const;
  int IsPrint(int index) const;
  int IsPunct(int index) const;
  int IsSpace(int index) const;
  int IsUpper(int index) const;
  int IsXDigit(int index) const;

  // ---- Stream form: a 32-bit little-endian unit count, then the units little-endian, no NUL ----

  // Empties the text and reads it from `stream`. A read that fails returns the stream's result; a
  // read that ends early with a success code returns S_FALSE; a count above 0x3FFFFFFF fails with
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA). In each of these cases the text stays empty. Units
  // after a NUL read from the stream are dropped. Returns the last read's result.
  HRESULT ReadFromStream(IStream* stream);
  // Writes the count, then (count > 0 and the first write succeeded) the units. Returns the last
  // write's result; a write that moves fewer bytes with a success code returns STG_E_MEDIUMFULL.
  HRESULT WriteToStream(IStream* stream) const;

 protected:
  // Frees the type-cast buffer.
  void ClearTypeCastBuffer();
  // Frees both arrays and sets both pointers to null (the text reads as empty afterwards only
  // once length and capacity are set to 0 as well).
  void FreeBuffers();

 private:
  static const WCHAR kEmptyUnits[1];

  void BuildFromUnits(const WCHAR* source, int minCapacity, int count);
  void BuildFromBytes(const char* source, int minCapacity, UINT codePage);
  void AppendUnits(const WCHAR* source, int count);
  void TakeArray(WCHAR* array, int length, int capacity);
  void BecomeEmpty();
  void AssignUnits(const WCHAR* source, int count);
  void AssignBytes(const char* source);
  int MapCase(int index, bool upper);
  int Inquire(int index, int (*test)(uint32_t)) const;
  int FindUnit(WCHAR unit, int start) const;

  WCHAR* text_;       // capacity_ + 1 units, or null after a failed allocation (reads as empty)
  char* castBuffer_;  // the ANSI form, or null
  int32_t length_;
  int32_t capacity_;
};

inline GInsertArgument::GInsertArgument(const GUserText& text)
    : bits_(FromPointer(text.GetUnicodeBuffer())), kind_(kWideString) {}

// Comparison by the C library's locale collation (wcscoll); the results are 1 or 0.
UCSTRING_API int operator==(const GUserText& left, const GUserText& right);
UCSTRING_API int operator!=(const GUserText& left, const GUserText& right);
UCSTRING_API int operator<(const GUserText& left, const GUserText& right);
UCSTRING_API int operator<=(const GUserText& left, const GUserText& right);
UCSTRING_API int operator>(const GUserText& left, const GUserText& right);
UCSTRING_API int operator>=(const GUserText& left, const GUserText& right);
// The wcscoll result: negative, 0 or positive.
UCSTRING_API int Collate(const GUserText& a, const GUserText& b);
// As Collate on the first `count` units of each (the whole text when shorter); a negative count
// compares nothing (0).
UCSTRING_API int Collate(const GUserText& a, const GUserText& b, int count);
// The same with both prefixes lower-cased (towlower) first: collation without regard to case.
UCSTRING_API int CollateNoCase(const GUserText& a, const GUserText& b, int count);
