// Bitmaps and brushes: creation, their bits, GetObjectA and DeleteObject.
#include <cstring>

#include "gdi/gdi_table.h"
#include "platform/error.h"

using platform::FailWith;
using namespace platform::gdi;

namespace {

// Bounds the memory one CreateBitmap call can ask for: at 32 bits per pixel the largest takes
// 16384 * 16384 * 4 = 1,073,741,824 bytes, a count that still fits in a LONG.
constexpr int kMaxSide = 16384;

// Accepts a single plane only, either monochrome or at the screen's own depth.
bool ValidFormat(UINT planes, UINT bits_per_pixel) {
  return planes == 1 && (bits_per_pixel == 1 || int(bits_per_pixel) == ScreenDepth());
}

}  // namespace

// A non-null `bits` must hold RowBytes times height bytes, since no length is passed to check it
// against. The surface is filled before the lock is taken, so other callers do not wait for the
// copy.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      !ValidFormat(planes, bits_per_pixel))
    return FailWith(ERROR_INVALID_PARAMETER, HBITMAP(nullptr));
  Surface surface(width, height, int(bits_per_pixel));
  if (bits) {
    SetSurfaceBits(surface, static_cast<const BYTE*>(bits),
                   size_t(RowBytes(width, int(bits_per_pixel))) * height);
  }
  auto guard = Lock();
  return InsertBitmap(TheTable(), std::move(surface));
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  int depth = 0;
  {
    // This lock ends with the block, because CreateBitmap takes it again itself.
    auto guard = Lock();
    Table& table = TheTable();
    Dc* found = FindDc(table, dc);
    if (!found) return FailWith(ERROR_INVALID_HANDLE, HBITMAP(nullptr));
    Surface* surface = SurfaceOf(table, *found);
    // With a monochrome surface in the DC the result is monocrome too; a DC without a surface
    // gives the screen's depth.
    depth = surface ? surface->bits_per_pixel : Screen(table).bits_per_pixel;
  }
  return CreateBitmap(width, height, 1, UINT(depth), nullptr);
}

LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, LPVOID bits) {
  auto guard = Lock();
  Bitmap* found = FindBitmap(TheTable(), bitmap);
  if (!found) return FailWith(ERROR_INVALID_HANDLE, LONG(0));
  std::vector<BYTE> all = SurfaceBits(found->surface);
  // A null buffer asks for the size needed; nothing is copied.
  if (!bits) return LONG(all.size());
  // A negative count copies nothing, and a large one stops at the bitmap's end: 100 asked of a
  // 64-byte bitmap copies and returns 64.
  size_t copied = bytes < 0 ? 0 : std::min(size_t(bytes), all.size());
  std::memcpy(bits, all.data(), copied);
  return LONG(copied);
}

LONG SetBitmapBits(HBITMAP bitmap, DWORD bytes, const void* bits) {
  auto guard = Lock();
  Bitmap* found = FindBitmap(TheTable(), bitmap);
  if (!found || !bits) return FailWith(ERROR_INVALID_HANDLE, LONG(0));
  size_t all =
      size_t(RowBytes(found->surface.width, found->surface.bits_per_pixel)) * found->surface.height;
  size_t used = std::min<size_t>(bytes, all);
  SetSurfaceBits(found->surface, static_cast<const BYTE*>(bits), used);
  return LONG(used);
}

// Answers for bitmaps only; a brush handle fails with ERROR_INVALID_HANDLE.
int GetObjectA(HGDIOBJ object, int size, LPVOID buffer) {
  auto guard = Lock();
  Bitmap* found = FindBitmap(TheTable(), object);
  if (!found) return FailWith(ERROR_INVALID_HANDLE, 0);
  if (!buffer) return int(sizeof(BITMAP));
  if (size < int(sizeof(BITMAP))) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  // Zeroing leaves bmType 0 and bmBits null, so callers get the pixels through GetBitmapBits.
  BITMAP info{};
  info.bmWidth = found->surface.width;
  info.bmHeight = found->surface.height;
  info.bmWidthBytes = RowBytes(found->surface.width, found->surface.bits_per_pixel);
  info.bmPlanes = 1;
  info.bmBitsPixel = WORD(found->surface.bits_per_pixel);
  std::memcpy(buffer, &info, sizeof info);
  return int(sizeof info);
}

HBRUSH CreateSolidBrush(COLORREF colour) {
  auto guard = Lock();
  Table& table = TheTable();
  uintptr_t value = table.NewHandle();
  // The mask drops the top byte: 0x02FF8040 is stored as 0x00FF8040. The handle's value is the map
  // key, which DeleteObject relies on to erase it.
  table.brushes[value] = Brush{colour & 0xFFFFFFu, false, 0};
  return reinterpret_cast<HBRUSH>(value);
}

HGDIOBJ GetStockObject(int which) {
  if (which != WHITE_BRUSH && which != BLACK_BRUSH) return nullptr;
  auto guard = Lock();
  return StockBrush(TheTable(), which == WHITE_BRUSH);
}

BOOL DeleteObject(HGDIOBJ object) {
  auto guard = Lock();
  Table& table = TheTable();
  if (Bitmap* bitmap = FindBitmap(table, object)) {
    if (bitmap->selected_in) return FailWith(ERROR_BUSY, FALSE);
    table.bitmaps.erase(reinterpret_cast<uintptr_t>(object));
    return TRUE;
  }
  if (Brush* brush = FindBrush(table, object)) {
    // Tested before the selection count, so deleting a stock brush succeeds and leaves it in place
    // even while it is selected.
    if (brush->stock) return TRUE;
    if (brush->selections > 0) return FailWith(ERROR_BUSY, FALSE);
    table.brushes.erase(reinterpret_cast<uintptr_t>(object));
    return TRUE;
  }
  return FailWith(ERROR_INVALID_HANDLE, FALSE);
}
