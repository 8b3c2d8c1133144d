// Own mode's storage: creation, growth, every way of adding and replacing, removal, image
// information, loading from a bitmap resource, and the refusals of bad sizes and indexes.
#include <fstream>

#include "test_support.h"

namespace {

using glyphkit_test::Canvas;
using glyphkit_test::kMagenta;
using glyphkit_test::MakeBitmap;
using glyphkit_test::Text;

// Tests read a list back through its public calls: Drawn gives the pixels of one image, Capacity
// the number of slots. An ASSERT that fails in SetUp keeps the test body from running, so no test
// here runs in shared library mode.
class OwnListTest : public glyphkit_test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_FALSE(glyphkit_testing::SharedLibraryMode());
  }
  // The image at `index` drawn alone on a black canvas of its size.
  static std::string Drawn(CCorvImageList& list, int index, int cx, int cy) {
    // On black, a transparent pixel and an opaque black one both read 'k'. A test that must tell
    // them apart needs a canvas of another colour, as the icon test uses.
    Canvas canvas(std::vector<std::string>(size_t(cy), std::string(size_t(cx), 'k')));
    // EXPECT, because ASSERT returns without a value and cannot stand in a function that returns a
    // string.
    EXPECT_TRUE(list.Draw(index, canvas.dc(), 0, 0, ILD_NORMAL));
    return canvas.text();
  }
  // Probes GetImageInfo upwards from 0 until it refuses. It answers for free slots too, so this
  // counts the room in the list and not its images; a destroyed list gives 0.
  static int Capacity(CCorvImageList& list) {
    CorvImageInfo info{};
    int slots = 0;
    while (list.GetImageInfo(slots, &info)) ++slots;
    return slots;
  }
};

// Growth goes in whole steps of the grow value: 10 images in 4 slots lack 6, which takes two steps
// of 4, so 4 + 8 = 12.
TEST_F(OwnListTest, AStripOfTenGrowsACapacityOfFourToTwelve) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(16, 16, ILC_MASK, 4, 4));
  EXPECT_EQ(list.GetImageCount(), 0);
  EXPECT_EQ(Capacity(list), 4);
  // Ten 16-pixel images, each its own colour in its first column.
  std::vector<std::string> rows(16, std::string(160, 'k'));
  const char colours[] = "rgbywcmrgb";
  // Image i starts at x = i * 16, so image 3 has its marker at x = 48, in the top row.
  for (int i = 0; i < 10; ++i) rows[0][size_t(i) * 16] = colours[i];
  auto strip = MakeBitmap(rows);
  auto mask = MakeBitmap(std::vector<std::string>(16, std::string(160, '.')), true);
  // Add returns the index of the first image it stored, so 0 here and 10 for the second strip.
  EXPECT_EQ(list.Add(strip.get(), mask.get()), 0);
  EXPECT_EQ(list.GetImageCount(), 10);
  EXPECT_EQ(Capacity(list), 12);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Drawn(list, i, 16, 16)[0], colours[i]);
  }
  EXPECT_EQ(list.Add(strip.get(), mask.get()), 10);  // 20 needed: 12 + 2 x 4
  EXPECT_EQ(Capacity(list), 20);
}

// The strip is 10 pixels wide, so it holds five 2-pixel images. One slot plus four steps of 1
// makes exactly 5.
TEST_F(OwnListTest, AGrowBelowOneCountsAsOneAndGrowthIsComputedAtOnce) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 1, 0, 1, 0));
  auto strip = MakeBitmap({"rrggbbyyww"});
  EXPECT_EQ(list.Add(strip.get(), nullptr), 0);
  EXPECT_EQ(list.GetImageCount(), 5);
  EXPECT_EQ(Capacity(list), 5);
  EXPECT_EQ(Drawn(list, 4, 2, 1), "ww\n");
  // Create on a list in use replaces it. An initial size of -3 counts as 1, just as a grow below
  // one does.
  ASSERT_TRUE(list.Create(2, 1, 0, -3, -1));
  EXPECT_EQ(Capacity(list), 1);
}

TEST_F(OwnListTest, SizesBelowOneAndUnallocatableListsAreRefused) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 2, 0, 1, 1));
  for (auto [cx, cy] : {std::pair{0, 16}, std::pair{16, 0}, std::pair{-4, 16}}) {
    SCOPED_TRACE(cx);
    // Cleared so that the code checked below must come from this Create and not from the round
    // before.
    SetLastError(0);
    EXPECT_FALSE(list.Create(cx, cy, ILC_MASK, 4, 4));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(Capacity(list), 1);  // a refused Create leaves the list as it was
  // Here the sizes are valid and the failure comes later, at the allocation, when the old list is
  // already gone: capacity falls to 0, unlike after the refusals above.
  EXPECT_FALSE(list.Create(16, 16, ILC_MASK, 100000, 4));  // no bitmap that wide
  EXPECT_EQ(list.GetImageCount(), 0);
  EXPECT_EQ(Capacity(list), 0);
  ASSERT_TRUE(list.Create(16, 16, 0, 1024, 1));
  auto image = MakeBitmap(std::vector<std::string>(16, std::string(16, 'r')));
  // ASSERT ends the test at the first wrong index instead of reporting up to 1024 failures.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(list.Add(image.get(), nullptr), i);
  // The full list is 1024 * 16 = 16384 pixels wide; one more slot would need 16400. The failed
  // growth must leave the stored images counted.
  EXPECT_EQ(list.Add(image.get(), nullptr), -1);  // growing past the widest bitmap
  EXPECT_EQ(list.GetImageCount(), 1024);
}

TEST_F(OwnListTest, AddNeedsAMaskForAMaskedListAndTakesARectangle) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 1, ILC_MASK, 1, 1));
  auto strip = MakeBitmap({"rrggbb"});
  auto mask = MakeBitmap({"......"}, true);
  EXPECT_EQ(list.Add(strip.get(), nullptr), -1);
  // The rectangle's right edge is inclusive: columns 2 to 5 are 5 - 2 + 1 = 4 pixels, two images,
  // "gg" and "bb".
  EXPECT_EQ(list.Add(strip.get(), mask.get(), RECT{2, 0, 5, 0}), 0);
  EXPECT_EQ(list.GetImageCount(), 2);
  EXPECT_EQ(Drawn(list, 0, 2, 1), "gg\n");
  EXPECT_EQ(list.Add(strip.get(), mask.get(), RECT{0, 0, 0, 0}), -1);  // narrower than one image
  // Columns 0 to 3 hold "rrgg", which become images 2 and 3; the result is the first of them.
  EXPECT_EQ(list.AddMasked(strip.get(), RGB(0, 255, 0), RECT{0, 0, 3, 0}), 2);
  EXPECT_EQ(Drawn(list, 3, 2, 1), "kk\n");  // green became transparent over black
}

TEST_F(OwnListTest, RemovingImageZeroMovesTheLaterImagesDown) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 1, ILC_MASK, 3, 1));
  auto strip = MakeBitmap({"rrggbm"});
  ASSERT_EQ(list.AddMasked(strip.get(), kMagenta), 0);
  ASSERT_TRUE(list.Remove(0));
  EXPECT_EQ(list.GetImageCount(), 2);
  EXPECT_EQ(Drawn(list, 0, 2, 1), "gg\n");
  EXPECT_EQ(Drawn(list, 1, 2, 1), "bk\n");  // the mask moved with its image
  // Index 2 was valid before the removal and is now one past the end.
  EXPECT_FALSE(list.Remove(2));
  EXPECT_FALSE(list.Remove(-1));
  EXPECT_EQ(list.GetImageCount(), 2);
}

TEST_F(OwnListTest, ReplaceAndStretchVariants) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(2, 1, ILC_MASK, 2, 1));
  auto strip = MakeBitmap({"rrgg"});
  ASSERT_EQ(list.AddMasked(strip.get(), kMagenta), 0);
  // Twice the list's image size each way, so the plain and the stretching calls must give
  // different results.
  auto big = MakeBitmap({"bbyy", "bbyy"});
  auto big_mask = MakeBitmap({"..##", "..##"}, true);
  // The top-left 2 x 1 of the bitmap.
  EXPECT_TRUE(list.Replace(0, big.get(), big_mask.get()));
  EXPECT_EQ(Drawn(list, 0, 2, 1), "bb\n");
  // The whole bitmap shrunk: the first pixel of each block, the mask ANDed (opaque wins).
  EXPECT_TRUE(list.StretchAndReplace(1, big.get(), big_mask.get()));
  EXPECT_EQ(Drawn(list, 1, 2, 1), "bk\n");
  // The left 2 x 2 block has one red pixel, its first, and three magenta ones. It still shrinks to
  // opaque red; the right block, all magenta, becomes transparent.
  auto mixed = MakeBitmap({"rmmm", "mmmm"});
  EXPECT_TRUE(list.StretchAndReplaceMasked(1, mixed.get(), kMagenta));
  EXPECT_EQ(Drawn(list, 1, 2, 1), "rk\n");
  EXPECT_TRUE(list.ReplaceMasked(0, mixed.get(), kMagenta));
  EXPECT_EQ(Drawn(list, 0, 2, 1), "rk\n");
  EXPECT_EQ(list.StretchAndAdd(big.get(), big_mask.get()), 2);  // grows when full
  EXPECT_EQ(list.StretchAndAddMasked(mixed.get(), kMagenta), 3);
  EXPECT_EQ(Drawn(list, 3, 2, 1), "rk\n");
  EXPECT_EQ(list.StretchAndAdd(big.get(), nullptr), -1);
  // The list now holds images 0 to 3, so 4 is the first index past the end.
  for (int bad : {-1, 4}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(list.Replace(bad, big.get(), big_mask.get()));
    EXPECT_FALSE(list.ReplaceMasked(bad, big.get(), kMagenta));
    EXPECT_FALSE(list.StretchAndReplace(bad, big.get(), big_mask.get()));
    EXPECT_FALSE(list.StretchAndReplaceMasked(bad, big.get(), kMagenta));
  }
  // Index 0 is valid, so it is the missing mask that makes a masked list refuse.
  EXPECT_FALSE(list.Replace(0, big.get(), nullptr));
}

TEST_F(OwnListTest, IconsAreStretchedInWithTheirMasks) {
  auto colour = MakeBitmap({"krrk"});
  auto mask = MakeBitmap({"#..#"}, true);
  ICONINFO info{TRUE, 0, 0, static_cast<HBITMAP>(mask->m_hObject),
                static_cast<HBITMAP>(colour->m_hObject)};
  // CreateIconIndirect copies both bitmaps, so colour and mask remain owners of theirs.
  HICON icon = CreateIconIndirect(&info);
  ASSERT_NE(icon, nullptr);
  CCorvImageList list;
  ASSERT_TRUE(list.Create(4, 1, ILC_MASK, 1, 1));
  EXPECT_EQ(list.AddIcon(icon), 0);
  // Blue shows that the ends are transparent: '#' in the mask lets the canvas through, '.' is
  // opaque.
  Canvas canvas({"bbbb"});
  ASSERT_TRUE(list.Draw(0, canvas.dc(), 0, 0, ILD_NORMAL));
  EXPECT_EQ(canvas.text(), "brrb\n");
  EXPECT_EQ(list.AddIcon(icon), 1);
  EXPECT_EQ(list.AddIcon(icon), 2);
  // ReplaceIcon returns the index it replaced (2, not TRUE) and -1 appends.
  EXPECT_EQ(list.ReplaceIcon(2, icon), 2);
  EXPECT_EQ(list.ReplaceIcon(-1, icon), 3);
  EXPECT_EQ(list.GetImageCount(), 4);
  // The append above made the count 4, so index 4 is out of range. Of the negative indexes tried,
  // -1 appends and -2 is refused.
  EXPECT_EQ(list.ReplaceIcon(4, icon), -1);
  EXPECT_EQ(list.ReplaceIcon(-2, icon), -1);
  EXPECT_EQ(list.AddIcon(nullptr), -1);
  DestroyIcon(icon);
}

TEST_F(OwnListTest, AddFromImageListCopiesOneImageOfTheSameSize) {
  CCorvImageList source, copy, other_size;
  ASSERT_TRUE(source.Create(2, 1, ILC_MASK, 2, 1));
  auto strip = MakeBitmap({"rrgm"});
  ASSERT_EQ(source.AddMasked(strip.get(), kMagenta), 0);
  ASSERT_TRUE(copy.Create(2, 1, ILC_MASK, 1, 1));
  EXPECT_EQ(copy.AddFromImageList(&source, 1), 0);
  EXPECT_EQ(Drawn(copy, 0, 2, 1), "gk\n");
  // The list is full at one slot, so it has to grow while it is also the source of the copy.
  EXPECT_EQ(copy.AddFromImageList(&copy, 0), 1);  // from itself
  EXPECT_EQ(Drawn(copy, 1, 2, 1), "gk\n");
  EXPECT_EQ(copy.AddFromImageList(&source, 2), -1);
  EXPECT_EQ(copy.AddFromImageList(&source, -1), -1);
  ASSERT_TRUE(other_size.Create(3, 1, ILC_MASK, 1, 1));
  EXPECT_EQ(other_size.AddFromImageList(&source, 0), -1);
}

TEST_F(OwnListTest, ImageInfoAndRectanglesAreInclusive) {
  CCorvImageList list;
  ASSERT_TRUE(list.Create(3, 2, ILC_MASK, 2, 1));
  auto strip = MakeBitmap({"rrr", "rrr"});
  ASSERT_EQ(list.AddMasked(strip.get(), kMagenta), 0);
  CorvImageInfo info{};
  // Slot 1 of 3-pixel images spans x = 3 to 3 + 3 - 1 = 5, and a height of 2 gives bottom 1.
  ASSERT_TRUE(list.GetImageInfo(1, &info));  // a free slot still has its place
  EXPECT_EQ(info.rcImage.left, 3);
  EXPECT_EQ(info.rcImage.right, 5);
  EXPECT_EQ(info.rcImage.bottom, 1);
  EXPECT_EQ(info.nPlanes, 1);
  EXPECT_EQ(info.nBitsPixel, 24);
  ASSERT_NE(info.pMask, nullptr);
  EXPECT_FALSE(list.GetImageInfo(2, &info));
  EXPECT_FALSE(list.GetImageInfo(-1, &info));
  RECT rect{};
  ASSERT_TRUE(list.GetImageRect(0, &rect));
  EXPECT_EQ(rect.right, 2);
  // GetImageRect goes by the images stored, here 1, while GetImageInfo above goes by the 2 slots,
  // so index 1 passes there and fails here.
  EXPECT_FALSE(list.GetImageRect(1, &rect));
  EXPECT_FALSE(list.GetImageRect(-1, &rect));
  // SetBkColor returns the colour it replaces, which is CLR_NONE for a new list.
  EXPECT_EQ(list.SetBkColor(RGB(1, 2, 3)), CLR_NONE);
  EXPECT_EQ(list.GetBkColor(), RGB(1, 2, 3));
  ASSERT_TRUE(list.Destroy());
  EXPECT_EQ(list.GetImageCount(), 0);
  EXPECT_FALSE(list.GetImageInfo(0, &info));
}

TEST_F(OwnListTest, LoadBitmapCutsAResourceIntoImages) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // LoadLibraryA needs it. At a width of 2 the row splits into "rr", "gm" and "mm".
  std::ofstream(instance_.root() + "/strip.grid")
      << "size 6 1\ncolour r FF0000\ncolour g 00FF00\ncolour m FF00FF\nrows\nrrgmmm\n";
  std::ofstream(instance_.root() + "/pictures.cat") << "[bitmaps]\n101 = strip.grid\n";
  HMODULE module = LoadLibraryA((instance_.root() + "/pictures.cat").c_str());
  ASSERT_NE(module, nullptr);
  HINSTANCE before = AfxGetResourceHandle();
  CCorvImageList list;
  ASSERT_TRUE(list.LoadBitmapA(module, MAKEINTRESOURCEA(101), 2, 0, kMagenta));
  EXPECT_EQ(AfxGetResourceHandle(), before);  // switched for the load only
  EXPECT_EQ(list.GetImageCount(), 3);
  EXPECT_EQ(Capacity(list), 3);
  EXPECT_EQ(Drawn(list, 1, 2, 1), "gk\n");
  EXPECT_EQ(Drawn(list, 2, 2, 1), "kk\n");
  auto extra = MakeBitmap({"yy"});
  EXPECT_EQ(list.AddMasked(extra.get(), kMagenta), 3);  // a grow of 0 counts as 1
  EXPECT_EQ(Capacity(list), 4);
  CCorvImageList plain;
  // The same 6 pixels at a width of 3 make two images, and CLR_NONE as the mask colour creates the
  // list without a mask.
  ASSERT_TRUE(plain.LoadBitmapA(module, MAKEINTRESOURCEA(101), 3, 1, CLR_NONE));
  CorvImageInfo info{};
  ASSERT_TRUE(plain.GetImageInfo(0, &info));
  EXPECT_EQ(info.pMask, nullptr);
  EXPECT_EQ(plain.GetImageCount(), 2);
  // The catalogue has no bitmap 102. This failure comes after the old list was dropped, so the
  // count is 0; the width of 0 below is refused beforehand and leaves its list intact.
  EXPECT_FALSE(list.LoadBitmapA(module, MAKEINTRESOURCEA(102), 2, 1, kMagenta));
  EXPECT_EQ(list.GetImageCount(), 0);
  EXPECT_FALSE(plain.LoadBitmapA(module, MAKEINTRESOURCEA(101), 0, 1, kMagenta));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(plain.GetImageCount(), 2);
  FreeLibrary(module);
}

}  // namespace
