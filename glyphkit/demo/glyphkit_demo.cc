// glyphkit_demo: builds an image list from a strip of four 16 x 16 images (magenta is
// transparent), draws them over a checkered background plainly, with overlays, stretched, as
// masks, merged and as an icon, and writes the picture as a PNG.
// Usage: glyphkit_demo [OUTPUT.png [SCALE]]   (default glyphkit_demo.png, scale 1 to 8)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "glyphkit/corv_image_list.h"
#include "platform/error.h"

namespace {

constexpr int kSide = 16;
constexpr COLORREF kMagenta = RGB(255, 0, 255);

// The strip: a red disc, a green ring, a blue triangle and a yellow badge for overlays.
COLORREF StripPixel(int image, int x, int y) {
  double dx = x - 7.5, dy = y - 7.5, r = std::sqrt(dx * dx + dy * dy);
  switch (image) {
    case 0:
      return r < 7 ? (r < 5 ? RGB(230, 30, 30) : RGB(120, 0, 0)) : kMagenta;
    case 1:
      return r < 7.5 && r > 4 ? RGB(20, 180, 40) : kMagenta;
    case 2:
      return y > 2 && y < 15 && std::abs(x - 7.5) < (y - 2) * 0.6 ? RGB(40, 60, 220) : kMagenta;
    default:
      return x > 9 && y > 9 ? (x == 10 || y == 10 ? RGB(0, 0, 0) : RGB(250, 220, 0)) : kMagenta;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string output = argc > 1 ? argv[1] : "glyphkit_demo.png";
  int scale = argc > 2 ? std::atoi(argv[2]) : 1;
  if (scale < 1 || scale > 8) {
    std::fprintf(stderr, "usage: glyphkit_demo [OUTPUT.png [SCALE 1-8]]\n");
    return 2;
  }
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  int depth = dc.GetDeviceCaps(BITSPIXEL);
  CBitmap strip;
  strip.CreateBitmap(4 * kSide, kSide, 1, UINT(depth), nullptr);
  HGDIOBJ previous = dc.SelectObject(&strip);
  for (int i = 0; i < 4; ++i)
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) SetPixel(dc, i * kSide + x, y, StripPixel(i, x, y));
  dc.SelectObject(previous);

  CCorvImageList list;
  if (!list.Create(kSide, kSide, ILC_MASK, 2, 2) || list.AddMasked(&strip, kMagenta) != 0) {
    std::fprintf(stderr, "glyphkit_demo: cannot build the image list\n");
    return 1;
  }
  list.SetOverlayImage(3, 1);

  // A 232 x 120 picture with a grey checkerboard, so transparency shows.
  CBitmap picture;
  picture.CreateBitmap(232, 120, 1, UINT(depth), nullptr);
  previous = dc.SelectObject(&picture);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 232; ++x)
      SetPixel(dc, x, y, ((x / 8 + y / 8) % 2) ? RGB(200, 200, 200) : RGB(150, 150, 150));
  // Row 1: the four images; the first three again with overlay 1 (the badge).
  for (int i = 0; i < 4; ++i) list.Draw(i, &dc, 8 + i * 24, 8, ILD_NORMAL);
  for (int i = 0; i < 3; ++i) list.Draw(i, &dc, 112 + i * 24, 8, INDEXTOOVERLAYMASK(1));
  // Row 2: stretched to 48 x 48 (with the badge on the disc), and a 32 x 16 squeeze.
  list.Draw(0, &dc, 8, 40, 48, 48, INDEXTOOVERLAYMASK(1));
  list.Draw(1, &dc, 64, 40, 48, 48, ILD_TRANSPARENT);
  list.Draw(2, &dc, 120, 40, 32, 16, ILD_TRANSPARENT);
  // Masks (white is transparent) and a background colour fill.
  list.Draw(0, &dc, 160, 40, ILD_MASK);
  list.Draw(2, &dc, 184, 40, RGB(255, 255, 255), ILD_NORMAL);
  // Row 3: the disc merged with the triangle, and the disc as a 32 x 32 icon.
  CCorvImageList merged;
  merged.Merge(&list, 0, &list, 2, 4, 4);
  merged.Draw(0, &dc, 120, 64, ILD_TRANSPARENT);
  HICON icon = list.ExtractIconA(nullptr, 0);
  if (icon) {
    dc.DrawIcon(160, 64, icon);
    DestroyIcon(icon);
  }
  // Enlarged for viewing: every pixel becomes a scale x scale block.
  CBitmap enlarged;
  enlarged.CreateBitmap(232 * scale, 120 * scale, 1, UINT(depth), nullptr);
  CDC big;
  big.CreateCompatibleDC(nullptr);
  HGDIOBJ big_previous = big.SelectObject(&enlarged);
  big.SetStretchBltMode(COLORONCOLOR);
  big.StretchBlt(0, 0, 232 * scale, 120 * scale, &dc, 0, 0, 232, 120, SRCCOPY);
  big.SelectObject(big_previous);
  dc.SelectObject(previous);
  if (!platform::SaveBitmapPng(static_cast<HBITMAP>(enlarged.m_hObject), output)) {
    std::fprintf(stderr, "glyphkit_demo: cannot write %s (error %u)\n", output.c_str(),
                 unsigned(GetLastError()));
    return 1;
  }
  std::printf("%s\n", output.c_str());
  return 0;
}
