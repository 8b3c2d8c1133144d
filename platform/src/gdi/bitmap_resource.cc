// LoadBitmapA and LoadImageA: bitmaps made from the pixel grids of a catalog's [bitmaps] section.
#include <cctype>
#include <cstdlib>
#include <string>

#include "gdi/raster.h"
#include "platform/error.h"
#include "resource/module_table.h"

using platform::FailWith;
using namespace platform::gdi;

namespace {

// Gives both spellings of a numeric name one key: the integer 12 and the string "#0012" become
// "#12". Other names are upper-cased, so lookup ignores the caller's case.
std::string ResourceKey(LPCSTR name) {
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(LOWORD(name));
  std::string key;
  for (const char* c = name; *c; ++c) key.push_back(char(std::toupper((unsigned char)*c)));
  if (key.size() > 1 && key[0] == '#')
    key = "#" + std::to_string(std::strtoul(key.c_str() + 1, nullptr, 10));
  return key;
}

}  // namespace

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  // An integer name of 0 is also a null pointer, so it is refused here.
  if (!name) return FailWith(ERROR_INVALID_PARAMETER, HBITMAP(nullptr));
  DWORD error = 0;
  std::shared_ptr<platform::Catalog> catalog = platform::CatalogOf(instance, &error);
  if (!catalog) return FailWith(error, HBITMAP(nullptr));
  auto it = catalog->bitmaps.find(ResourceKey(name));
  if (it == catalog->bitmaps.end())
    return FailWith(ERROR_RESOURCE_NAME_NOT_FOUND, HBITMAP(nullptr));
  // The grid belongs to the catalog, which the local shared_ptr keeps alive during the copy.
  const platform::PixelGrid& grid = it->second;
  Surface surface(grid.width, grid.height, grid.mono ? 1 : ScreenDepth());
  // In a mono grid every nonzero pixel becomes 1; others are copied unchanged.
  for (size_t i = 0; i < grid.pixels.size(); ++i)
    surface.pixels[i] = grid.mono ? (grid.pixels[i] ? 1u : 0u) : grid.pixels[i];
  auto guard = Lock();
  return InsertBitmap(TheTable(), std::move(surface));
}

HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height, UINT flags) {
  if (type != IMAGE_BITMAP || flags != LR_DEFAULTCOLOR || width < 0 || height < 0)
    return FailWith(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  // Called before the lock is taken below, because LoadBitmapA locks for itself.
  HBITMAP loaded = LoadBitmapA(instance, name);
  if (!loaded || (width == 0 && height == 0)) return loaded;
  auto guard = Lock();
  Table& table = TheTable();
  Surface& from = FindBitmap(table, loaded)->surface;
  // A zero side keeps the loaded size: a 32 by 16 bitmap asked for as 64 by 0 becomes 64 by 16.
  Surface scaled(width ? width : from.width, height ? height : from.height, from.bits_per_pixel);
  Target target;
  target.surface = &scaled;
  target.stretch_mode = COLORONCOLOR;
  // The raster operation is the third byte of the code: SRCCOPY, 0x00CC0020, gives 0xCC.
  uint8_t copy = uint8_t(SRCCOPY >> 16);
  Blit(target, {&from, RGB(255, 255, 255)},
       {0, 0, scaled.width, scaled.height, 0, 0, from.width, from.height}, copy, copy, nullptr, 0,
       0);
  // Must follow the Blit, since `from` refers into the entry erased here. The caller receives only
  // the scaled bitmap's handle.
  table.bitmaps.erase(reinterpret_cast<uintptr_t>(loaded));
  return InsertBitmap(table, std::move(scaled));
}
