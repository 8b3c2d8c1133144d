// Pixel grid files: the text form of a catalog's bitmap resources (docs/platform.md "GDI").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct PixelGrid {
  int width = 0;
  int height = 0;
  bool mono = false;
  std::vector<uint32_t> pixels;  // top-down rows, 0x00BBGGRR
};

// Parses a pixel grid; false with *problem ("line 4: ...") when it is malformed.
bool ParsePixelGrid(const std::string& text, PixelGrid* grid, std::string* problem);

}  // namespace platform
