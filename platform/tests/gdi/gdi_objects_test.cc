// GDI objects: their own handle table, bitmap bits and formats, DC selection rules, icons,
// bitmap resources of catalogs and the PNG dump.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>

#include "gdi_test_util.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/mfc.h"
#include "testing/test_instance.h"

namespace {

using gdi_test::Join;
using gdi_test::MakeBitmap;
using gdi_test::SelectedBitmap;

class GdiObjectsTest : public ::testing::Test {
 protected:
  // Settings and files written by one test, such as the screen depth, stay in its own root.
  platform_test::TemporaryInstance instance_;
};

TEST_F(GdiObjectsTest, BitmapsAreFreedByDeleteObjectOnly) {
  HBITMAP bitmap = CreateBitmap(4, 4, 1, 1, nullptr);
  ASSERT_NE(bitmap, nullptr);
  // Clears the error, so the code checked below must come from CloseHandle.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(bitmap));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  HDC dc = CreateCompatibleDC(nullptr);
  // SelectObject returns the bitmap that the DC held before. It has to be selected back, as a
  // bitmap cannot be deleted while a DC holds it.
  HGDIOBJ original = SelectObject(dc, bitmap);
  ASSERT_NE(original, nullptr);
  EXPECT_FALSE(DeleteObject(bitmap));  // still selected
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  HDC other = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(other, bitmap), nullptr);  // one DC at a time
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  EXPECT_EQ(SelectObject(dc, original), bitmap);
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_FALSE(DeleteObject(bitmap));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_TRUE(DeleteDC(other));
  EXPECT_FALSE(DeleteDC(dc));
}

TEST_F(GdiObjectsTest, MfcOwnersFreeWhatTheyHoldUnlessDetached) {
  // Declared outside the block so that it outlives the owners and shows which bitmap their
  // destructors left alone.
  HBITMAP kept = nullptr;
  {
    CDC dc;
    ASSERT_TRUE(dc.CreateCompatibleDC(nullptr));
    CBitmap bitmap, detached;
    ASSERT_TRUE(bitmap.CreateBitmap(2, 2, 1, 24, nullptr));
    ASSERT_TRUE(detached.CreateCompatibleBitmap(&dc, 2, 2));  // monochrome, as the DC's bitmap
    BITMAP info{};
    ASSERT_EQ(detached.GetBitmap(&info), int(sizeof info));
    EXPECT_EQ(info.bmBitsPixel, 1);
    // Refused, because taking a second handle would lose the first; the other object goes on
    // owning its bitmap.
    EXPECT_FALSE(bitmap.Attach(detached.m_hObject));  // already holds one
    HGDIOBJ previous = dc.SelectObject(&bitmap);
    EXPECT_FALSE(bitmap.DeleteObject());  // selected: refused and still held
    EXPECT_NE(bitmap.m_hObject, nullptr);
    // Takes the bitmap out of the DC, so that its owner's destructor is able to free it.
    dc.SelectObject(previous);
    // Detach hands the bitmap to this test, which must now delete it itself.
    kept = static_cast<HBITMAP>(detached.Detach());
  }
  BITMAP info{};
  EXPECT_EQ(GetObjectA(kept, sizeof info, &info), int(sizeof info));  // the detached one lives
  EXPECT_TRUE(DeleteObject(kept));
  EXPECT_EQ(AfxGetResourceHandle(), GetModuleHandleA(nullptr));
}

TEST_F(GdiObjectsTest, FormatsAreMonochromeOrTheScreensDepth) {
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 24);
  EXPECT_EQ(GetDeviceCaps(dc, PLANES), 1);
  // Eight bits a pixel is neither monochrome nor the screen's 24, so it is refused.
  EXPECT_EQ(CreateBitmap(4, 4, 1, 8, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateBitmap(0, 4, 1, 1, nullptr), nullptr);
  // A fresh memory DC holds a monochrome bitmap, so its compatible bitmaps are monochrome.
  HBITMAP mono = CreateCompatibleBitmap(dc, 3, 3);
  BITMAP info{};
  ASSERT_EQ(GetObjectA(mono, sizeof info, &info), int(sizeof info));
  EXPECT_EQ(info.bmBitsPixel, 1);
  HBITMAP colour = CreateBitmap(3, 3, 1, 24, nullptr);
  HGDIOBJ original = SelectObject(dc, colour);
  // The same call as for the monochrome bitmap now gives 24 bits, as the format follows the bitmap
  // selected in the DC.
  HBITMAP compatible = CreateCompatibleBitmap(dc, 3, 3);
  ASSERT_EQ(GetObjectA(compatible, sizeof info, &info), int(sizeof info));
  EXPECT_EQ(info.bmBitsPixel, 24);
  SelectObject(dc, original);
  for (HBITMAP b : {mono, colour, compatible}) DeleteObject(b);
  DeleteDC(dc);
  // The setting is read for a new DC, and 32 bits then becomes a format that CreateBitmap accepts.
  ASSERT_TRUE(platform::WriteSetting("screendepth", "32"));
  dc = CreateCompatibleDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 32);
  HBITMAP deep = CreateBitmap(2, 2, 1, 32, nullptr);
  EXPECT_NE(deep, nullptr);
  DeleteObject(deep);
  DeleteDC(dc);
}

TEST_F(GdiObjectsTest, BitsUseTheWordAlignedRowLayout) {
  // Monochrome: 1 bit a pixel, top bit first, rows padded to 2 bytes.
  const BYTE mono_bits[] = {0xA0, 0x00, 0x5F, 0xFF};
  HBITMAP mono = CreateBitmap(3, 2, 1, 1, mono_bits);
  // 0xA0 is 1010 0000, whose top three bits give "#.#"; 0x5F is 0101 1111 and gives ".#.". The
  // other bits lie beyond the width of 3.
  EXPECT_EQ(platform::BitmapAsText(mono), "#.#\n.#.\n");
  BYTE back[4] = {};
  EXPECT_EQ(GetBitmapBits(mono, sizeof back, back), 4);
  EXPECT_EQ(back[0], 0xA0);
  // The second row was given as 0x5F but comes back as 0x40: the bits past the width are not kept.
  EXPECT_EQ(back[2], 0x40);
  // Colour: blue, green, red; 3 pixels are 9 bytes, padded to 10.
  const BYTE colour_bits[] = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0};
  HBITMAP colour = CreateBitmap(3, 1, 1, 24, colour_bits);
  EXPECT_EQ(platform::BitmapAsText(colour, gdi_test::Colours()), "rgb\n");
  // No buffer and a count of 0 ask for the size: 3 pixels of 3 bytes are 9, rounded up to the even
  // 10.
  EXPECT_EQ(GetBitmapBits(colour, 0, nullptr), 10);
  BITMAP info{};
  GetObjectA(colour, sizeof info, &info);
  EXPECT_EQ(info.bmWidthBytes, 10);
  DeleteObject(mono);
  DeleteObject(colour);
}

TEST_F(GdiObjectsTest, IconsKeepColourAndMaskAndDrawThroughTheMask) {
  // Mask: left column transparent (1); colour: red everywhere but black on the left.
  HBITMAP colour = MakeBitmap({"krr", "krr"}, false);
  HBITMAP mask = MakeBitmap({"#..", "#.."}, true);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  ASSERT_NE(icon, nullptr);
  // The icon keeps its own copies, so drawing it still works after the source bitmaps are gone.
  DeleteObject(colour);
  DeleteObject(mask);
  SelectedBitmap screen(MakeBitmap({"bbbb", "bbbb"}, false));
  ASSERT_TRUE(DrawIcon(screen.dc(), 1, 0, icon));
  // The icon starts at column 1. Its transparent left column leaves the blue there, and its two
  // red columns land on 2 and 3.
  EXPECT_EQ(screen.text(), Join({"bbrr", "bbrr"}));
  ICONINFO copy{};
  // The two bitmaps returned are new ones that the caller must delete.
  ASSERT_TRUE(GetIconInfo(icon, &copy));
  EXPECT_EQ(platform::BitmapAsText(copy.hbmMask), "#..\n#..\n");
  EXPECT_EQ(platform::BitmapAsText(copy.hbmColor, gdi_test::Colours()), "krr\nkrr\n");
  DeleteObject(copy.hbmMask);
  DeleteObject(copy.hbmColor);
  // CreateIcon takes the rows in the bitmap layout.
  const BYTE and_bits[] = {0x80, 0};
  // A black pixel and then a white one. With the mask above, the green stays on the left and white
  // is drawn on the right: "gw".
  const BYTE xor_bits[] = {0, 0, 0, 255, 255, 255, 0, 0};
  HICON made = CreateIcon(nullptr, 2, 1, 1, 24, and_bits, xor_bits);
  ASSERT_NE(made, nullptr);
  SelectedBitmap line(MakeBitmap({"gg"}, false));
  // A width and height of 0 without DI_DEFAULTSIZE draw the icon at its own size.
  ASSERT_TRUE(DrawIconEx(line.dc(), 0, 0, made, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(line.text(), "gw\n");
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_TRUE(DestroyIcon(made));
  EXPECT_FALSE(DestroyIcon(made));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(GdiObjectsTest, CatalogBitmapsLoadByNumberAndByName) {
  // The characters of a grid mean only what its colour lines say: "." is black here and therefore
  // prints as "k" below.
  std::ofstream(instance_.root() + "/strip.grid") << "# two pixels\nsize 3 2\n"
                                                     "colour r FF0000\ncolour . 000000\n"
                                                     "rows\nr.r\n.r.\n";
  std::ofstream(instance_.root() + "/mask.grid") << "size 2 1\nmono\ncolour # FFFFFF\n"
                                                    "colour . 000000\nrows\n#.\n";
  std::ofstream(instance_.root() + "/pictures.cat")
      << "[strings]\n1 = text\n[bitmaps]\n101 = strip.grid\nMask = mask.grid\n";
  HMODULE module = LoadLibraryA((instance_.root() + "/pictures.cat").c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  HBITMAP strip = LoadBitmapA(module, MAKEINTRESOURCEA(101));
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(platform::BitmapAsText(strip, gdi_test::Colours()), "rkr\nkrk\n");
  BITMAP info{};
  GetObjectA(strip, sizeof info, &info);
  EXPECT_EQ(info.bmBitsPixel, 24);
  // A name made of "#" and digits stands for the number, so this finds the same entry as 101.
  HBITMAP by_text = LoadBitmapA(module, "#101");
  EXPECT_NE(by_text, nullptr);
  // The catalog spells the name "Mask", so the lookup ignores case.
  HBITMAP mask = LoadBitmapA(module, "MASK");
  ASSERT_NE(mask, nullptr);
  GetObjectA(mask, sizeof info, &info);
  EXPECT_EQ(info.bmBitsPixel, 1);
  EXPECT_EQ(platform::BitmapAsText(mask), "#.\n");
  // Scaling from 3 to 6 pixels wide doubles each column, so "rkr" becomes "rrkkrr"; the height
  // stays at 2.
  HANDLE scaled = LoadImageA(module, MAKEINTRESOURCEA(101), IMAGE_BITMAP, 6, 2, LR_DEFAULTCOLOR);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(platform::BitmapAsText(static_cast<HBITMAP>(scaled), gdi_test::Colours()),
            "rrkkrr\nkkrrkk\n");
  SetLastError(0);
  // The catalog has bitmaps but no 102, so the name is what is missing. The program's own module,
  // asked below, fails with the code for missing data.
  EXPECT_EQ(LoadBitmapA(module, MAKEINTRESOURCEA(102)), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(LoadBitmapA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(101)), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
  for (HANDLE b : {HANDLE(strip), HANDLE(by_text), HANDLE(mask), scaled}) DeleteObject(b);
  FreeLibrary(module);
}

TEST_F(GdiObjectsTest, AMalformedGridMakesTheCatalogMalformed) {
  struct Case {
    const char* grid;
    const char* problem;
  };
  const Case cases[] = {
      {"size 2 1\ncolour r FF0000\nrows\nr\n", "line 4: a row of the wrong width"},
      {"size 2 1\ncolour r FF0000\nrows\nrx\n", "line 4: no colour for 'x'"},
      {"size 1 2\ncolour r FF0000\nrows\nr\n", "fewer rows than size"},
      {"size 1 1\nmono\ncolour r FF0000\nrows\nr\n", "a mono grid has only black and white"},
      {"colour r FF00\n", "line 1: colour needs a character and RRGGBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grid);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // catalog is checked.
    std::ofstream(instance_.root() + "/bad.grid") << c.grid;
    std::string catalog = instance_.root() + "/bad.cat";
    std::ofstream(catalog) << "[bitmaps]\n7 = bad.grid\n";
    std::string problem;
    EXPECT_FALSE(platform::CheckCatalogFile(catalog, &problem));
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // Loading refuses what the check refused, but reports one general code without the reason.
    EXPECT_EQ(LoadLibraryA(catalog.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
  }
  std::ofstream(instance_.root() + "/missing.cat") << "[bitmaps]\n7 = nowhere.grid\n";
  std::string problem;
  EXPECT_FALSE(platform::CheckCatalogFile(instance_.root() + "/missing.cat", &problem));
  EXPECT_NE(problem.find("line 2: cannot read"), std::string::npos) << problem;
}

TEST_F(GdiObjectsTest, ThePngDumpHoldsThePixels) {
  HBITMAP bitmap = MakeBitmap({"rg", "bw"}, false);
  std::string path = instance_.root() + "/dump.png";
  ASSERT_TRUE(platform::SaveBitmapPng(bitmap, path)) << GetLastError();
  png_image image{};
  // libpng refuses the image unless the version is set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  // The format is chosen after the header is read and before PNG_IMAGE_SIZE, which depends on it:
  // 2 x 2 pixels of 3 bytes make 12.
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  // Red, green, then blue, white: the top row comes first and the bytes are in RGB order, the
  // reverse of the bitmap's own blue, green, red.
  const std::vector<png_byte> want = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  EXPECT_EQ(pixels, want);
  DeleteObject(bitmap);
  EXPECT_FALSE(platform::SaveBitmapPng(bitmap, path));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
