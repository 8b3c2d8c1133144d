// The PNG dump of a bitmap (libpng), and the text form of a bitmap that tests compare.
#include <png.h>

#include <cstdio>
#include <memory>

#include "gdi/gdi_table.h"
#include "platform/error.h"

namespace platform {

// Exports a bitmap's pixels, either as an 8-bit RGB image file or as a string with one character
// per pixel. The image path copies the surface under the table lock and releases it before any
// file work, so slow output does not hold up other GDI calls. The text path reads the pixels in
// place and keeps the lock throughout. Both find the bitmap by handle and walk its rows from the
// top.
bool SaveBitmapPng(HBITMAP bitmap, const std::string& path) {
  gdi::Surface surface;
  {
    auto guard = gdi::Lock();
    gdi::Bitmap* found = gdi::FindBitmap(gdi::TheTable(), bitmap);
    if (!found) return FailWith(ERROR_INVALID_HANDLE, false);
    surface = found->surface;
  }
  // The deleter closes the file on each return below, the error paths included.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return FailWithErrno(errno);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    return FailWith(ERROR_NOT_ENOUGH_MEMORY, false);
  }
  // Has to be built before setjmp: a jump out of libpng runs no destructors, so an object created
  // after that point could leak.
  std::vector<png_byte> row(size_t(surface.width) * 3);
  // Returns zero at first; an error inside any later libpng call jumps back here with a nonzero
  // value, and the structures are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return FailWith(ERROR_WRITE_FAULT, false);
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, png_uint_32(surface.width), png_uint_32(surface.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < surface.height; ++y) {
    for (int x = 0; x < surface.width; ++x) {
      uint32_t pixel = surface.at(x, y);
      if (surface.mono()) pixel = pixel ? 0xFFFFFFu : 0u;
      row[size_t(x) * 3] = GetRValue(pixel);
      row[size_t(x) * 3 + 1] = GetGValue(pixel);
      row[size_t(x) * 3 + 2] = GetBValue(pixel);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Flushing brings out write errors still hidden in the buffer, such as a full disk; the result
  // of the closing fclose is not looked at.
  if (std::fflush(file.get()) != 0) return FailWithErrno(errno);
  return true;
}

// A 2 x 2 monochrome bitmap with its diagonal set gives "#." and ".#", each ended by a newline. An
// unknown handle gives an empty string.
std::string BitmapAsText(HBITMAP bitmap, const std::vector<std::pair<COLORREF, char>>& legend) {
  auto guard = gdi::Lock();
  gdi::Bitmap* found = gdi::FindBitmap(gdi::TheTable(), bitmap);
  if (!found) return "";
  const gdi::Surface& surface = found->surface;
  std::string text;
  for (int y = 0; y < surface.height; ++y) {
    for (int x = 0; x < surface.width; ++x) {
      uint32_t pixel = surface.at(x, y);
      char c = '?';
      if (surface.mono()) {
        c = pixel ? '#' : '.';
      } else {
        // The search runs on after a match, so the last entry wins if a colour is listed twice;
        // colours not listed stay '?'.
        for (const auto& [colour, name] : legend)
          if ((colour & 0xFFFFFFu) == pixel) c = name;
      }
      text.push_back(c);
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace platform
