// The pixel grid format: "size W H", an optional "mono", one "colour C RRGGBB" per character,
// then "rows" and H lines of W characters; '#' lines before "rows" are comments.
#include "resource/pixel_grid.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace platform {

// Reads the text line by line in two phases: header lines fill the size, the mono flag and the
// palette, and after "rows" each line is turned into pixels through that palette. The size must
// therefore come before "rows", and each colour before the rows that use it. The grid is reset
// first and filled as reading goes on, so after a failure it holds a partial result.
bool ParsePixelGrid(const std::string& text, PixelGrid* grid, std::string* problem) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::map<char, uint32_t> palette;
  bool in_rows = false;
  *grid = PixelGrid();
  // Captures the line counter by reference, so a message names the line being read when it is
  // called.
  auto fail = [&](const std::string& what) {
    *problem = "line " + std::to_string(number) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    // Without this, each row of a file with CRLF line ends would be one character too wide.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_rows) {
      // The row number follows from the pixels stored so far: with width 3 and 6 pixels, two rows
      // are done and this is row 2. Once all rows are in, only blank lines may follow.
      int row = static_cast<int>(grid->pixels.size()) / (grid->width ? grid->width : 1);
      if (row >= grid->height) {
        if (line.find_first_not_of(" \t") != std::string::npos) return fail("more rows than size");
        continue;
      }
      if (static_cast<int>(line.size()) != grid->width) return fail("a row of the wrong width");
      for (char c : line) {
        auto colour = palette.find(c);
        if (colour == palette.end()) return fail(std::string("no colour for '") + c + "'");
        grid->pixels.push_back(colour->second);
      }
      continue;
    }
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word[0] == '#') continue;
    if (word == "size") {
      if (!(words >> grid->width >> grid->height) || grid->width < 1 || grid->height < 1 ||
          grid->width > 4096 || grid->height > 4096)
        return fail("size needs a width and a height from 1 to 4096");
    } else if (word == "mono") {
      grid->mono = true;
    } else if (word == "colour") {
      // Extraction skips whitespace, so a space can never be a palette key. For "FF8000" the
      // shifts below give 0x0080FF; a repeated character takes its latest colour.
      std::string key, value;
      unsigned rgb = 0;
      if (!(words >> key >> value) || key.size() != 1 || value.size() != 6 ||
          std::sscanf(value.c_str(), "%6x", &rgb) != 1)
        return fail("colour needs a character and RRGGBB");
      // RRGGBB as written; pixels are kept as 0x00BBGGRR values.
      palette[key[0]] = ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
    } else if (word == "rows") {
      if (grid->width == 0) return fail("rows before size");
      in_rows = true;
    } else {
      return fail("unknown line \"" + word + "\"");
    }
  }
  if (!in_rows || static_cast<int>(grid->pixels.size()) != grid->width * grid->height) {
    *problem = "fewer rows than size";
    return false;
  }
  if (grid->mono) {
    // Checked on the stored values, which works because black and white read the same in either
    // byte order.
    for (uint32_t pixel : grid->pixels) {
      if (pixel != 0 && pixel != 0xFFFFFF) {
        *problem = "a mono grid has only black and white";
        return false;
      }
    }
  }
  return true;
}

}  // namespace platform
