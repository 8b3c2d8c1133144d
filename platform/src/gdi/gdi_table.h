// The GDI object table: bitmaps, brushes, icons and DCs behind handles of their own (never the
// kernel's), the virtual screen and the window lock. One lock guards the table and every pixel;
// the calls of the area take it through Lock() and then work on the objects directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gdi.h"

namespace platform::gdi {

// Pixels of one bitmap, top-down rows. Colour pixels are 0x00BBGGRR values, monochrome ones 0 or 1.
struct Surface {
  int width = 0;
  int height = 0;
  int bits_per_pixel = 1;  // 1, or the screen's depth (24 or 32)
  std::vector<uint32_t> pixels;

  Surface() = default;
  Surface(int w, int h, int bpp)
      : width(w), height(h), bits_per_pixel(bpp), pixels(size_t(w) * h) {}
  bool mono() const { return bits_per_pixel == 1; }
  uint32_t value_mask() const { return mono() ? 1u : 0xFFFFFFu; }
  uint32_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
  uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

struct Bitmap {
  Surface surface;
  HDC selected_in = nullptr;
};

struct Brush {
  COLORREF colour = 0;
  bool stock = false;
  int selections = 0;
};

struct Icon {
  Surface colour;
  Surface mask;
};

struct Dc {
  HWND window = nullptr;  // non-null: a window DC drawing on the screen
  DWORD flags = 0;        // GetDCEx flags of a window DC
  HBITMAP bitmap = nullptr;
  HBITMAP default_bitmap = nullptr;  // the 1 x 1 monochrome bitmap a memory DC starts with
  HBRUSH brush = nullptr;
  COLORREF text = RGB(0, 0, 0);
  COLORREF background = RGB(255, 255, 255);
  int stretch_mode = BLACKONWHITE;
};

struct Table {
  std::mutex lock;
  uint64_t next = 0;
  std::map<uintptr_t, Bitmap> bitmaps;
  std::map<uintptr_t, Brush> brushes;
  std::map<uintptr_t, Icon> icons;
  std::map<uintptr_t, Dc> dcs;
  std::unique_ptr<Surface> screen;
  uint64_t screen_generation = 0;  // SettingsGeneration() when the screen was made
  HWND locked = nullptr;
  HBRUSH stock_white = nullptr;
  HBRUSH stock_black = nullptr;

  uintptr_t NewHandle();
};

// The one table; its lock must be held for everything below.
Table& TheTable();
std::unique_lock<std::mutex> Lock();

// The screen's depth, the setting "screendepth": 24 (default) or 32, as the screen was made.
// Takes the lock itself: call it without the lock held.
int ScreenDepth();
// The virtual screen, made anew (filled with its background) when the instance root or a setting
// changed since it was made, so each test instance starts with a clean screen.
Surface& Screen(Table& table);
HWND DesktopWindow();

Bitmap* FindBitmap(Table& table, HGDIOBJ handle);
Brush* FindBrush(Table& table, HGDIOBJ handle);
Icon* FindIcon(Table& table, HICON handle);
Dc* FindDc(Table& table, HDC handle);
HBRUSH StockBrush(Table& table, bool white);

// A new bitmap in the table (pixels zero: black).
HBITMAP InsertBitmap(Table& table, Surface surface);

// The surface a DC draws on: the screen for a window DC, else its selected bitmap's pixels.
Surface* SurfaceOf(Table& table, Dc& dc);
// Whether drawing through this DC is held back by LockWindowUpdate.
bool DrawingSuppressed(const Table& table, const Dc& dc);

// Rows in the GetBitmapBits layout.
int RowBytes(int width, int bits_per_pixel);
std::vector<BYTE> SurfaceBits(const Surface& surface);
void SetSurfaceBits(Surface& surface, const BYTE* bits, size_t bytes);

}  // namespace platform::gdi
