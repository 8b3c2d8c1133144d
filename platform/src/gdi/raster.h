// The one ternary raster-operation engine behind BitBlt, StretchBlt, PatBlt, MaskBlt and icon
// drawing: each result bit is the truth table's bit at index (pattern << 2 | source << 1 | dest).
#pragma once

#include <cstdint>

#include "gdi/gdi_table.h"

namespace platform::gdi {

// Evaluates truth table `rop3` (the 8-bit code) bit by bit over three operand words.
inline uint32_t EvaluateRop3(uint8_t rop3, uint32_t pattern, uint32_t source, uint32_t dest) {
  uint32_t result = 0;
  for (int index = 0; index < 8; ++index) {
    if (!((rop3 >> index) & 1)) continue;
    result |= ((index & 4) ? pattern : ~pattern) & ((index & 2) ? source : ~source) &
              ((index & 1) ? dest : ~dest);
  }
  return result;
}

inline bool RopUsesSource(uint8_t rop3) { return ((rop3 >> 2) ^ rop3) & 0x33; }
inline bool RopUsesPattern(uint8_t rop3) { return ((rop3 >> 4) ^ rop3) & 0x0F; }

// What one blit draws onto: the destination surface with the DC's colours and brush.
struct Target {
  Surface* surface = nullptr;
  COLORREF text = 0;
  COLORREF background = 0xFFFFFF;
  COLORREF brush = 0xFFFFFF;
  int stretch_mode = BLACKONWHITE;
};

// Where one blit reads from: a surface and the source DC's background colour (for colour to
// monochrome conversion).
struct Source {
  const Surface* surface = nullptr;
  COLORREF background = 0xFFFFFF;
};

struct BlitArea {
  int x, y, width, height;                              // destination
  int source_x, source_y, source_width, source_height;  // source (stretched when it differs)
};

// Draws `area` with `fore` where the mask bit is 1 and `back` where it is 0 (no mask: `fore`
// everywhere), clipped to the destination and the source. `mask` is monochrome, read unstretched
// at (mask_x + i, mask_y + j).
void Blit(const Target& target, const Source& source, const BlitArea& area, uint8_t fore,
          uint8_t back, const Surface* mask, int mask_x, int mask_y);

// A pixel of `source` (format of `from`) as a pixel of the target's format.
uint32_t ConvertPixel(uint32_t pixel, const Surface& from, COLORREF source_background,
                      const Target& target);

}  // namespace platform::gdi
