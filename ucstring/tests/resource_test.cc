// GUserText's string resources: LoadStringResource of short and long entries and FormatString on
// a catalog module, with the ANSI page as the resources are read in it.
#include "platform/resource.h"

#include <fstream>
#include <string>

#include "test_support.h"

namespace {

// Checks loading and formatting of string entries from a catalog that the fixture writes for each
// test. SetUp puts the file under the instance root and loads it as module_; the tests then name
// entries by number in LoadStringResource or FormatString, and TearDown frees the module. The file
// is UTF-8, but entries pass through the ANSI page on their way into a text, so a test of Japanese
// entries must set a page that has those characters before it loads them. Repeat makes the entries
// that are long enough to outgrow buffers.
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kHiragana = "\xE3\x81\x82";  // U+3042 in UTF-8

class ResourceTextTest : public TextTest {
 protected:
  void SetUp() override {
    // This override hides the base version, which sets page 1252, so it has to be called here.
    TextTest::SetUp();
    std::string path = instance_.root() + "/texts.cat";
    // The stream is a temporary that ends with this statement, so the file is written out and
    // closed before LoadLibraryA opens it.
    std::ofstream(path, std::ios::binary)
        << "[strings]\n"
           "10 = %2$s before %1$lu\n"
           "11 = value %d\n"
           "12 = %s and %d\n"
           "13 = %%\n"
           "14 = " +
               Repeat("x", 600) +
               "\n"
               "15 = " +
               Repeat(kHiragana, 300) +
               "\n"
               "40 = " +
               Repeat(kHiragana, 450) +
               "\n"
               "17 = [%1$s] " +
               Repeat("y", 600) +
               "\n"
               "18 = job %1$s \xE3\x82\xB8\xE3\x83\xA7\xE3\x83\x96\n"
               "45 = Error 0x%1$08lX: %2$s\n"
               "74 = The operation failed.\\n\n";
    module_ = LoadLibraryA(path.c_str());
    ASSERT_NE(nullptr, module_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and module_ is still null then. The
    // module is freed here, before the instance that holds its file is destroyed.
    if (module_) FreeLibrary(module_);
  }

  HMODULE module_ = nullptr;
};

TEST_F(ResourceTextTest, LoadStringResourceAssignsTheEntry) {
  GUserText text(u"before", 30);
  ASSERT_EQ(1, text.LoadStringResource(module_, 74));
  // The catalog line holds a backslash and the letter n, which arrive as one line feed.
  EXPECT_EQ(u"The operation failed.\n", Units(text));
  EXPECT_EQ(text.GetLength(), text.GetCapacity());
  ASSERT_EQ(1, text.LoadStringResource(module_, 14));  // longer than the first buffer
  EXPECT_EQ(std::u16string(600, u'x'), Units(text));
}

TEST_F(ResourceTextTest, AMissingEntryLeavesTheTextUnchanged) {
  GUserText text(u"before");
  EXPECT_EQ(0, text.LoadStringResource(module_, 99));
  EXPECT_EQ(0, text.FormatString(module_, 99, 1));
  // Entry 74 exists in the catalog, but a null module does not lead there, so this fails like a
  // missing number.
  EXPECT_EQ(0, text.LoadStringResource(nullptr, 74));
  EXPECT_EQ(u"before", Units(text));
}

TEST_F(ResourceTextTest, LongEntriesInDoubleByteAndUtf8Pages) {
  struct Case {
    const char* acp;
    UINT id;
    size_t characters;
  };
  // 300 characters take 600 bytes in 932; 450 take 1350 bytes in UTF-8, more than their
  // string-table block (alone in it) of 932 bytes.
  const Case cases[] = {{"932", 15, 300}, {"65001", 15, 300}, {"65001", 40, 450}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.acp << " " << c.id);
    // The page decides how many bytes an entry takes: the 300 characters of entry 15 are 600 bytes
    // in 932 and 900 in UTF-8. Comparing every character would reveal one that was split or lost
    // at the end of a buffer.
    SetAnsiPage(c.acp);
    GUserText text;
    ASSERT_EQ(1, text.LoadStringResource(module_, c.id));
    EXPECT_EQ(std::u16string(c.characters, u'\u3042'), Units(text));
  }
}

TEST_F(ResourceTextTest, FormatStringTakesTheArgumentsByPosition) {
  GUserText text(u"before");
  // The entry reads "%2$s before %1$lu", so the order of the arguments is that of the positions
  // and not that of the words.
  ASSERT_EQ(1, text.FormatString(module_, 10, 7, "a text"));
  EXPECT_EQ(u"a text before 7", Units(text));
  ASSERT_EQ(1, text.FormatString(module_, 11, 42));
  EXPECT_EQ(u"value 42", Units(text));
  // The entry is treated as a format even without arguments, so its "%%" becomes a single percent
  // sign.
  ASSERT_EQ(1, text.FormatString(module_, 13));
  EXPECT_EQ(u"%", Units(text));
  ASSERT_EQ(1, text.FormatString(module_, 17, u"z"));
  EXPECT_EQ(u"[z] " + std::u16string(600, u'y'), Units(text));
  // The refused entry leaves the 604 units of the previous result in place.
  EXPECT_EQ(0, text.FormatString(module_, 12, "a", 1));  // two conversions without positions
  EXPECT_EQ(u"[z] " + std::u16string(600, u'y'), Units(text));
}

TEST_F(ResourceTextTest, FormatStringReadsTheEntryInTheAnsiPage) {
  SetAnsiPage("932");
  GUserText text;
  // The entry and the insert are both converted from 932, so both depend on the page set above.
  ASSERT_EQ(1, text.FormatString(module_, 18, "\x82\xA0"));  // a 932 insert too
  EXPECT_EQ(u"job \u3042 \u30B8\u30E7\u30D6", Units(text));
}

TEST_F(ResourceTextTest, AnEventTextIsTheHeadingAndOneLinePerError) {
  GUserText detail("Access is denied.");
  GUserText text;
  ASSERT_EQ(1, text.LoadStringResource(module_, 74));
  GUserText line;
  ASSERT_EQ(1, line.FormatString(module_, 45, 0x10000005u, detail));
  // The heading already ends in a line feed, so the error line is appended without a separator.
  text += line;
  EXPECT_EQ(u"The operation failed.\nError 0x10000005: Access is denied.", Units(text));
}

}  // namespace
