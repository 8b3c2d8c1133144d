// The GDI object table, the handle values it hands out (a range of their own, so that no kernel
// handle and no GDI handle are ever equal), the screen surface and the GetBitmapBits row layout.
#include "gdi/gdi_table.h"

#include <cstdio>
#include <cstring>

#include "platform/instance.h"

namespace platform::gdi {
namespace {

// Owns the process-wide table in which GDI objects are stored by handle value, and the pixel
// storage behind DCs. Callers take Lock(), find objects by handle and work on the returned
// pointers while the guard lives. Screen builds its surface on demand and rebuilds it when the
// settings generation moves on. SurfaceBits and SetSurfaceBits translate between one word per
// pixel and packed, word-aligned rows.
constexpr uintptr_t kHandleBase = uintptr_t(0x47440000) << 32;
constexpr uintptr_t kDesktopWindow = kHandleBase | 0x10;

}  // namespace

// The first handle is the base plus 0x104 and later ones rise by 4, so they stay clear of the
// desktop window's base plus 0x10 and are not reused. The counter is a plain integer and needs the
// lock.
uintptr_t Table::NewHandle() { return kHandleBase + 0x100 + 4 * ++next; }

Table& TheTable() {
  // Allocated once and never freed, so the table and its mutex remain usable while static objects
  // are being destroyed.
  static Table* table = new Table;
  return *table;
}

std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(TheTable().lock); }

namespace {

int ScreenDepthSetting() { return Setting("screendepth", "24") == "32" ? 32 : 24; }

}  // namespace

int ScreenDepth() {
  auto guard = Lock();
  return Screen(TheTable()).bits_per_pixel;
}

HWND DesktopWindow() { return reinterpret_cast<HWND>(kDesktopWindow); }

Surface& Screen(Table& table) {
  if (!table.screen || table.screen_generation != SettingsGeneration()) {
    // Recorded before the settings are read, so a change arriving in between shows up as a newer
    // generation on the next call.
    table.screen_generation = SettingsGeneration();
    int width = 640, height = 480;
    std::string size = Setting("screensize", "640x480");
    int w = 0, h = 0;
    // A size counts only as a whole: "800x600" is taken, while "800", "0x600" and "9000x600" leave
    // 640 x 480.
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 8192 &&
        h <= 8192) {
      width = w;
      height = h;
    }
    // Frees the previous surface, so a pointer to the screen must not be kept after the lock is
    // released.
    table.screen = std::make_unique<Surface>(width, height, ScreenDepthSetting());
    for (uint32_t& pixel : table.screen->pixels) pixel = RGB(0, 128, 128);
  }
  return *table.screen;
}

// Gives a pointer into the map or null. Map nodes do not move, so the pointer survives later
// insertions and ends when its own entry is erased.
template <typename Map>
auto* FindIn(Map& map, const void* handle) {
  auto it = map.find(reinterpret_cast<uintptr_t>(handle));
  return it == map.end() ? nullptr : &it->second;
}

Bitmap* FindBitmap(Table& table, HGDIOBJ handle) { return FindIn(table.bitmaps, handle); }
Brush* FindBrush(Table& table, HGDIOBJ handle) { return FindIn(table.brushes, handle); }
Icon* FindIcon(Table& table, HICON handle) { return FindIn(table.icons, handle); }
Dc* FindDc(Table& table, HDC handle) { return FindIn(table.dcs, handle); }

HBRUSH StockBrush(Table& table, bool white) {
  HBRUSH& brush = white ? table.stock_white : table.stock_black;
  if (!brush) {
    uintptr_t value = table.NewHandle();
    table.brushes[value] = Brush{white ? RGB(255, 255, 255) : RGB(0, 0, 0), true, 0};
    brush = reinterpret_cast<HBRUSH>(value);
  }
  return brush;
}

HBITMAP InsertBitmap(Table& table, Surface surface) {
  uintptr_t value = table.NewHandle();
  table.bitmaps[value].surface = std::move(surface);
  return reinterpret_cast<HBITMAP>(value);
}

Surface* SurfaceOf(Table& table, Dc& dc) {
  if (dc.window) return &Screen(table);
  Bitmap* bitmap = FindBitmap(table, dc.bitmap);
  return bitmap ? &bitmap->surface : nullptr;
}

bool DrawingSuppressed(const Table& table, const Dc& dc) {
  // The test of dc.window comes first because a memory DC's null window would otherwise equal a
  // null locked, meaning no lock at all.
  return dc.window && table.locked == dc.window && !(dc.flags & DCX_LOCKWINDOWUPDATE);
}

int RowBytes(int width, int bits_per_pixel) {
  int bits = width * (bits_per_pixel == 1 ? 1 : bits_per_pixel);
  // Rounds up to whole 16-bit words: 17 monochrome pixels take 4 bytes, 3 pixels of 24 bits (72
  // bits) take 10.
  return ((bits + 15) / 16) * 2;
}

std::vector<BYTE> SurfaceBits(const Surface& surface) {
  int row = RowBytes(surface.width, surface.bits_per_pixel);
  std::vector<BYTE> bits(size_t(row) * surface.height, 0);
  for (int y = 0; y < surface.height; ++y) {
    BYTE* line = bits.data() + size_t(y) * row;
    for (int x = 0; x < surface.width; ++x) {
      uint32_t pixel = surface.at(x, y);
      if (surface.mono()) {
        // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
        if (pixel) line[x / 8] |= BYTE(0x80 >> (x % 8));
      } else {
        int step = surface.bits_per_pixel / 8;
        // Bytes go out blue, green, red; at 32 bits the fourth byte keeps the zero it was created
        // with.
        line[x * step] = GetBValue(pixel);
        line[x * step + 1] = GetGValue(pixel);
        line[x * step + 2] = GetRValue(pixel);
      }
    }
  }
  return bits;
}

void SetSurfaceBits(Surface& surface, const BYTE* bits, size_t bytes) {
  size_t row = size_t(RowBytes(surface.width, surface.bits_per_pixel));
  for (int y = 0; y < surface.height; ++y) {
    // Only complete rows are read: with 4-byte rows and 10 bytes, rows 0 and 1 are set and the
    // others keep their pixels.
    if ((y + 1) * row > bytes) break;
    const BYTE* line = bits + y * row;
    for (int x = 0; x < surface.width; ++x) {
      if (surface.mono()) {
        surface.at(x, y) = (line[x / 8] >> (7 - x % 8)) & 1;
      } else {
        int step = surface.bits_per_pixel / 8;
        surface.at(x, y) = RGB(line[x * step + 2], line[x * step + 1], line[x * step]);
      }
    }
  }
}

}  // namespace platform::gdi
