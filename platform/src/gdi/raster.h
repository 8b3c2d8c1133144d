// The one ternary raster-operation engine behind BitBlt, StretchBlt, PatBlt, MaskBlt and icon
// drawing: each result bit is the truth table's bit at index (pattern << 2 | source << 1 | dest).
#pragma once

#include <cstdint>

#include "gdi/gdi_table.h"

namespace platform::gdi {

// A truth table prepared for many pixels: one all-ones or all-zeros word per entry, so that each
// result is the OR of the eight minterms (pattern, source, destination each true or false) that
// the table selects, with no branch per pixel.
class RopTable {
 public:
  explicit RopTable(uint8_t rop3) {
    for (int index = 0; index < 8; ++index) select_[index] = ((rop3 >> index) & 1) ? ~0u : 0u;
  }
  uint32_t operator()(uint32_t pattern, uint32_t source, uint32_t dest) const {
    const uint32_t not_dest = ~dest;
    const uint32_t no_p_no_s = ~pattern & ~source, no_p_s = ~pattern & source;
    const uint32_t p_no_s = pattern & ~source, p_s = pattern & source;
    return (no_p_no_s & not_dest & select_[0]) | (no_p_no_s & dest & select_[1]) |
           (no_p_s & not_dest & select_[2]) | (no_p_s & dest & select_[3]) |
           (p_no_s & not_dest & select_[4]) | (p_no_s & dest & select_[5]) |
           (p_s & not_dest & select_[6]) | (p_s & dest & select_[7]);
  }

 private:
  uint32_t select_[8];
};

// Evaluates truth table `rop3` (the 8-bit code) bit by bit over three operand words: bit k of
// the result is the table's bit at index (pattern bit k << 2 | source bit k << 1 | dest bit k).
inline uint32_t EvaluateRop3(uint8_t rop3, uint32_t pattern, uint32_t source, uint32_t dest) {
  return RopTable(rop3)(pattern, source, dest);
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
