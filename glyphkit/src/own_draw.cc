// Own mode's drawing: an image laid through its mask (MaskBlt, or three raster operations where
// MaskBlt is missing) onto a picture of the destination or the background colour, overlays on
// top; merging two images into a new list; turning an image into an icon.
#include <memory>

#include "modes.h"
#include "platform/memory.h"

namespace glyphkit {
namespace {

// The top byte acts where the mask bit is 0 and the next byte where it is 1: 0xCC copies the
// source into opaque pixels, 0xAA keeps the destination under transparent ones.
constexpr DWORD kSourceWhereMaskClear = 0xCCAA0000u;  // MAKEROP4(destination, SRCCOPY)

void Fill(CDC& dc, int x, int y, int width, int height, COLORREF colour) {
  CBrush brush;
  brush.CreateSolidBrush(colour);
  HGDIOBJ previous = dc.SelectObject(&brush);
  dc.PatBlt(x, y, width, height, PATCOPY);
  // The brush has to leave the DC before its destructor runs, because GDI does not delete an
  // object that is still selected.
  dc.SelectObject(previous);
}

}  // namespace

// An unmasked list, or a request for the mask itself, is copied straight to dc. Otherwise the
// result is composed in a temporary bitmap on the work DC and copied over at the end. An unmasked
// list therefore ignores the background colour and overlays.
BOOL OwnMode::Draw(List& list, int index, CDC* dc, int x, int y, int cx, int cy, UINT style,
                   bool stretched) {
  if (!dc || !ValidIndex(list, index)) return FALSE;
  // cx and cy count only when stretching; the drag code passes 0, 0 for a plain draw.
  if (stretched && (cx < 1 || cy < 1)) return FALSE;
  const int width = stretched ? cx : list.m_cx, height = stretched ? cy : list.m_cy;
  // One copy from a slot of the lists, stretched or not.
  auto copy = [&](CDC& to, int to_x, int to_y, CDC& from, int slot_x, DWORD rop) {
    if (stretched) {
      to.StretchBlt(to_x, to_y, width, height, &from, slot_x, 0, list.m_cx, list.m_cy, rop);
    } else {
      to.BitBlt(to_x, to_y, width, height, &from, slot_x, 0, rop);
    }
  };
  const int slot_x = index * list.m_cx;
  if (!Masked(list) || (style & ILD_MASK)) {
    // There is no mask to show. In a masked list the monochrome mask takes dc's own colours: 0
    // bits its text colour, 1 bits its background colour.
    if (!Masked(list) && (style & ILD_MASK)) return FALSE;
    CDC& from = Masked(list) ? MaskDc() : ImageDc();
    Selection select(from, (Masked(list) ? list.m_pMask : list.m_pImage)->m_hObject);
    StretchScope mode(*dc, COLORONCOLOR);
    copy(*dc, x, y, from, slot_x, SRCCOPY);
    return TRUE;
  }
  // Declared before the selection below, so that destruction in reverse order deselects the bitmap
  // before deleting it.
  std::unique_ptr<CBitmap> picture(NewBitmap(width, height, false));
  if (!picture) return FALSE;
  CDC& work = WorkDc();
  Selection select_picture(work, picture->m_hObject);
  // Any style bit, an overlay bit included, starts from the pixels already in dc. Style 0 fills
  // with m_crBk unless that is CLR_NONE.
  if (style != 0 || list.m_crBk == CLR_NONE) {
    work.BitBlt(0, 0, width, height, dc, x, y, SRCCOPY);
  } else {
    Fill(work, 0, 0, width, height, list.m_crBk);
  }
  Selection select_image(ImageDc(), list.m_pImage->m_hObject);
  Selection select_mask(MaskDc(), list.m_pMask->m_hObject);
  StretchScope mode(work, COLORONCOLOR);
  // Lays one slot over the picture built so far. MaskBlt cannot stretch, so stretched drawing
  // takes the three-step path even where MaskBlt exists.
  auto lay = [&](int from_x) {
    if (stretched || State().no_mask_blit) {
      // Image XOR picture, AND mask (opaque pixels black), XOR image again: the picture stays
      // where the mask is set and the image appears where it is clear.
      ColourScope colours(work, RGB(0, 0, 0), RGB(255, 255, 255));
      copy(work, 0, 0, ImageDc(), from_x, SRCINVERT);
      copy(work, 0, 0, MaskDc(), from_x, SRCAND);
      copy(work, 0, 0, ImageDc(), from_x, SRCINVERT);
    } else {
      work.MaskBlt(0, 0, width, height, &ImageDc(), from_x, 0, *list.m_pMask, from_x, 0,
                   kSourceWhereMaskClear);
    }
  };
  lay(slot_x);
  // Own mode reads bits 8 to 11 as a set: overlay 1 to 4 each, in that order.
  for (int overlay = 0; overlay < 4; ++overlay) {
    // Style 0x500, for example, lays overlays 1 and 3. An unset overlay holds -1, which ValidIndex
    // rejects, so it is skipped without failing the draw.
    if (!(style & (0x100u << overlay))) continue;
    int image = list.m_nOverlay[overlay];
    if (!ValidIndex(list, image)) continue;
    lay(image * list.m_cx);
  }
  // The destination changes in a single copy, so the intermediate raster steps do not show on
  // screen.
  dc->BitBlt(x, y, width, height, &work, 0, 0, SRCCOPY);
  return TRUE;
}

// The two lists must be different objects, since the target's bitmaps are deleted first. The
// target keeps its own m_crBk, while Destroy resets its overlays to -1. The handle is set to the
// target's address instead of copied, because in own mode it stands for the list object itself.
void OwnMode::Adopt(List& to, List& from) {
  Destroy(to);
  to.m_hImageList = reinterpret_cast<HIMAGELIST>(&to);
  to.m_pImage = from.m_pImage;
  to.m_pMask = from.m_pMask;
  to.m_cx = from.m_cx;
  to.m_cy = from.m_cy;
  to.m_nCount = from.m_nCount;
  to.m_nCapacity = from.m_nCapacity;
  to.m_nGrow = from.m_nGrow;
  // Ownership has passed to the target; without this, Destroy would delete the bitmaps it now
  // holds.
  from.m_pImage = from.m_pMask = nullptr;
  Destroy(from);
}

// The result has one slot of list1's size, with list2's image offset by dx, dy and clipped to that
// slot. Each failure returns before Adopt, so the list keeps its previous images.
BOOL OwnMode::Merge(List& list, List* list1, int i1, List* list2, int i2, int dx, int dy) {
  CorvImageInfo first{}, second{};
  if (!list1 || !list2 || !ValidIndex(*list1, i1) || !GetImageInfo(*list1, i1, &first))
    return FALSE;
  // Built apart and adopted at the end, so that either list may be this one.
  CCorvImageList merged;
  if (!Create(merged, list1->m_cx, list1->m_cy, Masked(*list1) ? ILC_MASK : 0, 1, 1) ||
      AddFromImageList(merged, list1, i1) < 0)
    return FALSE;
  if (!ValidIndex(*list2, i2) || !GetImageInfo(*list2, i2, &second)) return FALSE;
  const int width = list2->m_cx, height = list2->m_cy, from_x = second.rcImage.left;
  {
    Selection to(ImageDc(), merged.m_pImage->m_hObject);
    Selection from(WorkDc(), list2->m_pImage->m_hObject);
    if (list2->m_pMask) {
      ColourScope colours(ImageDc(), RGB(0, 0, 0), RGB(255, 255, 255));
      ImageDc().BitBlt(dx, dy, width, height, &WorkDc(), from_x, 0, SRCINVERT);
      Selection mask(MaskDc(), list2->m_pMask->m_hObject);
      ImageDc().BitBlt(dx, dy, width, height, &MaskDc(), from_x, 0, SRCAND);
      ImageDc().BitBlt(dx, dy, width, height, &WorkDc(), from_x, 0, SRCINVERT);
    } else {
      ImageDc().BitBlt(dx, dy, width, height, &WorkDc(), from_x, 0, SRCPAINT);
    }
  }
  // A clear mask bit means opaque, so ANDing the two masks makes a pixel opaque where either image
  // is: 1 AND 0 gives 0. The result has a mask only if list1 has one.
  if (Masked(merged)) {
    Selection to(MaskDc(), merged.m_pMask->m_hObject);
    if (list2->m_pMask) {
      Selection from(WorkDc(), list2->m_pMask->m_hObject);
      MaskDc().BitBlt(dx, dy, width, height, &WorkDc(), from_x, 0, SRCAND);
    } else {
      MaskDc().PatBlt(dx, dy, width, height, BLACKNESS);  // an unmasked image is opaque
    }
  }
  Adopt(list, merged);
  return TRUE;
}

// Scales the slot to the system icon size in two bitmaps, one for colour and one for the mask,
// then hands their raw bits to CreateIcon. The caller owns the icon returned.
HICON OwnMode::ExtractIcon(List& list, HINSTANCE instance, int index) {
  if (!ValidIndex(list, index)) return nullptr;
  const int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
  std::unique_ptr<CBitmap> colour(NewBitmap(width, height, false));
  std::unique_ptr<CBitmap> mask(NewBitmap(width, height, true));
  if (!colour || !mask) return nullptr;
  const int slot_x = index * list.m_cx;
  CDC& work = WorkDc();
  {
    Selection to(work, colour->m_hObject);
    Selection from(ImageDc(), list.m_pImage->m_hObject);
    StretchScope mode(work, COLORONCOLOR);
    work.StretchBlt(0, 0, width, height, &ImageDc(), slot_x, 0, list.m_cx, list.m_cy, SRCCOPY);
    if (Masked(list)) {
      // Transparent pixels (mask 1) become black, so that the icon's XOR leaves the screen.
      Selection from_mask(MaskDc(), list.m_pMask->m_hObject);
      ColourScope colours(work, RGB(255, 255, 255), RGB(0, 0, 0));
      work.StretchBlt(0, 0, width, height, &MaskDc(), slot_x, 0, list.m_cx, list.m_cy, SRCAND);
    }
  }
  {
    Selection to(work, mask->m_hObject);
    if (Masked(list)) {
      work.PatBlt(0, 0, width, height, WHITENESS);
      Selection from(MaskDc(), list.m_pMask->m_hObject);
      // When shrinking, BLACKONWHITE lets black win among merged pixels, so thin opaque parts
      // survive.
      StretchScope mode(work, BLACKONWHITE);
      work.StretchBlt(0, 0, width, height, &MaskDc(), slot_x, 0, list.m_cx, list.m_cy, SRCCOPY);
    } else {
      work.PatBlt(0, 0, width, height, BLACKNESS);
    }
  }
  BITMAP colour_info{}, mask_info{};
  colour->GetBitmap(&colour_info);
  mask->GetBitmap(&mask_info);
  // bmWidthBytes includes row padding. At 32 by 32 pixels and 32 bits per pixel, a row takes 128
  // bytes and the colour block 4096; the mask takes 4 bytes a row, 128 in total.
  SIZE_T colour_bytes = SIZE_T(colour_info.bmWidthBytes) * height;
  SIZE_T mask_bytes = SIZE_T(mask_info.bmWidthBytes) * height;
  HGLOBAL colour_bits = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, colour_bytes);
  HGLOBAL mask_bits = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, mask_bytes);
  HICON icon = nullptr;
  // If either allocation fails the icon stays null, and the block that was obtained is still freed
  // below.
  if (colour_bits && mask_bits) {
    BYTE* colour_data = static_cast<BYTE*>(GlobalLock(colour_bits));
    BYTE* mask_data = static_cast<BYTE*>(GlobalLock(mask_bits));
    colour->GetBitmapBits(DWORD(colour_bytes), colour_data);
    mask->GetBitmapBits(DWORD(mask_bytes), mask_data);
    // The AND mask comes before the XOR colour bits. CreateIcon makes its own copy, so both blocks
    // can be freed afterwards.
    icon = CreateIcon(instance, width, height, BYTE(colour_info.bmPlanes),
                      BYTE(colour_info.bmBitsPixel), mask_data, colour_data);
    GlobalUnlock(colour_bits);
    GlobalUnlock(mask_bits);
  }
  if (colour_bits) GlobalFree(colour_bits);
  if (mask_bits) GlobalFree(mask_bits);
  return icon;
}

}  // namespace glyphkit
