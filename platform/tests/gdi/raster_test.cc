// The raster operations against tables computed here from their truth tables, format
// conversion by the DCs' colours, stretch modes, MaskBlt and clipping.
#include <gtest/gtest.h>

#include <random>

#include "gdi_test_util.h"
#include "platform/error.h"
#include "testing/test_instance.h"

namespace {

using gdi_test::Join;
using gdi_test::MakeBitmap;
using gdi_test::SelectedBitmap;

// Blits small bitmaps and compares the pixels that come out with results worked out in the test.
// Two tests run through all 256 truth tables, with Expected working out each pixel bit by bit; the
// others use small pictures whose outcome is written out by hand. The usual path is to make
// bitmaps with MakeBitmap or CreateBitmap, hold them in SelectedBitmap, which frees the DC and the
// bitmap together, set brush, colours or stretch mode on the DC, blit, and read back through
// text() or GetPixel. Tests share no bitmaps, and gtest builds the fixture's instance anew for
// each of them.
class RasterTest : public ::testing::Test {
 protected:
  platform_test::TemporaryInstance instance_;
};

// The result of truth table `rop` for one pixel: bit k of the result is the table's entry at
// index (pattern bit k << 2 | source bit k << 1 | destination bit k).
uint32_t Expected(int rop, uint32_t pattern, uint32_t source, uint32_t dest, int bits) {
  uint32_t result = 0;
  for (int k = 0; k < bits; ++k) {
    // With pattern 1, source 0 and destination 1 the index is 4 + 0 + 1 = 5. Entry 5 of table
    // 0xCC, a plain source copy, is 0, the same as the source bit.
    int index = int(((pattern >> k) & 1) << 2 | ((source >> k) & 1) << 1 | ((dest >> k) & 1));
    // Each answer goes back to the bit it came from. Bits from `bits` upwards stay 0, as in the
    // top byte of an RGB COLORREF.
    result |= uint32_t((rop >> index) & 1) << k;
  }
  return result;
}

TEST_F(RasterTest, EveryOperationFollowsItsTruthTableOnMonochromeBitmaps) {
  // Four pixels hold the four source/destination pairs; the brush gives the pattern bit.
  for (int pattern = 0; pattern < 2; ++pattern) {
    // Stock brushes belong to the system, so the test selects them without ever deleting them.
    HBRUSH brush = static_cast<HBRUSH>(GetStockObject(pattern ? WHITE_BRUSH : BLACK_BRUSH));
    for (int rop = 0; rop < 256; ++rop) {
      SCOPED_TRACE("rop " + std::to_string(rop) + " pattern " + std::to_string(pattern));
      SelectedBitmap source(MakeBitmap({"..##"}, true));
      SelectedBitmap dest(MakeBitmap({".#.#"}, true));
      SelectObject(dest.dc(), brush);
      // The table number sits in bits 16 to 23 of the operation code, so table 0x5A becomes
      // 0x005A0000. The low word stays 0: the blit has to work from the table byte alone.
      DWORD code = DWORD(rop) << 16;
      // The shift lines up table entries that differ only in the source bit, and 0x33 keeps the
      // four pairs 0/2, 1/3, 4/6 and 5/7. For 0xCC the result is 0x33, so the source matters and
      // BitBlt is needed; for 0xF0 it is 0, and PatBlt, which has no source, must do.
      BOOL done = ((rop >> 2) ^ rop) & 0x33 ? BitBlt(dest.dc(), 0, 0, 4, 1, source.dc(), 0, 0, code)
                                            : PatBlt(dest.dc(), 0, 0, 4, 1, code);
      ASSERT_TRUE(done) << GetLastError();
      std::string want;
      // The columns give source 0, 0, 1, 1 and destination 0, 1, 0, 1, matching the two pictures
      // above. Table 0x66, exclusive or, therefore wants ".##.".
      for (int x = 0; x < 4; ++x) want += Expected(rop, pattern, x >= 2, x % 2, 1) ? '#' : '.';
      EXPECT_EQ(dest.text(), want + "\n");
      // A new DC starts with the stock white brush, so this returns the DC to its first state
      // before it is deleted.
      SelectObject(dest.dc(), GetStockObject(WHITE_BRUSH));
    }
  }
}

TEST_F(RasterTest, EveryOperationWorksBitwiseOnColourPixels) {
  // The fixed seed gives the same colours on each run, so a failure under one table can be
  // repeated.
  std::mt19937 random(7);
  const int kSide = 3;
  for (int rop = 0; rop < 256; ++rop) {
    SCOPED_TRACE("rop " + std::to_string(rop));
    // The mask clears the top byte, leaving a plain RGB value that can be compared directly with
    // what GetPixel returns.
    COLORREF pattern = random() & 0xFFFFFF;
    HBRUSH brush = CreateSolidBrush(pattern);
    SelectedBitmap source(CreateBitmap(kSide, kSide, 1, 24, nullptr));
    SelectedBitmap dest(CreateBitmap(kSide, kSide, 1, 24, nullptr));
    // The blit overwrites the destination, so the colours from before it are kept here for
    // Expected.
    COLORREF s[kSide][kSide], d[kSide][kSide];
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        s[y][x] = random() & 0xFFFFFF;
        d[y][x] = random() & 0xFFFFFF;
        SetPixel(source.dc(), x, y, s[y][x]);
        SetPixel(dest.dc(), x, y, d[y][x]);
      }
    }
    HGDIOBJ old = SelectObject(dest.dc(), brush);
    // Here BitBlt takes every table, including those that ignore the source.
    ASSERT_TRUE(BitBlt(dest.dc(), 0, 0, kSide, kSide, source.dc(), 0, 0, DWORD(rop) << 16));
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        ASSERT_EQ(GetPixel(dest.dc(), x, y), Expected(rop, pattern, s[y][x], d[y][x], 24))
            << x << "," << y;
    // A brush must be out of the DC before it is deleted, so the old one goes back first.
    SelectObject(dest.dc(), old);
    DeleteObject(brush);
  }
}

// The expected pixels come from plain logic and not from Expected, so a named constant with the
// wrong value fails here even though the table tests, which use bare numbers, would pass.
TEST_F(RasterTest, NamedOperationsMeanWhatTheirNamesSay) {
  struct Case {
    const char* name;
    DWORD rop;
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    bool (*result)(bool p, bool s, bool d);
  };
  const Case cases[] = {
      {"SRCCOPY", SRCCOPY, [](bool, bool s, bool) { return s; }},
      {"SRCPAINT", SRCPAINT, [](bool, bool s, bool d) { return s || d; }},
      {"SRCAND", SRCAND, [](bool, bool s, bool d) { return s && d; }},
      {"SRCINVERT", SRCINVERT, [](bool, bool s, bool d) { return s != d; }},
      {"SRCERASE", SRCERASE, [](bool, bool s, bool d) { return s && !d; }},
      {"NOTSRCCOPY", NOTSRCCOPY, [](bool, bool s, bool) { return !s; }},
      {"NOTSRCERASE", NOTSRCERASE, [](bool, bool s, bool d) { return !(s || d); }},
      {"MERGECOPY", MERGECOPY, [](bool p, bool s, bool) { return p && s; }},
      {"MERGEPAINT", MERGEPAINT, [](bool, bool s, bool d) { return !s || d; }},
      {"PATCOPY", PATCOPY, [](bool p, bool, bool) { return p; }},
      {"PATPAINT", PATPAINT, [](bool p, bool s, bool d) { return p || !s || d; }},
      {"PATINVERT", PATINVERT, [](bool p, bool, bool d) { return p != d; }},
      {"DSTINVERT", DSTINVERT, [](bool, bool, bool d) { return !d; }},
      {"BLACKNESS", BLACKNESS, [](bool, bool, bool) { return false; }},
      {"WHITENESS", WHITENESS, [](bool, bool, bool) { return true; }},
  };
  for (const Case& c : cases) {
    for (int p = 0; p < 2; ++p) {
      SCOPED_TRACE(std::string(c.name) + " pattern " + std::to_string(p));
      SelectedBitmap source(MakeBitmap({"..##"}, true));
      SelectedBitmap dest(MakeBitmap({".#.#"}, true));
      SelectObject(dest.dc(), GetStockObject(p ? WHITE_BRUSH : BLACK_BRUSH));
      ASSERT_TRUE(BitBlt(dest.dc(), 0, 0, 4, 1, source.dc(), 0, 0, c.rop));
      std::string want;
      // For SRCERASE, source and not destination, only column 2 has source 1 and destination 0, so
      // the wanted row is "..#.".
      for (int x = 0; x < 4; ++x) want += c.result(p, x >= 2, x % 2) ? '#' : '.';
      EXPECT_EQ(dest.text(), want + "\n");
      SelectObject(dest.dc(), GetStockObject(WHITE_BRUSH));
    }
  }
}

TEST_F(RasterTest, ColourToMonochromeSetsThePixelsOfTheSourceBackground) {
  SelectedBitmap source(MakeBitmap({"rgbr", "kwrk"}, false));
  SelectedBitmap mask(CreateBitmap(4, 2, 1, 1, nullptr));
  // A pixel becomes 1 when it equals this colour and 0 otherwise. Red stands in columns 0 and 3 of
  // the first row and in column 2 of the second, which gives "#..#" and "..#.".
  SetBkColor(source.dc(), RGB(255, 0, 0));
  SetBkColor(mask.dc(), RGB(0, 255, 0));  // the destination's colours do not count
  ASSERT_TRUE(BitBlt(mask.dc(), 0, 0, 4, 2, source.dc(), 0, 0, SRCCOPY));
  EXPECT_EQ(mask.text(), "#..#\n..#.\n");
}

TEST_F(RasterTest, MonochromeToColourTakesTheDestinationsTextAndBackground) {
  SelectedBitmap mask(MakeBitmap({"#..#"}, true));
  SelectedBitmap dest(CreateBitmap(4, 1, 1, 24, nullptr));
  // Clear mask pixels take the text colour and set ones the background colour, so "#..#" turns
  // into yellow, blue, blue, yellow.
  SetTextColor(dest.dc(), RGB(0, 0, 255));
  SetBkColor(dest.dc(), RGB(255, 255, 0));
  SetTextColor(mask.dc(), RGB(255, 0, 0));  // the source's colours do not count
  ASSERT_TRUE(BitBlt(dest.dc(), 0, 0, 4, 1, mask.dc(), 0, 0, SRCCOPY));
  EXPECT_EQ(dest.text(), "ybby\n");
}

TEST_F(RasterTest, StretchModesDecideWhatShrinkingKeeps) {
  struct Case {
    int mode;
    const char* want;
  };
  // Pairs of source pixels (.#, ##, .., #.) shrink to one pixel each.
  const Case cases[] = {{BLACKONWHITE, ".#.."},  // AND: black wins
                        {WHITEONBLACK, "##.#"},  // OR: white wins
                        {COLORONCOLOR, ".#.#"},  // the first of each pair
                        {HALFTONE, ".#.#"}};     // monochrome: as COLORONCOLOR
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SelectedBitmap source(MakeBitmap({".###..#."}, true));
    SelectedBitmap dest(CreateBitmap(4, 1, 1, 1, nullptr));
    // The call returns the mode it replaces. Each round has a new DC, so that is the default
    // BLACKONWHITE whatever the round before had set.
    ASSERT_EQ(SetStretchBltMode(dest.dc(), c.mode), BLACKONWHITE);
    ASSERT_TRUE(StretchBlt(dest.dc(), 0, 0, 4, 1, source.dc(), 0, 0, 8, 1, SRCCOPY));
    EXPECT_EQ(dest.text(), std::string(c.want) + "\n");
  }
}

TEST_F(RasterTest, StretchingUpRepeatsPixelsAndHalftoneAveragesColours) {
  SelectedBitmap source(MakeBitmap({"rb", "gk"}, false));
  SelectedBitmap big(CreateBitmap(4, 4, 1, 24, nullptr));
  SetStretchBltMode(big.dc(), COLORONCOLOR);
  // Going from 2x2 to 4x4, each source pixel fills a 2x2 square.
  ASSERT_TRUE(StretchBlt(big.dc(), 0, 0, 4, 4, source.dc(), 0, 0, 2, 2, SRCCOPY));
  EXPECT_EQ(big.text(), Join({"rrbb", "rrbb", "ggkk", "ggkk"}));
  SelectedBitmap small(CreateBitmap(1, 1, 1, 24, nullptr));
  SetStretchBltMode(small.dc(), HALFTONE);
  ASSERT_TRUE(StretchBlt(small.dc(), 0, 0, 1, 1, source.dc(), 0, 0, 2, 2, SRCCOPY));
  // Each channel is 255 in just one of the four source pixels, and 255 / 4 = 63.75 is cut to 63,
  // not rounded to 64.
  EXPECT_EQ(GetPixel(small.dc(), 0, 0), RGB(63, 63, 63));
  // A negative width is refused here and not taken as a request to mirror the picture.
  EXPECT_FALSE(StretchBlt(small.dc(), 0, 0, -1, 1, source.dc(), 0, 0, 2, 2, SRCCOPY));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(RasterTest, MaskBltTakesTheBackgroundOperationWhereTheMaskIsClear) {
  SelectedBitmap source(MakeBitmap({"rrrr"}, false));
  SelectedBitmap dest(MakeBitmap({"bbbb"}, false));
  // MaskBlt takes the mask as a bitmap handle, so it needs no DC and the test deletes it itself.
  // In 0xCCAA0000 the top byte, 0xCC, is the background table that copies the source, and the
  // next, 0xAA, is the foreground table that keeps the destination.
  HBITMAP mask = MakeBitmap({"#..#"}, true);
  // Source where the mask is clear, destination where it is set.
  ASSERT_TRUE(MaskBlt(dest.dc(), 0, 0, 4, 1, source.dc(), 0, 0, mask, 0, 0, 0xCCAA0000u));
  EXPECT_EQ(dest.text(), "brrb\n");
  // MAKEROP4(fore, back): fore where set.
  ASSERT_TRUE(MaskBlt(dest.dc(), 0, 0, 4, 1, source.dc(), 0, 0, mask, 1, 0,
                      MAKEROP4(WHITENESS, BLACKNESS)));
  // The mask is read from column 1, so destination columns 0 to 3 see mask pixels 1 to 4: clear,
  // clear, set, outside.
  EXPECT_EQ(dest.text(), "kkwk\n");  // mask pixel 4 lies outside the mask: clear
  // A mask has to be monochrome; a bitmap of depth 24 is refused.
  HBITMAP colour = CreateBitmap(4, 1, 1, 24, nullptr);
  EXPECT_FALSE(MaskBlt(dest.dc(), 0, 0, 4, 1, source.dc(), 0, 0, colour, 0, 0, 0xCCAA0000u));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  DeleteObject(colour);
  DeleteObject(mask);
}

TEST_F(RasterTest, BlitsClipToTheDestinationAndTheSource) {
  SelectedBitmap source(MakeBitmap({"rg", "by"}, false));
  SelectedBitmap dest(MakeBitmap({"kkk", "kkk", "kkk"}, false));
  // Hanging over the destination's top-left edge: only the source's last pixel lands.
  ASSERT_TRUE(BitBlt(dest.dc(), -1, -1, 2, 2, source.dc(), 0, 0, SRCCOPY));
  EXPECT_EQ(dest.text(), Join({"ykk", "kkk", "kkk"}));
  // Reading past the source's right and bottom edges leaves those pixels alone.
  ASSERT_TRUE(BitBlt(dest.dc(), 1, 1, 3, 3, source.dc(), 1, 1, SRCCOPY));
  EXPECT_EQ(dest.text(), Join({"ykk", "kyk", "kkk"}));
  // Each source pixel covers 150x150 of the target area, so the nine visible pixels all lie within
  // the red one.
  ASSERT_TRUE(StretchBlt(dest.dc(), 0, 0, 300, 300, source.dc(), 0, 0, 2, 2, SRCCOPY));
  EXPECT_EQ(dest.text(), Join({"rrr", "rrr", "rrr"}));
  // Rows -5 to 0 and columns 2 to 101 are asked for; only the pixel in column 2 of row 0 lies
  // inside the bitmap.
  ASSERT_TRUE(PatBlt(dest.dc(), 2, -5, 100, 6, BLACKNESS));
  EXPECT_EQ(dest.text(), Join({"rrk", "rrr", "rrr"}));
}

TEST_F(RasterTest, ABlitWithinOneBitmapReadsThePixelsAsTheyWere) {
  SelectedBitmap strip(MakeBitmap({"rgbk"}, false));
  // Source and destination overlap. Copying in place from left to right would spread the first
  // pixel and give "rrrr".
  ASSERT_TRUE(BitBlt(strip.dc(), 1, 0, 3, 1, strip.dc(), 0, 0, SRCCOPY));
  EXPECT_EQ(strip.text(), "rrgb\n");
  // The opposite direction: copying in place from right to left would give "bbbb".
  ASSERT_TRUE(BitBlt(strip.dc(), 0, 0, 3, 1, strip.dc(), 1, 0, SRCCOPY));
  EXPECT_EQ(strip.text(), "rgbb\n");
}

TEST_F(RasterTest, BlitArgumentsAreChecked) {
  SelectedBitmap dest(CreateBitmap(2, 2, 1, 1, nullptr));
  // Clears any earlier error, so the code read below comes from the failing BitBlt.
  SetLastError(0);
  EXPECT_FALSE(BitBlt(dest.dc(), 0, 0, 2, 2, nullptr, 0, 0, SRCCOPY));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // SRCCOPY needs a source and PatBlt has none to give, so the operation itself is the bad
  // argument.
  EXPECT_FALSE(PatBlt(dest.dc(), 0, 0, 2, 2, SRCCOPY));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(PatBlt(reinterpret_cast<HDC>(0x1234), 0, 0, 2, 2, BLACKNESS));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(BitBlt(dest.dc(), 0, 0, 2, 2, nullptr, 0, 0, WHITENESS));  // no source read
  EXPECT_EQ(dest.text(), "##\n##\n");
}

}  // namespace
