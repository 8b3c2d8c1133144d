// BitBlt, StretchBlt, PatBlt and MaskBlt: argument checks and the DCs' state turned into one call
// of the raster engine.
#include "gdi/raster.h"
#include "platform/error.h"

using platform::FailWith;
using namespace platform::gdi;

namespace {

// Brings four kinds of blit down to a single path: each entry point packs its rectangles into a
// BlitArea and calls Run, which splits the raster code into bytes, takes the table lock, resolves
// the handles and hands surfaces and colours to Blit. The lock stays held until Run returns,
// because the surfaces are pointers into the shared table. Checks that fail return before a pixel
// is touched.
BOOL Run(HDC dest, const BlitArea& area, HDC source, DWORD rop, HBITMAP mask, int mask_x,
         int mask_y, bool masked) {
  // Zero sizes pass: an empty destination leaves Blit no pixel to visit, so its divisions by the
  // destination size are never reached.
  if (area.width < 0 || area.height < 0 || area.source_width < 0 || area.source_height < 0)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  uint8_t fore = uint8_t(rop >> 16);
  uint8_t back = masked ? uint8_t(rop >> 24) : fore;
  auto guard = Lock();
  Table& table = TheTable();
  Dc* to = FindDc(table, dest);
  if (!to) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  const Surface* mask_surface = nullptr;
  if (masked && mask) {
    Bitmap* found = FindBitmap(table, mask);
    if (!found) return FailWith(ERROR_INVALID_HANDLE, FALSE);
    if (!found->surface.mono()) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    mask_surface = &found->surface;
  }
  // With no mask the top byte of rop must not count, or the test below could demand a source for
  // an operation that is never applied.
  if (!mask_surface) back = fore;
  Source from;
  if (RopUsesSource(fore) || RopUsesSource(back)) {
    Dc* source_dc = source ? FindDc(table, source) : nullptr;
    if (!source) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    if (!source_dc) return FailWith(ERROR_INVALID_HANDLE, FALSE);
    from.surface = SurfaceOf(table, *source_dc);
    from.background = source_dc->background;
    if (!from.surface) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  }
  Target target;
  target.surface = SurfaceOf(table, *to);
  if (!target.surface) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  // Placed after the handle checks, so a locked window still reports bad handles; otherwise the
  // call succeeds without drawing.
  if (DrawingSuppressed(table, *to)) return TRUE;
  target.text = to->text;
  target.background = to->background;
  target.stretch_mode = to->stretch_mode;
  Brush* brush = FindBrush(table, to->brush);
  target.brush = brush ? brush->colour : RGB(255, 255, 255);
  Blit(target, from, area, fore, back, mask_surface, mask_x, mask_y);
  return TRUE;
}

}  // namespace

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x, int source_y,
            DWORD rop) {
  return Run(dest, {x, y, width, height, source_x, source_y, width, height}, source, rop, nullptr,
             0, 0, false);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x,
                int source_y, int source_width, int source_height, DWORD rop) {
  return Run(dest, {x, y, width, height, source_x, source_y, source_width, source_height}, source,
             rop, nullptr, 0, 0, false);
}

BOOL PatBlt(HDC dest, int x, int y, int width, int height, DWORD rop) {
  // Code 0xF0 gives the same result for either source bit and passes; 0xCC depends on the source
  // and is refused.
  if (RopUsesSource(uint8_t(rop >> 16))) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  return Run(dest, {x, y, width, height, 0, 0, width, height}, nullptr, rop, nullptr, 0, 0, false);
}

// The third byte of rop4 applies where the mask is 1, the top byte where it is 0: 0xAACC0020
// copies the source (0xCC) under set bits and keeps the destination (0xAA) elsewhere.
BOOL MaskBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x, int source_y,
             HBITMAP mask, int mask_x, int mask_y, DWORD rop4) {
  return Run(dest, {x, y, width, height, source_x, source_y, width, height}, source, rop4, mask,
             mask_x, mask_y, true);
}
