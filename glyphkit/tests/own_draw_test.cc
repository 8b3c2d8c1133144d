// Own mode's drawing: transparency by the mask colour, the background colour, ILD_MASK, overlays
// as a set of bits, stretched drawing, the colour overload, merging and icons; each also with the
// three-operation path of platforms without MaskBlt, which must give the same pixels.
#include "test_support.h"

namespace {

using glyphkit_test::Canvas;
using glyphkit_test::Join;
using glyphkit_test::kMagenta;
using glyphkit_test::MakeBitmap;

// Both ways of laying an image through its mask: MaskBlt, and the three raster operations of a
// Win32s platform (GetVersion bit 31).
class OwnDrawTest : public glyphkit_test::InstanceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (GetParam()) UseSettings({{"version", "3.10"}, {"platformid", "win32s"}});
    ASSERT_FALSE(glyphkit_testing::SharedLibraryMode());
    ASSERT_EQ(glyphkit_testing::NoMaskBlit(), GetParam());
  }
  // A masked list of 4 x 2 images from a strip whose magenta pixels are transparent.
  void MakeList(const std::vector<std::string>& strip) {
    ASSERT_TRUE(list_.Create(4, 2, ILC_MASK, 2, 2));
    auto bitmap = MakeBitmap(strip);
    ASSERT_EQ(list_.AddMasked(bitmap.get(), kMagenta), 0);
  }
  CCorvImageList list_;
};

TEST_P(OwnDrawTest, ExactlyTheMaskColourIsTransparentOverAColouredBackground) {
  MakeList({"rmgm", "mrrm"});
  Canvas canvas({"bbbbbb", "bbbbbb"});
  ASSERT_TRUE(list_.Draw(0, canvas.dc(), 1, 0, ILD_NORMAL));
  EXPECT_EQ(canvas.text(), Join({"brbgbb", "bbrrbb"}));
  // With a background colour and style 0 the transparent pixels take that colour...
  list_.SetBkColor(RGB(255, 255, 0));
  ASSERT_TRUE(list_.Draw(0, canvas.dc(), 1, 0, ILD_NORMAL));
  EXPECT_EQ(canvas.text(), Join({"brygyb", "byrryb"}));
  // ...and any other style lets the destination show through.
  Canvas second({"cccc", "cccc"});
  ASSERT_TRUE(list_.Draw(0, second.dc(), 0, 0, ILD_TRANSPARENT));
  EXPECT_EQ(second.text(), Join({"rcgc", "crrc"}));
}

TEST_P(OwnDrawTest, IldMaskDrawsTheMaskAndFailsOnAnUnmaskedList) {
  MakeList({"rmgm", "mrrm"});
  Canvas canvas({"bbbb", "bbbb"});
  ASSERT_TRUE(list_.Draw(0, canvas.dc(), 0, 0, ILD_MASK));
  EXPECT_EQ(canvas.text(), Join({"kwkw", "wkkw"}));  // the canvas's text and background colours
  CCorvImageList plain;
  ASSERT_TRUE(plain.Create(4, 2, 0, 1, 1));
  auto image = MakeBitmap({"rrrr", "gggg"});
  ASSERT_EQ(plain.Add(image.get(), nullptr), 0);
  Canvas untouched({"bbbb", "bbbb"});
  EXPECT_FALSE(plain.Draw(0, untouched.dc(), 0, 0, ILD_MASK));
  EXPECT_EQ(untouched.text(), Join({"bbbb", "bbbb"}));
  ASSERT_TRUE(plain.Draw(0, untouched.dc(), 0, 0, ILD_NORMAL));
  EXPECT_EQ(untouched.text(), Join({"rrrr", "gggg"}));
}

TEST_P(OwnDrawTest, OverlayBitsDrawOverlaysOneAndThreeInThatOrder) {
  // Image 0 the base, 1 overlay 1 (middle), 3 overlay 3 (right half, over overlay 1's right).
  MakeList({"rrrrmggmkkkkmmbb", "rrrrmggmkkkkmmbb"});
  ASSERT_EQ(list_.GetImageCount(), 4);
  ASSERT_TRUE(list_.SetOverlayImage(1, 1));
  ASSERT_TRUE(list_.SetOverlayImage(3, 3));
  Canvas canvas({"cccc", "cccc"});
  ASSERT_TRUE(list_.Draw(0, canvas.dc(), 0, 0, INDEXTOOVERLAYMASK(1) | INDEXTOOVERLAYMASK(4)));
  EXPECT_EQ(canvas.text(), Join({"rgbb", "rgbb"}));
  // Bit 0x200 names overlay 2, which has no image: nothing more is drawn.
  ASSERT_TRUE(list_.Draw(0, canvas.dc(), 0, 0, 0x100 | 0x200));
  EXPECT_EQ(canvas.text(), Join({"rggr", "rggr"}));
}

TEST_P(OwnDrawTest, BadOverlayNumbersAndIndexesAreRefused) {
  MakeList({"rrrr", "rrrr"});
  EXPECT_FALSE(list_.SetOverlayImage(0, 0));
  EXPECT_FALSE(list_.SetOverlayImage(0, 5));
  EXPECT_FALSE(list_.SetOverlayImage(-1, 1));
  EXPECT_FALSE(list_.SetOverlayImage(1, 1));
  EXPECT_TRUE(list_.SetOverlayImage(0, 4));
  Canvas canvas({"cccc", "cccc"});
  EXPECT_FALSE(list_.Draw(-1, canvas.dc(), 0, 0, ILD_NORMAL));
  EXPECT_FALSE(list_.Draw(1, canvas.dc(), 0, 0, ILD_NORMAL));
  EXPECT_FALSE(list_.Draw(-1, canvas.dc(), 0, 0, 4, 2, ILD_NORMAL));
  EXPECT_FALSE(list_.Draw(-1, canvas.dc(), 0, 0, RGB(0, 0, 0), ILD_NORMAL));
  EXPECT_FALSE(list_.Draw(0, canvas.dc(), 0, 0, 0, 2, ILD_NORMAL));
  EXPECT_EQ(list_.ExtractIconA(nullptr, -1), nullptr);
  EXPECT_EQ(canvas.text(), Join({"cccc", "cccc"}));
}

TEST_P(OwnDrawTest, StretchedDrawingScalesImageMaskAndOverlays) {
  MakeList({"rmmgmmbb", "rmmgmmbb"});
  ASSERT_TRUE(list_.SetOverlayImage(1, 2));
  Canvas canvas({"cccccccc", "cccccccc", "cccccccc", "cccccccc"});
  ASSERT_TRUE(list_.Draw(0, canvas.dc(), 0, 0, 8, 4, INDEXTOOVERLAYMASK(2) | 0x100));
  // Overlay 1 has no image and is skipped; overlay 2 (image 1) covers the right half.
  EXPECT_EQ(canvas.text(), Join({"rrccbbbb", "rrccbbbb", "rrccbbbb", "rrccbbbb"}));
  Canvas small({"kk"});
  ASSERT_TRUE(list_.Draw(0, small.dc(), 0, 0, 2, 1, ILD_TRANSPARENT));
  EXPECT_EQ(small.text(), "rk\n");
}

TEST_P(OwnDrawTest, TheColourOverloadDrawsOverAFillOfThatColour) {
  MakeList({"rmgm", "mrrm"});
  list_.SetBkColor(RGB(255, 255, 255));
  Canvas canvas({"bbbbb", "bbbbb"});
  ASSERT_TRUE(list_.Draw(0, canvas.dc(), 0, 0, RGB(255, 255, 0), ILD_NORMAL));
  EXPECT_EQ(canvas.text(), Join({"rygyb", "yrryb"}));
  Canvas second({"cccc", "cccc"});
  ASSERT_TRUE(list_.Draw(0, second.dc(), 0, 0, CLR_NONE, ILD_NORMAL));
  EXPECT_EQ(second.text(), Join({"rcgc", "crrc"}));
  EXPECT_EQ(list_.GetBkColor(), RGB(255, 255, 255));
}

TEST_P(OwnDrawTest, MergeLaysTheSecondImageOnTheFirst) {
  MakeList({"rrmm", "rrmm"});
  CCorvImageList masked, plain;
  ASSERT_TRUE(masked.Create(2, 1, ILC_MASK, 1, 1));
  auto dot = MakeBitmap({"gm"});
  ASSERT_EQ(masked.AddMasked(dot.get(), kMagenta), 0);
  ASSERT_TRUE(plain.Create(2, 1, 0, 1, 1));
  auto green = MakeBitmap({"gg"});
  ASSERT_EQ(plain.Add(green.get(), nullptr), 0);
  CCorvImageList merged;
  ASSERT_TRUE(merged.Merge(&list_, 0, &masked, 0, 1, 1));
  EXPECT_EQ(merged.GetImageCount(), 1);
  Canvas canvas({"bbbb", "bbbb"});
  ASSERT_TRUE(merged.Draw(0, canvas.dc(), 0, 0, ILD_NORMAL));
  EXPECT_EQ(canvas.text(), Join({"rrbb", "rgbb"}));
  // An unmasked second image is ORed in and makes its area opaque; either list may be this one.
  ASSERT_TRUE(list_.Merge(&list_, 0, &plain, 0, 2, 0));
  Canvas second({"bbbb", "bbbb"});
  ASSERT_TRUE(list_.Draw(0, second.dc(), 0, 0, ILD_NORMAL));
  EXPECT_EQ(second.text(), Join({"rrww", "rrbb"}));  // magenta | green is white
  EXPECT_FALSE(merged.Merge(&list_, 1, &plain, 0, 0, 0));
  EXPECT_FALSE(merged.Merge(&list_, 0, &plain, -1, 0, 0));
}

TEST_P(OwnDrawTest, ExtractIconMakesAnIconOfTheSystemSize) {
  MakeList({"rrmm", "mmrr"});
  HICON icon = list_.ExtractIconA(nullptr, 0);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP size{};
  GetObjectA(info.hbmColor, sizeof size, &size);
  EXPECT_EQ(size.bmWidth, 32);
  EXPECT_EQ(size.bmHeight, 32);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  Canvas canvas(std::vector<std::string>(32, std::string(32, 'b')));
  ASSERT_TRUE(DrawIcon(*canvas.dc(), 0, 0, icon));
  std::string text = canvas.text();
  auto at = [&](int x, int y) { return text[size_t(y) * 33 + size_t(x)]; };
  EXPECT_EQ(at(0, 0), 'r');
  EXPECT_EQ(at(31, 0), 'b');
  EXPECT_EQ(at(0, 31), 'b');
  EXPECT_EQ(at(31, 31), 'r');
  DestroyIcon(icon);
}

TEST_P(OwnDrawTest, AddIconKeepsTheIconsMaskUnlessMaskBltIsMissing) {
  // A 32 x 32 icon: opaque black on the left, opaque red on the right.
  std::string row = std::string(16, 'k') + std::string(16, 'r');
  auto colour = MakeBitmap(std::vector<std::string>(32, row));
  auto mask = MakeBitmap(std::vector<std::string>(32, std::string(32, '.')), true);
  ICONINFO info{TRUE, 0, 0, static_cast<HBITMAP>(mask->m_hObject),
                static_cast<HBITMAP>(colour->m_hObject)};
  HICON icon = CreateIconIndirect(&info);
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 1, ILC_MASK, 1, 1));
  ASSERT_EQ(list.AddIcon(icon), 0);
  Canvas canvas({"bb"});
  ASSERT_TRUE(list.Draw(0, canvas.dc(), 0, 0, ILD_NORMAL));
  // Without MaskBlt the icon goes through a drawing on black, and its black turns transparent.
  EXPECT_EQ(canvas.text(), GetParam() ? "br\n" : "kr\n");
  DestroyIcon(icon);
}

INSTANTIATE_TEST_SUITE_P(Blits, OwnDrawTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThreeOperations" : "MaskBlt";
                         });

}  // namespace
