// Insert formats of GUserText: FormatInserts' rules (positions, flags, width, precision, sizes,
// argument kinds, "%%", the conversion limit) and FormatText's doubling output buffer.
#include <cstdint>
#include <string>

#include "test_support.h"

namespace {

// Runs insert formats through GUserText and compares the resulting UTF-16 units with fixed
// expectations. Most tests go through Format, which builds a text and calls FormatText on it. The
// table tests and the buffer tests call the static FormatInserts with their own buffer and
// argument array, so that the returned unit count, kInsertsInvalid and kInsertsTooSmall can be
// told apart. Narrow inserts are read in the ANSI page that the base fixture sets to 1252, so a
// test that needs another page sets it before it formats.
class FormatTest : public TextTest {
 protected:
  // Folds the return value and the text into one string, so a refusal can be compared like an
  // output. The text starts as "unchanged": a call that reported success without assigning a
  // result would show up as that word.
  template <typename... Args>
  static std::u16string Format(const char16_t* format, const Args&... args) {
    GUserText text(u"unchanged");
    if (!text.FormatText(format, args...)) return u"<invalid>";
    return Units(text);
  }
};

TEST_F(FormatTest, PositionsChooseTheArguments) {
  // Positions count the arguments from 1, so %2$s takes the text and %1$lu takes the 7, in
  // whatever order the format names them.
  EXPECT_EQ(u"queue text then 7", Format(u"%2$s then %1$lu", 7, u"queue text"));
  EXPECT_EQ(u"7 then queue text", Format(u"%1$lu then %2$s", 7, u"queue text"));
  // A lone conversion may leave out its position, and the surplus argument 6 is ignored.
  EXPECT_EQ(u"one conversion: 5", Format(u"one conversion: %d", 5, 6));
  EXPECT_EQ(u"with its position: 5", Format(u"with its position: %1$d", 5));
  EXPECT_EQ(u"c b a", Format(u"%3$s %2$s %1$s", "a", "b", "c"));
  EXPECT_EQ(u"100% of 3", Format(u"100%% of %1$d", 3));
  EXPECT_EQ(u"%", Format(u"%%"));
  EXPECT_EQ(u"no conversions", Format(u"no conversions", 1, 2));
}

TEST_F(FormatTest, IntegerConversions) {
  struct Case {
    const char16_t* format;
    // The arguments differ in type from row to row, so each is stored as a ready GInsertArgument
    // and passed to FormatInserts directly.
    GInsertArgument argument;
    std::u16string expected;
  };
  // Values are cut to the size the conversion reads: 70000 as %hd is 70000 - 65536 = 4464, and -1
  // as %hu is 65535. Precision sets the least number of digits and width pads around them, so
  // %8.3d of -7 makes -007 and then adds four spaces. The smallest int is written as -2147483647 -
  // 1 because the literal 2147483648 does not fit an int.
  const Case cases[] = {
      {u"%d", 42, u"42"},
      {u"%i", -42, u"-42"},
      {u"%05d", 42, u"00042"},
      {u"%-5d|", 42, u"42   |"},
      {u"%+d", 42, u"+42"},
      {u"% d", 42, u" 42"},
      {u"%.3d", 7, u"007"},
      {u"%8.3d|", -7, u"    -007|"},
      {u"%x", 255, u"ff"},
      {u"%#X", 255, u"0XFF"},
      {u"%#o", 8, u"010"},
      {u"%u", -1, u"4294967295"},
      {u"%lu", 4294967295u, u"4294967295"},
      {u"%ld", -2147483647 - 1, u"-2147483648"},
      {u"%hd", 70000, u"4464"},
      {u"%hu", -1, u"65535"},
      {u"%d", INT64_C(0x100000005), u"5"},  // a 32-bit conversion reads 32 bits
      {u"%08X", 0x10000027, u"10000027"},
      {u"%c", u'x', u"x"},
      {u"%lc", u'\u3042', u"\u3042"},
      {u"%3c|", 'y', u"  y|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.format)));
    WCHAR out[64];
    int n = GUserText::FormatInserts(out, 64, c.format, &c.argument, 1);
    ASSERT_GE(n, 0);
    // The count n leaves out the terminating NUL, so the string is built from exactly the units
    // that were reported.
    EXPECT_EQ(c.expected, std::u16string(out, static_cast<size_t>(n)));
  }
}

TEST_F(FormatTest, FloatingPointConversions) {
  // The decimal point follows the C library's locale, so it is pinned here to make the dots in the
  // table hold on every machine.
  ScopedCLocale locale("C");
  struct Case {
    const char16_t* format;
    double value;
    std::u16string expected;
  };
  // %g keeps 0.0001 in plain notation because its exponent, -4, is the lowest it prints that way;
  // 0.00001 has -5 and becomes 1E-05. With %08.3f the zeros go between the sign and the digits:
  // -3.500 has six characters, so two zeros fill it to eight.
  const Case cases[] = {
      {u"%f", 0.5, u"0.500000"},
      {u"%.2f", 3.14159, u"3.14"},
      {u"%e", 12345.678, u"1.234568e+04"},
      {u"%E", 0.000125, u"1.250000E-04"},
      {u"%g", 0.0001, u"0.0001"},
      {u"%G", 0.00001, u"1E-05"},
      {u"%08.3f", -3.5, u"-003.500"},
      {u"%+.1e", 100.0, u"+1.0e+02"},
      {u"%#.0f", 2.0, u"2."},
      {u"%Lf", 1.25, u"1.250000"},
      {u"%lf", 1.25, u"1.250000"},
      {u"%-8.2f|", 1.0, u"1.00    |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.format)));
    EXPECT_EQ(c.expected, Format(c.format, c.value));
  }
}

TEST_F(FormatTest, FloatingPointUsesTheLocalesDecimalPoint) {
  ScopedCLocale locale("de_DE.UTF-8");
  // Without the installed locale the point would stay as it was and the comma below could not
  // appear, so the test is skipped instead of failing.
  REQUIRE_LOCALE(locale);
  EXPECT_EQ(u"0,5", Format(u"%.1f", 0.5));
}

TEST_F(FormatTest, StringsCharactersAndPointers) {
  GUserText detail(u"Zugriff verweigert \u00E4");
  const char* null_text = nullptr;
  EXPECT_EQ(u"[wide]", Format(u"[%s]", u"wide"));
  EXPECT_EQ(u"[narrow \u00E9]", Format(u"[%S]", "narrow \xE9"));  // the ANSI page, 1252
  // A string is read as what it is, whichever letter names it.
  EXPECT_EQ(u"[narrow]", Format(u"[%s]", "narrow"));
  EXPECT_EQ(u"[wide]", Format(u"[%hs]", u"wide"));
  EXPECT_EQ(u"[Zugriff verweigert \u00E4]", Format(u"[%ls]", detail));
  // Precision cuts a string to at most that many characters, while width only pads: on the left by
  // default, on the right with the minus flag.
  EXPECT_EQ(u"[ab]", Format(u"[%.2s]", u"abc"));
  EXPECT_EQ(u"[   ab]", Format(u"[%5s]", u"ab"));
  EXPECT_EQ(u"[ab   ]", Format(u"[%-5s]", "ab"));
  EXPECT_EQ(u"[(null)]", Format(u"[%s]", null_text));
  EXPECT_EQ(u"[(null)]", Format(u"[%s]", nullptr));
  EXPECT_EQ(u"[y]", Format(u"[%C]", 'y'));
  // The byte E4 is negative where char is signed, and must still come out as U+00E4.
  EXPECT_EQ(u"[\u00E4]", Format(u"[%hc]", '\xE4'));
  EXPECT_EQ(u"[0000000000001234]",
            Format(u"[%p]", reinterpret_cast<const void*>(uintptr_t{0x1234})));
  // An unsigned integer is accepted for %p and padded to 16 digits. Its top bit is set, so a sign
  // extension would show as leading F digits.
  EXPECT_EQ(u"[00000000DEADBEEF]", Format(u"[%p]", 0xDEADBEEFu));
}

TEST_F(FormatTest, NarrowStringsInADoubleBytePage) {
  SetAnsiPage("932");
  EXPECT_EQ(u"<\u3042\u3044>", Format(u"<%hs>", "\x82\xA0\x82\xA2"));
}

TEST_F(FormatTest, InvalidFormatsAreRefused) {
  struct Case {
    const char* why;
    const char16_t* format;
  };
  const Case cases[] = {
      {"ends after the percent sign", u"abc%"},
      {"ends inside a conversion", u"%-08.3"},
      {"unknown type letter", u"%y"},
      {"a scan set", u"%[abc]"},
      {"writes through an argument", u"%n"},
      {"asterisk width", u"%*d"},
      {"asterisk precision", u"%.*d"},
      {"a flag twice", u"%--d"},
      {"two size letters", u"%lld"},
      {"a 64-bit size", u"%I64d"},
      {"two conversions without positions", u"%s %d"},
      {"a position missing", u"%1$d %d"},
      {"a position twice", u"%1$d %1$d"},
      {"a gap in the positions", u"%1$d %3$d"},
      {"position 0", u"%0$d"},
      {"a single conversion's position beyond 1", u"%2$d"},
      {"position after a flag", u"%-1$d"},
      {"a width beyond the limit", u"%70000d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WCHAR out[64];
    // Three integers are supplied, so positions 1 to 3 all have an argument: "%1$d %3$d" is
    // refused for its gap, not for a missing argument.
    GInsertArgument arguments[] = {1, 2, 3};
    EXPECT_EQ(GUserText::kInsertsInvalid,
              GUserText::FormatInserts(out, 64, c.format, arguments, 3));
  }
}

TEST_F(FormatTest, ArgumentsMustExistAndFitTheirConversion) {
  EXPECT_EQ(u"<invalid>", Format(u"%d"));
  EXPECT_EQ(u"<invalid>", Format(u"%1$d %2$d", 1));
  // Kinds are not converted into each other: an integer does not serve %s or %f, and a double does
  // not serve %d or %p.
  EXPECT_EQ(u"<invalid>", Format(u"%d", "text"));
  EXPECT_EQ(u"<invalid>", Format(u"%s", 5));
  EXPECT_EQ(u"<invalid>", Format(u"%f", 5));
  EXPECT_EQ(u"<invalid>", Format(u"%d", 5.0));
  EXPECT_EQ(u"<invalid>", Format(u"%p", 5.0));
}

TEST_F(FormatTest, AnInvalidFormatLeavesTheTextAsItWas) {
  // Room for 20 units against a length of 6, and a narrow form made beforehand, let the checks
  // below notice a reallocation or a dropped cast buffer as well as changed units.
  GUserText text(u"before", 20);
  const char* narrow = text;
  EXPECT_EQ(0, text.FormatText(u"%s and %s", u"a", u"b"));
  EXPECT_EQ(u"before", Units(text));
  EXPECT_EQ(20, text.GetCapacity());
  EXPECT_EQ(narrow, static_cast<const char*>(text));
}

TEST_F(FormatTest, AtMostTwentyConversions) {
  std::u16string twenty;
  // "%%" takes no argument but still counts towards the limit, so twenty of them pass and one more
  // is refused.
  for (int i = 0; i < 20; ++i) twenty += u"%%";
  EXPECT_EQ(std::u16string(20, u'%'), Format(twenty.c_str()));
  EXPECT_EQ(u"<invalid>", Format((twenty + u"%%").c_str()));

  // Twenty argument-taking conversions, in reverse order of their arguments.
  std::u16string positions, expected;
  // The result is "20,19," and so on down to "1,": eleven numbers of three units and nine of two,
  // 51 units in all, well inside the 128 of the buffer.
  for (int i = 20; i >= 1; --i) {
    std::string number = std::to_string(i);
    positions += u"%" + std::u16string(number.begin(), number.end()) + u"$d,";
    expected += std::u16string(number.begin(), number.end()) + u",";
  }
  GInsertArgument arguments[21] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  WCHAR out[128];
  int n = GUserText::FormatInserts(out, 128, positions.c_str(), arguments, 20);
  ASSERT_GE(n, 0);
  EXPECT_EQ(expected, std::u16string(out, static_cast<size_t>(n)));
  // Position 21 has an argument and leaves no gap, so the conversion limit is the only ground for
  // this refusal.
  EXPECT_EQ(GUserText::kInsertsInvalid,
            GUserText::FormatInserts(out, 128, (positions + u"%21$d").c_str(), arguments, 21));
}

TEST_F(FormatTest, OutputThatDoesNotFitIsReportedAndKeptNulEnded) {
  WCHAR out[8];
  GInsertArgument argument(u"abcd");
  // The size includes the NUL: "abcd" needs 5. With 4 the call reports kInsertsTooSmall but still
  // leaves "abc" and a NUL in the buffer.
  EXPECT_EQ(4, GUserText::FormatInserts(out, 5, u"%s", &argument, 1));
  EXPECT_EQ(std::u16string(u"abcd"), std::u16string(out));
  EXPECT_EQ(GUserText::kInsertsTooSmall, GUserText::FormatInserts(out, 4, u"%s", &argument, 1));
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(out));
  // With size 0 there is no room even for the NUL, and the null buffer is reported as too small,
  // not as an invalid format.
  EXPECT_EQ(GUserText::kInsertsTooSmall, GUserText::FormatInserts(nullptr, 0, u"%s", &argument, 1));
}

TEST_F(FormatTest, LongResultsAreProducedWhole) {
  // The whole result has 1 + 1300 + 4 = 1305 units, more than twice what the first attempt holds,
  // so a single doubling is not enough.
  std::u16string long_insert(1300, u'x');
  GUserText text;
  ASSERT_EQ(1, text.FormatText(u"[%1$s] %2$d", long_insert.c_str(), 12));
  EXPECT_EQ(u"[" + long_insert + u"] 12", Units(text));
  // The text keeps only what the result needs; the spare room of the output buffer is not carried
  // over.
  EXPECT_EQ(text.GetLength(), text.GetCapacity());
  std::u16string exactly(499, u'y');  // 499 units and the NUL: the first attempt
  ASSERT_EQ(1, text.FormatText(u"%s", exactly.c_str()));
  EXPECT_EQ(exactly, Units(text));
  // Now 500 units and the NUL need 501, one more than the first attempt offers, which tests the
  // step to the larger buffer.
  exactly += u'y';
  ASSERT_EQ(1, text.FormatText(u"%s", exactly.c_str()));
  EXPECT_EQ(exactly, Units(text));
}

TEST_F(FormatTest, ATextMayBeItsOwnInsert) {
  GUserText text(u"inner");
  // The insert is read from the text that receives the result, so the output must be complete
  // before the old units are replaced.
  ASSERT_EQ(1, text.FormatText(u"<%s>", text));
  EXPECT_EQ(u"<inner>", Units(text));
}

}  // namespace
