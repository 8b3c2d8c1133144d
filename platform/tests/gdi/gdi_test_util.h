// Test helpers of the GDI tests: bitmaps from text rows and a DC that owns its selection.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/gdi.h"

namespace gdi_test {

using Legend = std::vector<std::pair<COLORREF, char>>;

inline const Legend& Colours() {
  static const Legend legend = {
      {RGB(0, 0, 0), 'k'},     {RGB(255, 255, 255), 'w'}, {RGB(255, 0, 0), 'r'},
      {RGB(0, 255, 0), 'g'},   {RGB(0, 0, 255), 'b'},     {RGB(255, 255, 0), 'y'},
      {RGB(0, 128, 128), 't'}, {RGB(255, 0, 255), 'm'},   {RGB(0, 255, 255), 'c'}};
  return legend;
}

// A memory DC with one bitmap selected, both freed at the end.
class SelectedBitmap {
 public:
  explicit SelectedBitmap(HBITMAP bitmap) : bitmap_(bitmap), dc_(CreateCompatibleDC(nullptr)) {
    EXPECT_NE(bitmap_, nullptr);
    previous_ = SelectObject(dc_, bitmap_);
    EXPECT_NE(previous_, nullptr);
  }
  ~SelectedBitmap() {
    SelectObject(dc_, previous_);
    DeleteDC(dc_);
    DeleteObject(bitmap_);
  }
  SelectedBitmap(const SelectedBitmap&) = delete;
  SelectedBitmap& operator=(const SelectedBitmap&) = delete;
  HDC dc() const { return dc_; }
  HBITMAP bitmap() const { return bitmap_; }
  std::string text(const Legend& legend = Colours()) const {
    return platform::BitmapAsText(bitmap_, legend);
  }

 private:
  HBITMAP bitmap_;
  HDC dc_;
  HGDIOBJ previous_ = nullptr;
};

// Rows of '#' (1) and '.' (0), or of the Colours() letters for a colour bitmap (depth 24).
inline HBITMAP MakeBitmap(const std::vector<std::string>& rows, bool mono) {
  int width = static_cast<int>(rows[0].size()), height = static_cast<int>(rows.size());
  HBITMAP bitmap = CreateBitmap(width, height, 1, mono ? 1 : 24, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, bitmap);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      char c = rows[y][x];
      COLORREF colour = RGB(0, 0, 0);
      if (mono) {
        colour = c == '#' ? RGB(255, 255, 255) : RGB(0, 0, 0);
      } else {
        for (const auto& [value, name] : Colours())
          if (name == c) colour = value;
      }
      SetPixel(dc, x, y, colour);
    }
  }
  SelectObject(dc, previous);
  DeleteDC(dc);
  return bitmap;
}

inline std::string Join(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

}  // namespace gdi_test
