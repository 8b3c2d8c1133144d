// glyphkit_bench: Draw calls per second for 16 x 16 images with a mask (own mode, MaskBlt path),
// beside a plain memory copy of the same 16 x 16 pixels, in one run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "glyphkit/corv_image_list.h"

namespace {

constexpr int kSide = 16;

// Calls step with a running number from 0, in batches of 256 so that reading the clock weighs
// little, until at least one second has passed. The count is divided by the time really taken, so
// the overrun of the last batch does not raise the rate.
template <typename F>
double PerSecond(F&& step) {
  using Clock = std::chrono::steady_clock;
  long long done = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < std::chrono::seconds(1)) {
    for (int i = 0; i < 256; ++i) step(done++);
    elapsed = Clock::now() - start;
  }
  return double(done) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main() {
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  UINT depth = UINT(dc.GetDeviceCaps(BITSPIXEL));
  CBitmap strip;
  strip.CreateBitmap(4 * kSide, kSide, 1, depth, nullptr);
  HGDIOBJ previous = dc.SelectObject(&strip);
  // Where x + y is not a multiple of 3 the pixel gets the mask colour. Elsewhere blue is 90, so no
  // drawn pixel can match the mask; x = 4, y = 2 gives RGB(16, 32, 90).
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < 4 * kSide; ++x)
      SetPixel(dc, x, y, (x + y) % 3 ? RGB(255, 0, 255) : RGB(x * 4, y * 16, 90));
  dc.SelectObject(previous);
  CCorvImageList list;
  if (!list.Create(kSide, kSide, ILC_MASK, 4, 4) || list.AddMasked(&strip, RGB(255, 0, 255)) != 0) {
    std::fprintf(stderr, "glyphkit_bench: cannot build the list\n");
    return 1;
  }
  CBitmap canvas;
  canvas.CreateBitmap(256, 256, 1, depth, nullptr);
  previous = dc.SelectObject(&canvas);
  // The cells form a 15 by 15 grid, so the last one ends at 240, inside the canvas. For n = 47
  // this draws image 3 at x = 32, y = 48.
  double draws = PerSecond([&](long long n) {
    list.Draw(int(n % 4), &dc, int(n % 15) * kSide, int(n / 15 % 15) * kSide, ILD_NORMAL);
  });
  double stretched = PerSecond([&](long long n) {
    list.Draw(int(n % 4), &dc, int(n % 15) * kSide, 0, kSide, kSide, ILD_NORMAL);
  });
  dc.SelectObject(previous);
  // The same pixels as 32-bit values, copied row by row into a 256 x 256 canvas.
  std::vector<uint32_t> source(size_t(4 * kSide) * kSide, 0x00FF00FFu), target(256 * 256);
  double copies = PerSecond([&](long long n) {
    int image = int(n % 4), tx = int(n % 15) * kSide, ty = int(n / 15 % 15) * kSide;
    for (int y = 0; y < kSide; ++y)
      std::memcpy(&target[size_t(ty + y) * 256 + size_t(tx)],
                  &source[size_t(y) * 4 * kSide + size_t(image) * kSide], kSide * 4);
  });
  // Reading one copied pixel through a volatile gives the copies a visible use, so the optimiser
  // has less ground to drop them.
  volatile uint32_t sink = target[17];
  (void)sink;
  std::printf("16x16 masked Draw (MaskBlt):           %12.0f calls/s\n", draws);
  std::printf("16x16 masked Draw stretched (3 ops):   %12.0f calls/s\n", stretched);
  std::printf("16x16 memory copy of the same pixels:  %12.0f copies/s\n", copies);
  std::printf("memory copy / Draw:                    %12.1f x\n", copies / draws);
  return 0;
}
