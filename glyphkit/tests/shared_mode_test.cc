// The mode chosen from GetVersion's Win32 layout, forwarding to a COMCTL32 module in
// shared-library mode (the tests' recorder module, copied into the instance's system directory),
// and the message box and failures when that module is missing.
#include <filesystem>

#include "test_support.h"

namespace {

using glyphkit_test::MakeBitmap;

// The expected values show the rule: major 4 and up selects shared mode, and platformid "win32s"
// sets the mask-blit flag whatever the version. Other cases also catch swapped bytes: 3.10 reads
// as 0x0A03 and would become major 10, while 4.0 reads as 0x0004 and would become major 0.
TEST(ModeTest, TheMajorVersionInTheLowByteChoosesTheMode) {
  struct Case {
    const char* version;
    const char* platform;
    bool shared;
    bool no_mask_blit;
  };
  // 3.51 reads as 0x0333 (major 3): with the bytes swapped it would be major 51.
  const Case cases[] = {{"3.51", "", false, false},
                        {"3.10", "win32s", false, true},
                        {"4.0", "", true, false},
                        {"4.0", "win32s", true, true},
                        {"5.1", "", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.platform);
    // A new instance for each case keeps the settings of one case from reaching the next.
    platform_test::TemporaryInstance instance;
    ASSERT_TRUE(platform::WriteSetting("version", c.version));
    ASSERT_TRUE(platform::WriteSetting("platformid", c.platform));
    // The mode is worked out when the state is made, so the settings have to be written before
    // this call.
    glyphkit_testing::ReloadLibraryState();
    EXPECT_EQ(glyphkit_testing::SharedLibraryMode(), c.shared);
    EXPECT_EQ(glyphkit_testing::NoMaskBlit(), c.no_mask_blit);
  }
  // The last case's instance is gone here, so the root is reset and the state made again for the
  // tests that follow. The shared cases ran without a module and left message boxes behind, which
  // would upset tests that count them.
  platform::SetInstanceRoot("");
  glyphkit_testing::ReloadLibraryState();
  platform::ClearRecordedMessageBoxes();
}

class SharedModeTest : public glyphkit_test::InstanceTest {
 protected:
  // The module must be in system32 before UseSettings, because that call reloads the library state
  // and the reload is what loads COMCTL32. Copied later, it would be missed and the message box
  // shown instead.
  void SetUp() override {
    InstanceTest::SetUp();
    platform::ClearRecordedMessageBoxes();
    std::string system = instance_.root() + "/windows/system32";
    std::filesystem::create_directories(system);
    std::filesystem::copy_file(GLYPHKIT_TEST_MODULE, system + "/COMCTL32.so");
    UseSettings({{"version", "4.0"}});
    ASSERT_TRUE(glyphkit_testing::SharedLibraryMode());
    // GetModuleHandleA loads nothing itself, so a non-null handle shows that the reload loaded the
    // module. It takes no reference either, so there is nothing to free.
    HMODULE module = GetModuleHandleA("COMCTL32.DLL");
    ASSERT_NE(module, nullptr);
    calls_ = reinterpret_cast<const char* (*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "RecordedCalls")));
    clear_ = reinterpret_cast<void (*)()>(GetProcAddress(module, "ClearRecordedCalls"));
    ASSERT_NE(calls_, nullptr);
    ASSERT_NE(clear_, nullptr);
  }
  // Returns what was recorded since the previous call. The text is copied into a string before
  // clear_ runs, because calls_ returns a pointer to text the module holds.
  std::string Calls() {
    std::string text = calls_();
    clear_();
    return text;
  }
  // Both pointers lead into the loaded module, so they are usable only after SetUp and while the
  // module stays loaded.
  const char* (*calls_)() = nullptr;
  void (*clear_)() = nullptr;
};

TEST_F(SharedModeTest, MethodsForwardToTheModulesImageListFunctions) {
  // This line was recorded during SetUp, before any list existed.
  EXPECT_EQ(Calls(), "InitCommonControls\n");
  EXPECT_TRUE(platform::RecordedMessageBoxes().empty());
  auto bitmap = MakeBitmap({"rrrr"});
  auto mask = MakeBitmap({"...."}, true);
  HICON icon = nullptr;
  {
    // The inner scope ends the list's life before the log is read, so that ImageList_Destroy is
    // its last line.
    CCorvImageList list;
    ASSERT_TRUE(list.Create(16, 16, ILC_MASK, 4, 2));
    EXPECT_EQ(list.Add(bitmap.get(), mask.get()), 0);
    EXPECT_EQ(list.AddMasked(bitmap.get(), RGB(255, 0, 255)), 1);
    EXPECT_EQ(list.GetImageCount(), 2);
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    // ILD_TRANSPARENT is 1 and INDEXTOOVERLAYMASK(3) is 3 << 8 = 0x300, which gives the 0x301 in
    // the log.
    EXPECT_TRUE(list.Draw(1, &dc, 3, 4, ILD_TRANSPARENT | INDEXTOOVERLAYMASK(3)));
    EXPECT_TRUE(list.SetOverlayImage(1, 3));
    // The return value is the previous colour, CLR_NONE on a new list. RGB puts red in the low
    // byte, so RGB(1, 2, 3) is logged as 0x30201.
    EXPECT_EQ(list.SetBkColor(RGB(1, 2, 3)), CLR_NONE);
    EXPECT_EQ(list.GetBkColor(), RGB(1, 2, 3));
    EXPECT_TRUE(list.Replace(0, bitmap.get(), mask.get()));
    // Index -1 asks for an append. Two images exist already, so the new one gets index 2.
    EXPECT_EQ(list.ReplaceIcon(-1, nullptr), 2);
    EXPECT_TRUE(list.Remove(0));
    icon = list.ExtractIconA(nullptr, 1);
    EXPECT_NE(icon, nullptr);
    EXPECT_TRUE(list.DragMove(5, 6));
    EXPECT_TRUE(list.EndDrag());
  }
  // The log is compared as a whole, so an added, dropped or reordered call fails the test. The
  // ImageList_GetImageInfo right after the create comes from the library itself; the next test
  // shows the same call after a load and a merge.
  EXPECT_EQ(Calls(),
            "ImageList_Create 16 16 1 4 2 -> list1\n"
            "ImageList_GetImageInfo list1 0\n"
            "ImageList_Add list1 bitmap mask\n"
            "ImageList_AddMasked list1 bitmap 0xff00ff\n"
            "ImageList_GetImageCount list1\n"
            "ImageList_Draw list1 1 dc 3 4 0x301\n"
            "ImageList_SetOverlayImage list1 1 3\n"
            "ImageList_SetBkColor list1 0x30201\n"
            "ImageList_GetBkColor list1\n"
            "ImageList_Replace list1 0 bitmap mask\n"
            "ImageList_ReplaceIcon list1 -1 null\n"
            "ImageList_Remove list1 0\n"
            "ImageList_ExtractIcon null list1 1\n"
            "ImageList_DragMove 5 6\n"
            "ImageList_EndDrag\n"
            "ImageList_Destroy list1\n");
  // The extracted icon belongs to the caller and outlives the list it came from.
  DestroyIcon(icon);
}

TEST_F(SharedModeTest, LoadMergeAndTheWrappedBitmaps) {
  // Drops the InitCommonControls line, so that the log below starts with the first list.
  Calls();
  CCorvImageList first, second, merged;
  ASSERT_TRUE(first.LoadBitmapA(nullptr, MAKEINTRESOURCEA(101), 16, 4, RGB(255, 0, 255)));
  ASSERT_TRUE(second.Create(16, 16, 0, 1, 1));
  EXPECT_EQ(second.Add(MakeBitmap({"r"}).get(), nullptr), 0);
  ASSERT_TRUE(merged.Merge(&first, 0, &second, 0, 2, 3));
  CorvImageInfo info{};
  // Image 2 of 16-pixel images starts at 2 * 16 = 32 and ends at 48, with the right edge
  // exclusive. GetImageRect below takes one off, so image 0 gives 15 instead of 16.
  ASSERT_TRUE(merged.GetImageInfo(2, &info));
  ASSERT_NE(info.pImage, nullptr);
  BITMAP size{};
  EXPECT_EQ(info.pImage->GetBitmap(&size), int(sizeof size));  // the module's own bitmap
  EXPECT_NE(info.pMask, nullptr);  // the first list was loaded with a mask colour
  EXPECT_EQ(info.nBitsPixel, 24);
  EXPECT_EQ(info.rcImage.left, 32);
  EXPECT_EQ(info.rcImage.right, 48);  // as the module gives it
  RECT rect{};
  ASSERT_TRUE(merged.GetImageRect(0, &rect));
  EXPECT_EQ(rect.right, 15);  // inclusive, as in own mode
  EXPECT_EQ(Calls(),
            "ImageList_LoadImage null #101 16 4 0xff00ff 0 0 -> list1\n"
            "ImageList_GetImageInfo list1 0\n"
            "ImageList_Create 16 16 0 1 1 -> list2\n"
            "ImageList_GetImageInfo list2 0\n"
            "ImageList_Add list2 bitmap null\n"
            "ImageList_Merge list1 0 list2 0 2 3 -> list3\n"
            "ImageList_GetImageInfo list3 0\n"
            "ImageList_GetImageInfo list3 2\n"
            "ImageList_GetImageCount list3\n"
            "ImageList_GetImageInfo list3 0\n");
  // The wrappers handed out stay valid: later calls point the same objects at the bitmaps.
  CorvImageInfo again{};
  // Both structs now hold the same wrapper object, so a caller must not delete it, nor expect it
  // to keep showing image 2's bitmap.
  ASSERT_TRUE(merged.GetImageInfo(1, &again));
  EXPECT_EQ(again.pImage, info.pImage);
  EXPECT_EQ(info.pImage->GetBitmap(&size), int(sizeof size));
}

TEST_F(SharedModeTest, MethodsWithoutACounterpartFailWithoutACall) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 1, ILC_MASK, 4, 2));
  auto bitmap = MakeBitmap({"rrrr"});
  auto mask = MakeBitmap({"...."}, true);
  ASSERT_EQ(list.Add(bitmap.get(), mask.get()), 0);
  CCorvImageList other;
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  // Clears the lines of the setup above. The empty log at the end then proves that the calls below
  // were refused before they reached the module.
  Calls();
  EXPECT_EQ(list.Add(bitmap.get(), mask.get(), RECT{0, 0, 1, 0}), -1);
  EXPECT_EQ(list.AddMasked(bitmap.get(), 0, RECT{0, 0, 1, 0}), -1);
  EXPECT_EQ(list.StretchAndAdd(bitmap.get(), mask.get()), -1);
  EXPECT_EQ(list.StretchAndAddMasked(bitmap.get(), 0), -1);
  EXPECT_EQ(list.AddFromImageList(&other, 0), -1);
  EXPECT_FALSE(list.ReplaceMasked(0, bitmap.get(), 0));
  EXPECT_FALSE(list.StretchAndReplace(0, bitmap.get(), mask.get()));
  EXPECT_FALSE(list.StretchAndReplaceMasked(0, bitmap.get(), 0));
  EXPECT_FALSE(list.Draw(0, &dc, 0, 0, 4, 4, ILD_NORMAL));  // FALSE, not -1
  EXPECT_FALSE(list.StartDrag(nullptr, 0, 0, 0, 0, 0));
  EXPECT_FALSE(list.DragShow(TRUE));
  // Negative indexes are refused here, not passed on (a module may read -1 as "all").
  EXPECT_FALSE(list.Remove(-1));
  EXPECT_FALSE(list.Replace(-1, bitmap.get(), mask.get()));
  EXPECT_FALSE(list.Draw(-1, &dc, 0, 0, ILD_NORMAL));
  EXPECT_FALSE(list.SetOverlayImage(-1, 1));
  EXPECT_EQ(list.ExtractIconA(nullptr, -1), nullptr);
  // Since -1 means append here, -2 is the first index to be refused.
  EXPECT_EQ(list.ReplaceIcon(-2, nullptr), -1);
  // A zero width is refused before the existing list is touched: a list destroyed first would
  // leave an ImageList_Destroy line in the log.
  EXPECT_FALSE(list.Create(0, 16, 0, 1, 1));
  EXPECT_FALSE(list.LoadBitmapA(nullptr, "STRIP", 0, 1, CLR_NONE));
  EXPECT_EQ(Calls(), "");
}

TEST_F(SharedModeTest, TheColourOverloadFillsAndDrawsTransparently) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 1, ILC_MASK, 4, 2));
  ASSERT_EQ(list.Add(MakeBitmap({"rr"}).get(), MakeBitmap({".."}, true).get()), 0);
  glyphkit_test::Canvas canvas({"bbb"});
  Calls();
  // The library fills the 2x1 cell at x = 1 with yellow, turning "bbb" into "byy", and then
  // forwards the draw. ILD_NORMAL reaches the module as 0x1, ILD_TRANSPARENT, so that the image's
  // background does not cover the fill.
  ASSERT_TRUE(list.Draw(0, canvas.dc(), 1, 0, RGB(255, 255, 0), ILD_NORMAL));
  EXPECT_EQ(canvas.text(), "byy\n");  // the recorder draws nothing itself
  EXPECT_EQ(Calls(),
            "ImageList_GetImageCount list1\n"
            "ImageList_GetImageCount list1\n"
            "ImageList_GetImageInfo list1 0\n"
            "ImageList_Draw list1 0 dc 1 0 0x1\n");
}

// Adds no SetUp of its own, so the instance's system directory holds no COMCTL32 module.
class MissingModuleTest : public glyphkit_test::InstanceTest {};

TEST_F(MissingModuleTest, VersionFourWithoutTheModuleShowsOneMessageBoxAndFails) {
  // Has to come before UseSettings, whose reload tries the load and shows the box.
  platform::ClearRecordedMessageBoxes();
  UseSettings({{"version", "4.0"}});
  ASSERT_TRUE(glyphkit_testing::SharedLibraryMode());
  std::vector<platform::RecordedMessageBox> boxes = platform::RecordedMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].text, "Error loading COMCTL32.DLL");
  EXPECT_EQ(boxes[0].caption, "glyphkit");
  EXPECT_EQ(boxes[0].type, MB_OK);
  // Without the module the methods return their ordinary failure values, and Destroy succeeds
  // because there is no list to destroy. The box count is checked again afterwards, since a
  // failing method must not show a second box.
  CCorvImageList list;
  auto bitmap = MakeBitmap({"rr"});
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  EXPECT_FALSE(list.Create(2, 1, 0, 1, 1));
  EXPECT_EQ(list.Add(bitmap.get(), nullptr), -1);
  EXPECT_EQ(list.AddMasked(bitmap.get(), 0), -1);
  EXPECT_EQ(list.AddIcon(nullptr), -1);
  EXPECT_FALSE(list.Draw(0, &dc, 0, 0, ILD_NORMAL));
  EXPECT_EQ(list.GetImageCount(), 0);
  EXPECT_EQ(list.GetBkColor(), CLR_NONE);
  EXPECT_FALSE(list.LoadBitmapA(nullptr, "STRIP", 2, 1, CLR_NONE));
  EXPECT_FALSE(list.DragMove(0, 0));
  EXPECT_FALSE(list.EndDrag());
  EXPECT_TRUE(list.Destroy());
  EXPECT_EQ(platform::RecordedMessageBoxes().size(), 1u);
  platform::ClearRecordedMessageBoxes();
}

TEST_F(MissingModuleTest, OwnModeNeedsNoModule) {
  platform::ClearRecordedMessageBoxes();
  // Major 3 selects own mode, where the missing module is not looked for: no box appears and
  // Create works.
  UseSettings({{"version", "3.51"}});
  EXPECT_FALSE(glyphkit_testing::SharedLibraryMode());
  EXPECT_TRUE(platform::RecordedMessageBoxes().empty());
  CCorvImageList list;
  EXPECT_TRUE(list.Create(2, 1, 0, 1, 1));
}

}  // namespace
