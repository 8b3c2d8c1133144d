// Memory DCs: creation with their 1 x 1 monochrome bitmap, selection of bitmaps and brushes, the
// colours and stretch mode the blits read, device capabilities and single pixels.
#include "gdi/gdi_table.h"
#include "platform/error.h"

using platform::FailWith;
using namespace platform::gdi;

// Keeps the drawing state of DCs and serves reads and changes of it under the table lock. A new
// memory DC gets a default bitmap of its own and the white stock brush, SelectObject swaps in
// others and returns the previous handle, and DeleteDC takes the DC apart again. A bitmap's
// selected_in and the DC's bitmap field mirror each other, so they must change together. The
// attribute and pixel calls go through WithDc, which does the locking and the lookup.
HDC CreateCompatibleDC(HDC dc) {
  auto guard = Lock();
  Table& table = TheTable();
  // The given DC is only checked for existence; nothing is copied from it, and null is accepted.
  if (dc && !FindDc(table, dc)) return FailWith(ERROR_INVALID_HANDLE, HDC(nullptr));
  uintptr_t value = table.NewHandle();
  HDC handle = reinterpret_cast<HDC>(value);
  Dc made;
  made.default_bitmap = InsertBitmap(table, Surface(1, 1, 1));
  made.bitmap = made.default_bitmap;
  made.brush = StockBrush(table, true);
  // Marks the default bitmap as taken, so that selecting it into a second DC fails with ERROR_BUSY
  // while it is in use here.
  FindBitmap(table, made.bitmap)->selected_in = handle;
  table.dcs[value] = made;
  return handle;
}

BOOL DeleteDC(HDC dc) {
  auto guard = Lock();
  Table& table = TheTable();
  Dc* found = FindDc(table, dc);
  if (!found || found->window) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  // The current bitmap may be one the caller made; it is released here and stays in the table,
  // while the default bitmap is erased with the DC.
  if (Bitmap* bitmap = FindBitmap(table, found->bitmap)) bitmap->selected_in = nullptr;
  if (Brush* brush = FindBrush(table, found->brush)) --brush->selections;
  table.bitmaps.erase(reinterpret_cast<uintptr_t>(found->default_bitmap));
  // Must come last, since found points into this map entry.
  table.dcs.erase(reinterpret_cast<uintptr_t>(dc));
  return TRUE;
}

// The kind of object is decided by which map holds the handle; bitmaps and brushes draw their
// values from one counter, so a handle cannot match both.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto guard = Lock();
  Table& table = TheTable();
  Dc* found = FindDc(table, dc);
  if (!found) return FailWith(ERROR_INVALID_HANDLE, HGDIOBJ(nullptr));
  if (Bitmap* bitmap = FindBitmap(table, object)) {
    if (found->window) return FailWith(ERROR_INVALID_PARAMETER, HGDIOBJ(nullptr));
    // Selecting the current bitmap again changes nothing and returns it as its own predecessor;
    // without this line the next check would call it busy.
    if (bitmap->selected_in == dc) return object;
    if (bitmap->selected_in) return FailWith(ERROR_BUSY, HGDIOBJ(nullptr));
    HBITMAP previous = found->bitmap;
    if (Bitmap* old = FindBitmap(table, previous)) old->selected_in = nullptr;
    bitmap->selected_in = dc;
    found->bitmap = static_cast<HBITMAP>(object);
    return previous;
  }
  if (Brush* brush = FindBrush(table, object)) {
    HBRUSH previous = found->brush;
    // Dropping the old count before raising the new one makes reselecting the same brush come out
    // even.
    if (Brush* old = FindBrush(table, previous)) --old->selections;
    ++brush->selections;
    found->brush = static_cast<HBRUSH>(object);
    return previous;
  }
  return FailWith(ERROR_INVALID_HANDLE, HGDIOBJ(nullptr));
}

namespace {

// Runs use on the DC with the lock held, or returns failure for an unknown handle. The mutex is
// not recursive, so use must not call anything that locks again, such as ScreenDepth.
template <typename T, typename F>
T WithDc(HDC dc, T failure, F&& use) {
  auto guard = Lock();
  Dc* found = FindDc(TheTable(), dc);
  if (!found) return FailWith(ERROR_INVALID_HANDLE, failure);
  return use(*found);
}

template <typename T>
T Exchange(T& slot, T value) {
  T previous = slot;
  slot = value;
  return previous;
}

}  // namespace

COLORREF SetTextColor(HDC dc, COLORREF colour) {
  return WithDc(dc, CLR_INVALID, [&](Dc& d) { return Exchange(d.text, colour & 0xFFFFFFu); });
}
COLORREF GetTextColor(HDC dc) {
  return WithDc(dc, CLR_INVALID, [](Dc& d) { return d.text; });
}
COLORREF SetBkColor(HDC dc, COLORREF colour) {
  return WithDc(dc, CLR_INVALID, [&](Dc& d) { return Exchange(d.background, colour & 0xFFFFFFu); });
}
COLORREF GetBkColor(HDC dc) {
  return WithDc(dc, CLR_INVALID, [](Dc& d) { return d.background; });
}

int SetStretchBltMode(HDC dc, int mode) {
  // Zero reports failure here, which cannot be confused with a previous mode, as valid modes start
  // at BLACKONWHITE (1).
  if (mode < BLACKONWHITE || mode > HALFTONE) return FailWith(ERROR_INVALID_PARAMETER, 0);
  return WithDc(dc, 0, [&](Dc& d) { return Exchange(d.stretch_mode, mode); });
}
int GetStretchBltMode(HDC dc) {
  return WithDc(dc, 0, [](Dc& d) { return d.stretch_mode; });
}

int GetDeviceCaps(HDC dc, int index) {
  return WithDc(dc, 0, [&](Dc&) {
    // The figures describe the virtual screen even when the DC is a memory DC with a smaller
    // bitmap.
    Surface& screen = Screen(TheTable());
    switch (index) {
      case HORZRES:
        return screen.width;
      case VERTRES:
        return screen.height;
      case BITSPIXEL:
        return screen.bits_per_pixel;
      case PLANES:
        return 1;
      default:
        return 0;
    }
  });
}

COLORREF GetPixel(HDC dc, int x, int y) {
  return WithDc(dc, CLR_INVALID, [&](Dc& d) {
    Surface* surface = SurfaceOf(TheTable(), d);
    if (!surface || !surface->contains(x, y)) return CLR_INVALID;
    uint32_t pixel = surface->at(x, y);
    // Monochrome pixels read as plain black or white; the DC's text and background colours play no
    // part.
    return surface->mono() ? (pixel ? RGB(255, 255, 255) : RGB(0, 0, 0)) : COLORREF(pixel);
  });
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour) {
  return WithDc(dc, CLR_INVALID, [&](Dc& d) {
    Table& table = TheTable();
    Surface* surface = SurfaceOf(table, d);
    if (!surface || !surface->contains(x, y)) return CLR_INVALID;
    if (DrawingSuppressed(table, d)) return colour;
    if (surface->mono()) {
      // The mean of the channels decides: RGB(255, 129, 0) gives 128 and is stored as 1, RGB(255,
      // 128, 0) gives 127 and is stored as 0.
      int mean = (GetRValue(colour) + GetGValue(colour) + GetBValue(colour)) / 3;
      surface->at(x, y) = mean >= 128 ? 1 : 0;
      return surface->at(x, y) ? RGB(255, 255, 255) : RGB(0, 0, 0);
    }
    surface->at(x, y) = colour & 0xFFFFFFu;
    return colour & 0xFFFFFFu;
  });
}
