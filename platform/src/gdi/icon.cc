// Icons: a colour surface and a monochrome AND mask, copied in and out of bitmaps, drawn as
// mask SRCAND then colour SRCINVERT.
#include <cstring>

#include "gdi/raster.h"
#include "platform/error.h"

using platform::FailWith;
using namespace platform::gdi;

namespace {

// Stores icons as pairs of surfaces in the shared table and draws them with the common blit
// engine. Creation fills or copies both surfaces before InsertIcon files them under a new handle,
// and GetIconInfo hands out copies, so an icon never shares pixels with a bitmap. Drawing resolves
// the DC to a surface and runs up to two blits over the same area, mask first and colour second.
// The table lock covers each lookup together with the use of what it found.
HICON InsertIcon(Table& table, Icon icon) {
  uintptr_t value = table.NewHandle();
  table.icons[value] = std::move(icon);
  return reinterpret_cast<HICON>(value);
}

}  // namespace

HICON CreateIcon(HINSTANCE instance, int width, int height, BYTE planes, BYTE bits_per_pixel,
                 const BYTE* and_bits, const BYTE* xor_bits) {
  // ScreenDepth takes the lock itself, so this check has to stay ahead of the guard taken further
  // down. Colour icons must match the screen's depth.
  if (width < 1 || height < 1 || width > 1024 || height > 1024 || planes != 1 ||
      (bits_per_pixel != 1 && bits_per_pixel != ScreenDepth()) || !and_bits || !xor_bits)
    return FailWith(ERROR_INVALID_PARAMETER, HICON(nullptr));
  Icon icon;
  icon.mask = Surface(width, height, 1);
  // The length passed is computed, not given by the caller, so and_bits must hold that much: a 32
  // x 32 mask reads 4 * 32 = 128 bytes.
  SetSurfaceBits(icon.mask, and_bits, size_t(RowBytes(width, 1)) * height);
  icon.colour = Surface(width, height, bits_per_pixel);
  SetSurfaceBits(icon.colour, xor_bits, size_t(RowBytes(width, bits_per_pixel)) * height);
  auto guard = Lock();
  return InsertIcon(TheTable(), std::move(icon));
}

HICON CreateIconIndirect(PICONINFO info) {
  if (!info || !info->hbmColor || !info->hbmMask)
    return FailWith(ERROR_INVALID_PARAMETER, HICON(nullptr));
  auto guard = Lock();
  Table& table = TheTable();
  Bitmap* colour = FindBitmap(table, info->hbmColor);
  Bitmap* mask = FindBitmap(table, info->hbmMask);
  if (!colour || !mask) return FailWith(ERROR_INVALID_HANDLE, HICON(nullptr));
  // Both surfaces are later drawn with one source rectangle, taken from the colour surface, so
  // their sizes have to agree.
  if (!mask->surface.mono() || mask->surface.width != colour->surface.width ||
      mask->surface.height != colour->surface.height)
    return FailWith(ERROR_INVALID_PARAMETER, HICON(nullptr));
  // Copies the pixels, so the caller may change or delete both bitmaps afterwards. The hotspot and
  // fIcon of info are not read.
  return InsertIcon(table, Icon{colour->surface, mask->surface});
}

BOOL GetIconInfo(HICON icon, PICONINFO info) {
  if (!info) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  auto guard = Lock();
  Table& table = TheTable();
  Icon* found = FindIcon(table, icon);
  if (!found) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  // The copy is what gets moved into the new bitmaps; the stored icon stays whole, and each
  // successful call adds two bitmaps to the table.
  Icon copy = *found;
  info->fIcon = TRUE;
  // No hotspot is stored, so the centre is reported: 16 for a width of 32.
  info->xHotspot = DWORD(copy.colour.width / 2);
  info->yHotspot = DWORD(copy.colour.height / 2);
  info->hbmColor = InsertBitmap(table, std::move(copy.colour));
  info->hbmMask = InsertBitmap(table, std::move(copy.mask));
  return TRUE;
}

BOOL DestroyIcon(HICON icon) {
  auto guard = Lock();
  Table& table = TheTable();
  if (!table.icons.erase(reinterpret_cast<uintptr_t>(icon)))
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step, HBRUSH brush,
                UINT flags) {
  if (step != 0 || brush || !(flags & DI_NORMAL) || width < 0 || height < 0)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  auto guard = Lock();
  Table& table = TheTable();
  Dc* to = FindDc(table, dc);
  Icon* found = FindIcon(table, icon);
  if (!to || !found) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  Target target;
  target.surface = SurfaceOf(table, *to);
  if (!target.surface) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (DrawingSuppressed(table, *to)) return TRUE;
  // The icon's own black and white, whatever the DC's colours.
  target.text = RGB(0, 0, 0);
  target.background = RGB(255, 255, 255);
  // Takes one source pixel per result, so a stretched mask and colour surface are sampled at the
  // same places and stay aligned.
  target.stretch_mode = COLORONCOLOR;
  // Zero means the icon's own size, decided separately for each direction.
  int w = width ? width : found->colour.width, h = height ? height : found->colour.height;
  BlitArea area{x, y, w, h, 0, 0, found->colour.width, found->colour.height};
  // On a colour surface a mask bit of 1 becomes white and the AND keeps the destination; 0 becomes
  // black and clears it. The XOR then puts the colour on the cleared pixels, leaves kept ones
  // alone where the colour is black and inverts them where it is white.
  uint8_t and_op = uint8_t(SRCAND >> 16), xor_op = uint8_t(SRCINVERT >> 16);
  // When just one part is asked for there is nothing to combine it with, so it is copied as it
  // stands.
  if ((flags & DI_NORMAL) == DI_MASK) and_op = uint8_t(SRCCOPY >> 16);
  if (flags & DI_MASK)
    Blit(target, {&found->mask, RGB(255, 255, 255)}, area, and_op, and_op, nullptr, 0, 0);
  if ((flags & DI_NORMAL) == DI_IMAGE) xor_op = uint8_t(SRCCOPY >> 16);
  if (flags & DI_IMAGE)
    Blit(target, {&found->colour, RGB(255, 255, 255)}, area, xor_op, xor_op, nullptr, 0, 0);
  return TRUE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
  return DrawIconEx(dc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL);
}
