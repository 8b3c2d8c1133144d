// Storage of GUserText: construction, assignment, exact growth, appending, MultiCat and the
// behaviour when an allocation fails.
#include <cstring>

#include "test_support.h"
#include "ucstring/testing.h"

namespace {

// Follows the units, length and capacity of a GUserText through construction, assignment,
// appending and failed allocations, together with the cast buffer, the narrow form that a cast to
// const char* makes and the text keeps until its units change. Capacity leaves out the terminating
// NUL, so "abc" needs 3. The failure tests arm a hook that lets a given number of allocations
// succeed, and clear it again before they use the text further.
class StorageTest : public TextTest {};

TEST_F(StorageTest, ConstructorsTakeTheirSourceAndCapacity) {
  struct Case {
    const char* name;
    GUserText text;
    std::u16string units;
    int capacity;
  };
  // Capacity is the larger of the requested room and the converted length: "abc" gets 10 when
  // asked for 10 and 3 when asked for 1. Length counts units after conversion, so the three bytes
  // in 932 make 2. A page that cannot be used gives an empty text that still has the requested
  // room.
  Case cases[] = {
      {"default", GUserText(), u"", 0},
      {"narrow", GUserText("abc"), u"abc", 3},
      {"narrow, more room", GUserText("abc", 10), u"abc", 10},
      {"narrow, less room", GUserText("abc", 1), u"abc", 3},
      {"narrow 1252", GUserText("\xE4\x80", 0, 1252), u"\u00E4\u20AC", 2},
      {"narrow 932", GUserText("A\x82\xA0", 0, 932), u"A\u3042", 2},
      {"narrow, a page that does not exist", GUserText("abc", 4, 12345), u"", 4},
      {"narrow null", GUserText(static_cast<const char*>(nullptr)), u"", 0},
      {"wide whole", GUserText(u"hello"), u"hello", 5},
      {"wide count", GUserText(u"hello", 0, 3), u"hel", 3},
      {"wide count past the end", GUserText(u"hi", 0, 10), u"hi", 2},
      {"wide count 0", GUserText(u"hi", 5, 0), u"", 5},
      {"wide null", GUserText(static_cast<const WCHAR*>(nullptr)), u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.units, Units(c.text));
    EXPECT_EQ(c.capacity, c.text.GetCapacity());
    // The NUL stands at the index equal to the length, even when length and capacity are both 0.
    EXPECT_EQ(0, c.text.GetUnicodeBuffer()[c.text.GetLength()]);
  }
}

TEST_F(StorageTest, CopiesAndAssignmentsHaveCapacityEqualToLength) {
  GUserText roomy(u"abc", 50);
  GUserText copy(roomy);
  EXPECT_EQ(u"abc", Units(copy));
  EXPECT_EQ(3, copy.GetCapacity());

  GUserText target(u"a much longer text", 100);
  target = roomy;
  EXPECT_EQ(u"abc", Units(target));
  EXPECT_EQ(3, target.GetCapacity());
  target = u"wide";
  EXPECT_EQ(u"wide", Units(target));
  EXPECT_EQ(4, target.GetCapacity());
  target = "narrow\xE4";  // the ANSI page, 1252 here
  EXPECT_EQ(u"narrow\u00E4", Units(target));
  EXPECT_EQ(7, target.GetCapacity());
}

TEST_F(StorageTest, AssignmentFromItselfOrFromInsideKeepsTheText) {
  GUserText text(u"abcdef", 20);
  GUserText& same = text;
  // Assigning a text to itself changes nothing, so the spare room stays at 20; the other
  // assignments here cut it down to the length.
  text = same;
  EXPECT_EQ(u"abcdef", Units(text));
  EXPECT_EQ(20, text.GetCapacity());

  // The source lies in the array that the assignment replaces, so its units have to be taken over
  // before that array is released.
  text = text.GetUnicodeBuffer() + 2;  // a source inside the text itself
  EXPECT_EQ(u"cdef", Units(text));
  EXPECT_EQ(4, text.GetCapacity());

  const char* narrow = text;  // and its own type-cast buffer
  // The source is the narrow form owned by the text itself, and must be converted before the
  // assignment drops it.
  text = narrow;
  EXPECT_EQ(u"cdef", Units(text));
}

TEST_F(StorageTest, ReallocateNeverShrinksBelowTheLengthAndKeepsTheCastBuffer) {
  GUserText text(u"abcd", 10);
  const char* narrow = text;
  EXPECT_EQ(20, text.ReallocateToNumChars(20));
  EXPECT_EQ(20, text.GetCapacity());
  // A request for 2 is raised to the length, 4. The call gives up spare room but never cuts units.
  EXPECT_EQ(4, text.ReallocateToNumChars(2));
  EXPECT_EQ(4, text.GetCapacity());
  EXPECT_EQ(u"abcd", Units(text));
  EXPECT_EQ(narrow, static_cast<const char*>(text));  // the same buffer, not made again
}

TEST_F(StorageTest, AppendingGrowsExactlyAndOnlyWhenNeeded) {
  GUserText text(u"ab", 5);
  const WCHAR* before = text.GetUnicodeBuffer();
  // 2 + 3 = 5 fills the room exactly, so the pointer from GetUnicodeBuffer stays the same.
  text += u"cde";  // fits: no new array
  EXPECT_EQ(before, text.GetUnicodeBuffer());
  EXPECT_EQ(5, text.GetCapacity());
  text += GUserText(u"fg");  // needs more: exactly the new length
  EXPECT_EQ(u"abcdefg", Units(text));
  EXPECT_EQ(7, text.GetCapacity());
  text += "h\xE9";  // ANSI
  EXPECT_EQ(u"abcdefgh\u00E9", Units(text));
  EXPECT_EQ(9, text.GetCapacity());
  text += "";
  text += u"";
  EXPECT_EQ(9, text.GetLength());
}

TEST_F(StorageTest, NarrowAppendMeasuresConvertedCharactersNotBytes) {
  SetAnsiPage("932");
  GUserText text(u"x");
  // The needed room is 1 + 2 = 3; counted in bytes it would be 5.
  text += "\x82\xA0\x82\xA2";  // four bytes, two characters
  EXPECT_EQ(u"x\u3042\u3044", Units(text));
  EXPECT_EQ(3, text.GetCapacity());
}

TEST_F(StorageTest, AppendingATextToItselfDoublesIt) {
  GUserText text(u"abc");
  // The room is full, so the array is replaced while it is also the source. The source's length
  // must be fixed before appending, or it would grow along with the target.
  text += text;
  EXPECT_EQ(u"abcabc", Units(text));
  text += text.GetUnicodeBuffer() + 4;  // from inside, with a reallocation on the way
  EXPECT_EQ(u"abcabcbc", Units(text));
}

TEST_F(StorageTest, AppendingDropsTheCastBuffer) {
  GUserText text(u"ab", 10);
  EXPECT_STREQ("ab", static_cast<const char*>(text));
  // The narrow form made above no longer matches after this, so it must be made again at the next
  // cast; otherwise "ab" would still be returned.
  text += u"c";
  EXPECT_STREQ("abc", static_cast<const char*>(text));
  text += static_cast<const char*>(text);  // its own narrow form
  EXPECT_EQ(u"abcabc", Units(text));
  EXPECT_STREQ("abcabc", static_cast<const char*>(text));
}

TEST_F(StorageTest, MultiCatAppendsInOrderAfterOneReservation) {
  GUserText a(u"one "), b(u"two "), c(u"three");
  GUserText texts;
  // The first argument tells how many sources follow, and the room is reserved once for their sum:
  // 4 + 4 + 5 = 13.
  texts.MultiCat(3, &a, &b, &c);
  EXPECT_EQ(u"one two three", Units(texts));
  EXPECT_EQ(13, texts.GetCapacity());

  GUserText wide(u">", 40);
  wide.MultiCat(2, u"x", u"yz");
  EXPECT_EQ(u">xyz", Units(wide));
  EXPECT_EQ(4, wide.GetCapacity());  // the reservation is the total, even below the old room

  SetAnsiPage("932");
  GUserText narrow;
  // "a" and the two-byte character are 3 bytes and "b" is 1. The result has only 3 units, so one
  // unit of room is left over.
  narrow.MultiCat(2, "a\x82\xA0", "b");  // the reservation counts bytes: 4
  EXPECT_EQ(u"a\u3042b", Units(narrow));
  EXPECT_EQ(4, narrow.GetCapacity());
}

TEST_F(StorageTest, MultiCatCountBelowTwoAppendsOnlyTheFirst) {
  // The first source is appended whatever the count says; the count only governs how many more are
  // read after it.
  for (int count : {1, 0, -3}) {
    SCOPED_TRACE(count);
    GUserText text;
    text.MultiCat(count, u"a", u"b", u"c");
    EXPECT_EQ(u"a", Units(text));
  }
  GUserText text;
  text.MultiCat(2, u"a", u"b", u"c");
  EXPECT_EQ(u"ab", Units(text));
}

class AllocationFailureTest : public TextTest {
 protected:
  // Clears the hook even when an assertion ends a test early, so that an armed failure does not
  // reach the tests that follow.
  void TearDown() override { ucstring_testing::ClearAllocationFailure(); }
};

TEST_F(AllocationFailureTest, ConstructorsThrow) {
  ucstring_testing::FailAllocationAfter(0);
  // Even an empty text allocates an array. The hook goes on failing until it is cleared, so arming
  // it once serves all three constructors.
  EXPECT_THROW(GUserText(), GMemoryException);
  EXPECT_THROW(GUserText(u"abc"), GMemoryException);
  EXPECT_THROW(GUserText("abc"), GMemoryException);
}

TEST_F(AllocationFailureTest, FailedGrowthLeavesTheObjectEmptyAndUsable) {
  struct Case {
    const char* name;
    void (*grow)(GUserText&);
  };
  Case cases[] = {
      {"ReallocateToNumChars", [](GUserText& t) { t.ReallocateToNumChars(100); }},
      {"append wide", [](GUserText& t) { t += u"more than the room"; }},
      {"append narrow", [](GUserText& t) { t += "more than the room"; }},
      {"assignment", [](GUserText& t) { t = u"other"; }},
      {"MultiCat", [](GUserText& t) { t.MultiCat(2, u"a", u"b"); }},
      {"InsertAt", [](GUserText& t) { t.InsertAt(1, GUserText(u"xyz")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GUserText text(u"abc");
    // The narrow form is made before the failure, so the later cast shows that it was dropped
    // along with the units.
    const char* narrow = text;
    EXPECT_STREQ("abc", narrow);
    int successes = std::strcmp(c.name, "InsertAt") == 0 ? 1 : 0;  // the argument's own array
    ucstring_testing::FailAllocationAfter(successes);
    EXPECT_THROW(c.grow(text), GMemoryException);
    // The hook has to be cleared before the checks, since appending below needs a new array.
    ucstring_testing::ClearAllocationFailure();
    // A failed growth does not keep the old units: "abc" is gone. A caller that catches the
    // exception has an empty text that can still be read and used.
    EXPECT_EQ(0, text.GetLength());
    EXPECT_EQ(0, text.GetCapacity());
    EXPECT_EQ(0, text.GetUnicodeBuffer()[0]);
    EXPECT_STREQ("", static_cast<const char*>(text));
    text += u"again";
    EXPECT_EQ(u"again", Units(text));
  }
}

TEST_F(AllocationFailureTest, AnEmptiedTextAnswersEveryQueryAsEmpty) {
  GUserText text(u"abc");
  ucstring_testing::FailAllocationAfter(0);
  // Brings the text into the state a failed growth leaves behind, so that each call below starts
  // from it.
  EXPECT_THROW(text.ReallocateToNumChars(10), GMemoryException);
  ucstring_testing::ClearAllocationFailure();
  EXPECT_EQ(-1, text.Find(u'a'));
  EXPECT_EQ(0, text.Find(u'\0'));
  EXPECT_EQ(0, text.Find(GUserText(u"")));
  EXPECT_EQ(1, text.ToUpper(-1));
  // There is nothing to remove, so the result is 0, while the upper-casing above and the empty
  // insertion below report 1.
  EXPECT_EQ(0, text.RemoveAt(0, 1));
  EXPECT_EQ(1, text.InsertAt(0, GUserText()));
  EXPECT_EQ(u"", Units(text.Mid(0, -1)));
  text.TruncateToCodePageSize(0, CP_ACP);
  text.TrimTrailingWhiteSpace();
  EXPECT_EQ(0, text.GetLength());
  // Position 0 is also the end of an empty text, and inserting there gives it an array again.
  EXPECT_EQ(1, text.InsertAt(0, GUserText(u"x")));
  EXPECT_EQ(u"x", Units(text));
}

}  // namespace
