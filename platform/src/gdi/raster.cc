// The blit loop: clipping, stretching by the stretch mode, format conversion by the DCs' colours
// and the raster-operation engine, pixel by pixel.
#include "gdi/raster.h"

#include <algorithm>
#include <optional>

namespace platform::gdi {
namespace {

// Computes each destination pixel from the brush, the source and the old pixel through a prepared
// truth table. Blit clips the area to the destination first, then takes a direct loop for equal
// sizes or a block loop that folds several source pixels into one. Source pixels pass through
// ConvertPixel before they are combined, so the arithmetic works in the destination's format. The
// caller must hold the table lock and supply a source surface whenever an applied operation reads
// one.
uint32_t BrushPixel(COLORREF colour, const Surface& dest) {
  if (!dest.mono()) return colour & 0xFFFFFFu;
  int mean = (GetRValue(colour) + GetGValue(colour) + GetBValue(colour)) / 3;
  return mean >= 128 ? 1u : 0u;
}

// The first and one-past-last source offset that destination offset i of `count` covers.
void Span(int i, int count, int source_count, int* first, int* last) {
  *first = static_cast<int>(int64_t(i) * source_count / count);
  *last = static_cast<int>(int64_t(i + 1) * source_count / count);
  // Enlarging yields empty spans, which are widened to one pixel: 2 source columns over 5 results
  // give columns 0, 0, 0, 1, 1. Shrinking 10 to 4 gives the spans 0-2, 2-5, 5-7 and 7-10, end
  // excluded.
  if (*last <= *first) *last = *first + 1;
}

}  // namespace

uint32_t ConvertPixel(uint32_t pixel, const Surface& from, COLORREF source_background,
                      const Target& target) {
  bool to_mono = target.surface->mono();
  if (from.mono() == to_mono) return pixel;
  // Only an exact match with the source background becomes 1: against white, 0xFFFFFF gives 1 and
  // 0xFEFFFF gives 0.
  if (to_mono) return pixel == (source_background & 0xFFFFFFu) ? 1u : 0u;
  return (pixel ? target.background : target.text) & 0xFFFFFFu;
}

void Blit(const Target& target, const Source& source, const BlitArea& area, uint8_t fore,
          uint8_t back, const Surface* mask, int mask_x, int mask_y) {
  Surface& dest = *target.surface;
  bool reads_source = RopUsesSource(fore) || (mask && RopUsesSource(back));
  // A blit within one surface reads the pixels as they were before it.
  std::optional<Surface> copy;
  const Surface* from = source.surface;
  if (reads_source && from == &dest) {
    // Without the copy, moving the row 1 2 3 right by one would read pixels already overwritten
    // and smear the 1 along.
    copy = dest;
    from = &*copy;
  }
  // Inverting operations set high bits too: ~1 is 0xFFFFFFFE, and the limit brings it back to 0 on
  // a monochrome surface.
  const uint32_t limit = dest.value_mask();
  const uint32_t pattern = BrushPixel(target.brush, dest);
  const bool stretched = area.source_width != area.width || area.source_height != area.height;
  // Averaging 0 and 1 in integers would give 0 unless the whole block is 1, so monochrome
  // destinations take a single pixel instead.
  const int mode =
      dest.mono() && target.stretch_mode == HALFTONE ? COLORONCOLOR : target.stretch_mode;
  // Clips offsets rather than coordinates, which keeps source and mask in step: x = -3 and width
  // 10 on a 5-pixel surface visits i = 3 to 7, columns 0 to 4.
  int i_begin = std::max(0, -area.x), i_end = std::min(area.width, dest.width - area.x);
  int j_begin = std::max(0, -area.y), j_end = std::min(area.height, dest.height - area.y);
  const bool single = !stretched || mode == COLORONCOLOR;  // one source pixel per result
  const RopTable fore_table(fore), back_table(back);
  if (!stretched) {
    // One source pixel per result: the common case, without the block arithmetic.
    const bool fore_reads = RopUsesSource(fore), back_reads = RopUsesSource(back);
    for (int j = j_begin; j < j_end; ++j) {
      const int sy = area.source_y + j, my = mask_y + j;
      uint32_t* row = dest.pixels.data() + size_t(area.y + j) * size_t(dest.width);
      for (int i = i_begin; i < i_end; ++i) {
        bool set = true;
        if (mask) {
          int mx = mask_x + i;
          // Positions outside the mask count as 0 and so get the back operation.
          set = mask->contains(mx, my) && mask->at(mx, my);
        }
        uint32_t s = 0;
        // The source is touched only if the operation chosen for this pixel reads it; from may be
        // null otherwise.
        if (set ? fore_reads : back_reads) {
          int sx = area.source_x + i;
          if (!from->contains(sx, sy)) continue;  // outside the source: left as it is
          s = ConvertPixel(from->at(sx, sy), *from, source.background, target);
        }
        uint32_t& d = row[area.x + i];
        d = (set ? fore_table : back_table)(pattern, s, d) & limit;
      }
    }
    return;
  }
  for (int j = j_begin; j < j_end; ++j) {
    int row_first = j, row_last = j + 1;
    if (stretched) Span(j, area.height, area.source_height, &row_first, &row_last);
    row_first += area.source_y;
    row_last = single ? row_first + 1 : row_last + area.source_y;
    for (int i = i_begin; i < i_end; ++i) {
      uint8_t rop = fore;
      const RopTable* table = &fore_table;
      if (mask) {
        int mx = mask_x + i, my = mask_y + j;
        bool set = mask->contains(mx, my) && mask->at(mx, my);
        rop = set ? fore : back;
        table = set ? &fore_table : &back_table;
      }
      uint32_t s = 0;
      if (RopUsesSource(rop)) {
        int col_first = i, col_last = i + 1;
        if (stretched) Span(i, area.width, area.source_width, &col_first, &col_last);
        col_first += area.source_x;
        col_last = single ? col_first + 1 : col_last + area.source_x;
        bool any = false;
        uint32_t sum[3] = {0, 0, 0};
        uint32_t counted = 0;
        for (int sy = row_first; sy < row_last; ++sy) {
          for (int sx = col_first; sx < col_last; ++sx) {
            // A block partly outside the source is folded from the pixels that lie inside, and
            // counted covers just those.
            if (!from->contains(sx, sy)) continue;
            uint32_t value = ConvertPixel(from->at(sx, sy), *from, source.background, target);
            if (!any) {
              s = value;
            } else if (mode == BLACKONWHITE) {
              // Folds by AND, so a black pixel wins: a monochrome block of 1 and 0 gives 0, while
              // the OR below gives 1. Colour values are folded bit by bit.
              s &= value;
            } else if (mode == WHITEONBLACK) {
              s |= value;
            }
            sum[0] += value & 0xFF;
            sum[1] += (value >> 8) & 0xFF;
            sum[2] += (value >> 16) & 0xFF;
            ++counted;
            any = true;
          }
        }
        if (!any) continue;  // outside the source: left as it is
        if (mode == HALFTONE) {
          // Each channel is averaged on its own and rounded down: 10 and 21 give 15. The check
          // above ensures counted is at least 1.
          s = (sum[0] / counted) | ((sum[1] / counted) << 8) | ((sum[2] / counted) << 16);
        }
      }
      uint32_t& d = dest.at(area.x + i, area.y + j);
      d = (*table)(pattern, s, d) & limit;
    }
  }
}

}  // namespace platform::gdi
