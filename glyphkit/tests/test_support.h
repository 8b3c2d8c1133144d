// Test helpers of glyphkit's tests: a fresh instance with the library state made again from its
// settings, bitmaps from rows of colour letters, and a canvas to draw on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glyphkit/corv_image_list.h"
#include "glyphkit/testing.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "testing/test_instance.h"

namespace glyphkit_test {

// k black, w white, r red, g green, b blue, y yellow, m magenta (the mask colour of the tests),
// t the screen's teal, c cyan.
inline const std::vector<std::pair<COLORREF, char>>& Legend() {
  static const std::vector<std::pair<COLORREF, char>> legend = {
      {RGB(0, 0, 0), 'k'},     {RGB(255, 255, 255), 'w'}, {RGB(255, 0, 0), 'r'},
      {RGB(0, 255, 0), 'g'},   {RGB(0, 0, 255), 'b'},     {RGB(255, 255, 0), 'y'},
      {RGB(255, 0, 255), 'm'}, {RGB(0, 128, 128), 't'},   {RGB(0, 255, 255), 'c'}};
  return legend;
}

inline constexpr COLORREF kMagenta = RGB(255, 0, 255);

inline std::string Join(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// A bitmap from rows of Legend() letters (or, monochrome, '#' white and '.' black).
inline std::unique_ptr<CBitmap> MakeBitmap(const std::vector<std::string>& rows,
                                           bool mono = false) {
  auto bitmap = std::make_unique<CBitmap>();
  int width = static_cast<int>(rows[0].size()), height = static_cast<int>(rows.size());
  EXPECT_TRUE(bitmap->CreateBitmap(width, height, 1, mono ? 1 : 24, nullptr));
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  HGDIOBJ previous = dc.SelectObject(bitmap.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      COLORREF colour = RGB(0, 0, 0);
      if (mono) {
        colour = rows[y][x] == '#' ? RGB(255, 255, 255) : RGB(0, 0, 0);
      } else {
        for (const auto& [value, name] : Legend())
          if (name == rows[y][x]) colour = value;
      }
      SetPixel(dc, x, y, colour);
    }
  }
  dc.SelectObject(previous);
  return bitmap;
}

inline std::string Text(HBITMAP bitmap) { return platform::BitmapAsText(bitmap, Legend()); }

// A colour bitmap selected into its own DC, to draw on and read back.
class Canvas {
 public:
  explicit Canvas(const std::vector<std::string>& rows) : bitmap_(MakeBitmap(rows)) {
    dc_.CreateCompatibleDC(nullptr);
    previous_ = dc_.SelectObject(bitmap_.get());
  }
  ~Canvas() { dc_.SelectObject(previous_); }
  CDC* dc() { return &dc_; }
  std::string text() const { return Text(static_cast<HBITMAP>(bitmap_->m_hObject)); }

 private:
  std::unique_ptr<CBitmap> bitmap_;
  CDC dc_;
  HGDIOBJ previous_ = nullptr;
};

// A temporary instance whose settings choose the mode: the library state is made again after the
// settings are written, and once more at the end.
class InstanceTest : public ::testing::Test {
 protected:
  void UseSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
    for (const auto& [name, value] : settings) ASSERT_TRUE(platform::WriteSetting(name, value));
    glyphkit_testing::ReloadLibraryState();
  }
  void SetUp() override { glyphkit_testing::ReloadLibraryState(); }
  void TearDown() override {
    platform::SetInstanceRoot("");
    glyphkit_testing::ReloadLibraryState();
  }
  platform_test::TemporaryInstance instance_;
};

}  // namespace glyphkit_test
