// Own mode's storage: one colour bitmap (and one monochrome mask) holding every slot side by
// side, grown to the capacity needed at once; adding, replacing, removing and loading images.
// Every selection into the library's memory DCs is undone before a call returns.
#include <algorithm>
#include <memory>

#include "modes.h"
#include "platform/error.h"

namespace glyphkit {
namespace {

// Slots lie side by side, so this bounds the capacity: images 16 pixels wide allow 1024 slots.
// Create and Grow check against it.
constexpr int kMaxBitmapWidth = 16384;  // the platform's widest bitmap

// Where a new mask comes from: a mask bitmap, or the pixels of one colour of the image.
struct MaskSource {
  // Used when by_colour is false; it is borrowed from the caller, not owned.
  CBitmap* bitmap = nullptr;
  bool by_colour = false;
  COLORREF colour = 0;
  // A colour is enough by itself, even black, whose value is 0; a bitmap counts only if it has a
  // GDI object.
  bool present() const { return by_colour || (bitmap && bitmap->m_hObject); }
};

MaskSource FromBitmap(CBitmap* mask) { return MaskSource{mask, false, 0}; }
MaskSource FromColour(COLORREF colour) { return MaskSource{nullptr, true, colour}; }

bool Usable(CBitmap* bitmap) { return bitmap && bitmap->m_hObject; }

// Copies columns [source_x, source_x + width) of `bitmap` (and its mask) to x in the list.
void CopyColumns(CBitmap* image, CBitmap* mask_bitmap, int x, CBitmap* bitmap,
                 const MaskSource& mask, int source_x, int source_y, int width, int height) {
  CDC& work = OwnMode::WorkDc();
  {
    Selection from(work, bitmap->m_hObject);
    Selection to(OwnMode::ImageDc(), image->m_hObject);
    OwnMode::ImageDc().BitBlt(x, 0, width, height, &work, source_x, source_y, SRCCOPY);
    if (mask_bitmap && mask.by_colour) {
      Selection into(OwnMode::MaskDc(), mask_bitmap->m_hObject);
      // In a blit from colour to monochrome, source pixels equal to the source DC's background
      // colour become 1 and others 0. Setting the key colour here thus marks its pixels
      // transparent. The shared DC's old colour is put back afterwards.
      COLORREF previous = work.SetBkColor(mask.colour);
      OwnMode::MaskDc().BitBlt(x, 0, width, height, &work, source_x, source_y, SRCCOPY);
      work.SetBkColor(previous);
    }
  }
  // The mask is read from the same source offset as the image, so both bitmaps need the same
  // layout.
  if (mask_bitmap && !mask.by_colour && Usable(mask.bitmap)) {
    Selection from(work, mask.bitmap->m_hObject);
    Selection into(OwnMode::MaskDc(), mask_bitmap->m_hObject);
    OwnMode::MaskDc().BitBlt(x, 0, width, height, &work, source_x, source_y, SRCCOPY);
  }
}

// Stretches the whole of `bitmap` (and its mask) into slot `index`.
void StretchInto(CBitmap* image, CBitmap* mask_bitmap, int index, int cx, int cy, CBitmap* bitmap,
                 const MaskSource& mask) {
  // The whole bitmap is the source, whatever its size, and it is scaled to one slot of cx by cy.
  SIZE size = OwnMode::BitmapSize(bitmap);
  CDC& work = OwnMode::WorkDc();
  {
    Selection from(work, bitmap->m_hObject);
    Selection to(OwnMode::ImageDc(), image->m_hObject);
    StretchScope mode(OwnMode::ImageDc(), COLORONCOLOR);
    OwnMode::ImageDc().StretchBlt(index * cx, 0, cx, cy, &work, 0, 0, size.cx, size.cy, SRCCOPY);
    if (mask_bitmap && mask.by_colour) {
      Selection into(OwnMode::MaskDc(), mask_bitmap->m_hObject);
      StretchScope mask_mode(OwnMode::MaskDc(), BLACKONWHITE);
      COLORREF previous = work.SetBkColor(mask.colour);
      OwnMode::MaskDc().StretchBlt(index * cx, 0, cx, cy, &work, 0, 0, size.cx, size.cy, SRCCOPY);
      work.SetBkColor(previous);
    }
  }
  if (mask_bitmap && !mask.by_colour && Usable(mask.bitmap)) {
    // The mask is measured separately, so it need not have the same dimensions as the image.
    SIZE mask_size = OwnMode::BitmapSize(mask.bitmap);
    Selection from(work, mask.bitmap->m_hObject);
    Selection into(OwnMode::MaskDc(), mask_bitmap->m_hObject);
    // Opaque pixels are 0 in a mask, and this mode favours black when pixels merge, so shrinking
    // does not erase thin opaque lines.
    StretchScope mask_mode(OwnMode::MaskDc(), BLACKONWHITE);
    OwnMode::MaskDc().StretchBlt(index * cx, 0, cx, cy, &work, 0, 0, mask_size.cx, mask_size.cy,
                                 SRCCOPY);
  }
}

}  // namespace

// A null, empty or unreadable bitmap gives 0 by 0 instead of an error.
SIZE OwnMode::BitmapSize(CBitmap* bitmap) {
  BITMAP info{};
  if (!Usable(bitmap) || !bitmap->GetBitmap(&info)) return SIZE{0, 0};
  return SIZE{info.bmWidth, info.bmHeight};
}

// Takes planes and depth from the work DC, so colour bitmaps match the DCs they are selected into.
// The pixels start out undefined and callers must fill what they use. The caller owns the result.
CBitmap* OwnMode::NewBitmap(int width, int height, bool mono) {
  auto bitmap = std::make_unique<CBitmap>();
  UINT planes = mono ? 1 : UINT(WorkDc().GetDeviceCaps(PLANES));
  UINT bits = mono ? 1 : UINT(WorkDc().GetDeviceCaps(BITSPIXEL));
  if (!bitmap->CreateBitmap(width, height, planes, bits, nullptr)) return nullptr;
  return bitmap.release();
}

// Returns the list to its empty state, ready for another Create, and does nothing harmful to one
// already empty. The drag ends first so that a visible drag image is taken off the screen. m_crBk
// is left alone.
void OwnMode::Destroy(List& list) {
  EndDrag(list);
  delete list.m_pImage;
  delete list.m_pMask;
  list.m_pImage = list.m_pMask = nullptr;
  list.m_hImageList = nullptr;
  list.m_cx = list.m_cy = 0;
  list.m_nCount = list.m_nCapacity = list.m_nGrow = 0;
  std::fill(std::begin(list.m_nOverlay), std::end(list.m_nOverlay), -1);
}

// A bad size is refused before Destroy and leaves the existing images in place; a later failure
// leaves the list empty. On success the count is 0 and only the capacity is set.
BOOL OwnMode::Create(List& list, int cx, int cy, UINT flags, int initial, int grow) {
  if (cx < 1 || cy < 1) return platform::FailWith(ERROR_INVALID_PARAMETER, FALSE);
  Destroy(list);
  initial = std::max(initial, 1);
  // The product is formed in 64 bits so that it cannot overflow before the test. With cx 32, 512
  // slots make exactly 16384 and pass; 513 make 16416 and fail.
  if (int64_t(cx) * initial > kMaxBitmapWidth)
    return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  std::unique_ptr<CBitmap> image(NewBitmap(cx * initial, cy, false));
  // Any nonzero flags value asks for a mask, not just ILC_MASK.
  std::unique_ptr<CBitmap> mask(flags ? NewBitmap(cx * initial, cy, true) : nullptr);
  if (!image || (flags && !mask)) return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  {
    Selection select(ImageDc(), image->m_hObject);
    ImageDc().PatBlt(0, 0, cx * initial, cy, BLACKNESS);
  }
  if (mask) {
    Selection select(MaskDc(), mask->m_hObject);
    // White is 1, transparent, so unused slots of a masked list show nothing.
    MaskDc().PatBlt(0, 0, cx * initial, cy, WHITENESS);
  }
  // Own mode has no COMCTL32 handle; the list's own address serves as the non-null value.
  list.m_hImageList = reinterpret_cast<HIMAGELIST>(&list);
  list.m_pImage = image.release();
  list.m_pMask = mask.release();
  list.m_cx = cx;
  list.m_cy = cy;
  list.m_nCapacity = initial;
  list.m_nGrow = std::max(grow, 1);
  return TRUE;
}

// Makes room for at least the needed number of slots, adding whole steps of m_nGrow. The count
// does not change. Bitmap pointers taken from the list before the call may be stale after it.
BOOL OwnMode::Grow(List& list, int needed) {
  if (!list.m_pImage) return FALSE;
  if (needed <= list.m_nCapacity) return TRUE;
  int grow = std::max(list.m_nGrow, 1);
  // Rounds up: capacity 4, grow 3 and needed 9 give (9 - 4 + 3 - 1) / 3 = 2 steps, so 10 slots.
  int64_t steps = (int64_t(needed) - list.m_nCapacity + grow - 1) / grow;
  int64_t slots = list.m_nCapacity + steps * grow;
  if (slots * list.m_cx > kMaxBitmapWidth)
    return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  int width = int(slots) * list.m_cx, used = list.m_nCount * list.m_cx;
  // Both new bitmaps exist before the old ones are touched, so a failed allocation leaves the list
  // as it was.
  std::unique_ptr<CBitmap> image(NewBitmap(width, list.m_cy, false));
  std::unique_ptr<CBitmap> mask(Masked(list) ? NewBitmap(width, list.m_cy, true) : nullptr);
  if (!image || (Masked(list) && !mask)) return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  {
    Selection from(WorkDc(), list.m_pImage->m_hObject);
    Selection to(ImageDc(), image->m_hObject);
    ImageDc().BitBlt(0, 0, used, list.m_cy, &WorkDc(), 0, 0, SRCCOPY);
  }
  if (mask) {
    Selection from(WorkDc(), list.m_pMask->m_hObject);
    Selection to(MaskDc(), mask->m_hObject);
    // Whitens the full width first, so the slots beyond the copied images start transparent.
    MaskDc().PatBlt(0, 0, width, list.m_cy, WHITENESS);
    MaskDc().BitBlt(0, 0, used, list.m_cy, &WorkDc(), 0, 0, SRCCOPY);
  }
  // The selections above have ended by now; a bitmap still selected into a DC could not be
  // deleted.
  delete list.m_pImage;
  delete list.m_pMask;
  list.m_pImage = image.release();
  list.m_pMask = mask.release();
  list.m_nCapacity = int(slots);
  return TRUE;
}

// Cuts the rectangle into slots of m_cx and returns the index of the first image added, or -1.
// CLR_NONE means that the mask bitmap is used; any other value is the transparent colour, and the
// mask bitmap is ignored.
int OwnMode::Add(List& list, CBitmap* bitmap, CBitmap* mask, COLORREF mask_colour,
                 const RECT& rect) {
  MaskSource source = mask_colour == CLR_NONE ? FromBitmap(mask) : FromColour(mask_colour);
  if (!list.m_pImage || !Usable(bitmap)) return -1;
  // A masked list must be given a mask or a colour, while an unmasked one ignores both.
  if (Masked(list) && !source.present()) return -1;
  // The rectangle's right edge is inclusive: 0 to 63 is 64 columns, which is 4 images at m_cx 16.
  int width = rect.right - rect.left + 1;
  int added = width / list.m_cx;
  if (added < 1) return -1;
  // Must come before the copy, because it can replace m_pImage and m_pMask.
  if (!Grow(list, list.m_nCount + added)) return -1;
  CopyColumns(list.m_pImage, list.m_pMask, list.m_nCount * list.m_cx, bitmap, source, rect.left,
              rect.top, width, list.m_cy);
  int first = list.m_nCount;
  list.m_nCount += added;
  return first;
}

// Turns the whole bitmap into exactly one image, unlike Add, which splits it by width.
int OwnMode::StretchAndAdd(List& list, CBitmap* bitmap, CBitmap* mask, COLORREF mask_colour) {
  MaskSource source = mask_colour == CLR_NONE ? FromBitmap(mask) : FromColour(mask_colour);
  if (!list.m_pImage || !Usable(bitmap)) return -1;
  if (Masked(list) && !source.present()) return -1;
  if (!Grow(list, list.m_nCount + 1)) return -1;
  StretchInto(list.m_pImage, list.m_pMask, list.m_nCount, list.m_cx, list.m_cy, bitmap, source);
  // The old count is the new image's index; it rises only after the pixels are in place.
  return list.m_nCount++;
}

// Overwrites a slot in use, leaving count and capacity alone. Without stretch it takes the top
// left m_cx by m_cy pixels of the bitmap.
BOOL OwnMode::Replace(List& list, int index, CBitmap* bitmap, CBitmap* mask, COLORREF mask_colour,
                      bool stretch) {
  MaskSource source = mask_colour == CLR_NONE ? FromBitmap(mask) : FromColour(mask_colour);
  if (!ValidIndex(list, index) || !Usable(bitmap)) return FALSE;
  if (Masked(list) && !source.present()) return FALSE;
  if (stretch) {
    StretchInto(list.m_pImage, list.m_pMask, index, list.m_cx, list.m_cy, bitmap, source);
  } else {
    CopyColumns(list.m_pImage, list.m_pMask, index * list.m_cx, bitmap, source, 0, 0, list.m_cx,
                list.m_cy);
  }
  return TRUE;
}

// Appends for index -1 and otherwise replaces that slot, scaling the icon to the list's size.
// Returns the slot written, or -1.
int OwnMode::AddIcon(List& list, int index, HICON icon) {
  if (!icon || !list.m_pImage || (index != -1 && !ValidIndex(list, index))) return -1;
  if (State().no_mask_blit) {
    // Without MaskBlt the icon is drawn onto black and black becomes transparent.
    int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
    std::unique_ptr<CBitmap> drawn(NewBitmap(width, height, false));
    if (!drawn) return -1;
    {
      Selection select(WorkDc(), drawn->m_hObject);
      WorkDc().PatBlt(0, 0, width, height, BLACKNESS);
      WorkDc().DrawIcon(0, 0, icon);
    }
    if (index == -1) return StretchAndAdd(list, drawn.get(), nullptr, RGB(0, 0, 0));
    return Replace(list, index, drawn.get(), nullptr, RGB(0, 0, 0), true) ? index : -1;
  }
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return -1;
  CBitmap colour, mask;  // the copies GetIconInfo made, deleted on return
  colour.Attach(info.hbmColor);
  mask.Attach(info.hbmMask);
  // Tested after both Attach calls so that whichever copy exists is still deleted. A monochrome
  // icon has no colour bitmap and is refused here.
  if (!info.hbmMask || !info.hbmColor) return -1;
  // The icon's mask uses 1 for transparent, as the list does, so it needs no inversion.
  if (index == -1) return StretchAndAdd(list, &colour, &mask, CLR_NONE);
  return Replace(list, index, &colour, &mask, CLR_NONE, true) ? index : -1;
}

// Copies one slot without scaling, so both lists must have the same image size. The source may be
// this very list.
int OwnMode::AddFromImageList(List& list, List* other, int index) {
  if (!other || !list.m_pImage || !ValidIndex(*other, index)) return -1;
  if (other->m_cx != list.m_cx || other->m_cy != list.m_cy) return -1;
  if (!Grow(list, list.m_nCount + 1)) return -1;
  int x = list.m_nCount * list.m_cx, from_x = index * other->m_cx;
  // A bitmap can be selected into only one DC at a time, so a copy within one list reads and
  // writes through the same DC.
  bool same = other == &list;
  {
    Selection to(ImageDc(), list.m_pImage->m_hObject);
    std::unique_ptr<Selection> from;
    if (!same) from = std::make_unique<Selection>(WorkDc(), other->m_pImage->m_hObject);
    ImageDc().BitBlt(x, 0, list.m_cx, list.m_cy, same ? &ImageDc() : &WorkDc(), from_x, 0, SRCCOPY);
  }
  if (Masked(list)) {
    Selection to(MaskDc(), list.m_pMask->m_hObject);
    if (other->m_pMask) {
      std::unique_ptr<Selection> from;
      if (!same) from = std::make_unique<Selection>(WorkDc(), other->m_pMask->m_hObject);
      MaskDc().BitBlt(x, 0, list.m_cx, list.m_cy, same ? &MaskDc() : &WorkDc(), from_x, 0, SRCCOPY);
    } else {
      MaskDc().PatBlt(x, 0, list.m_cx, list.m_cy, BLACKNESS);  // an unmasked image is opaque
    }
  }
  return list.m_nCount++;
}

BOOL OwnMode::Remove(List& list, int index) {
  if (!ValidIndex(list, index)) return FALSE;
  // With 5 images of width 16, removing index 1 moves 3 images: 48 columns from x 32 to x 16.
  // BitBlt copes with the overlap.
  int later = list.m_nCount - index - 1;
  if (later > 0) {
    int to = index * list.m_cx, from = to + list.m_cx, width = later * list.m_cx;
    Selection image(ImageDc(), list.m_pImage->m_hObject);
    ImageDc().BitBlt(to, 0, width, list.m_cy, &ImageDc(), from, 0, SRCCOPY);
    if (Masked(list)) {
      Selection mask(MaskDc(), list.m_pMask->m_hObject);
      MaskDc().BitBlt(to, 0, width, list.m_cy, &MaskDc(), from, 0, SRCCOPY);
    }
  }
  // The capacity stays, and the freed last slot is overwritten by the next image added.
  --list.m_nCount;
  return TRUE;
}

BOOL OwnMode::GetImageInfo(const List& list, int index, CorvImageInfo* info) {
  // The limit is the capacity, not the count, so a spare slot can be queried too.
  if (!info || !list.m_pImage || index < 0 || index >= list.m_nCapacity) return FALSE;
  // Both pointers remain the list's property and dangle once Grow or Destroy deletes the bitmaps.
  info->pImage = list.m_pImage;
  info->pMask = list.m_pMask;
  info->nPlanes = WorkDc().GetDeviceCaps(PLANES);
  info->nBitsPixel = WorkDc().GetDeviceCaps(BITSPIXEL);
  // The edges are inclusive, as Add expects: index 2 at width 16 spans 32 to 47.
  info->rcImage = RECT{index * list.m_cx, 0, (index + 1) * list.m_cx - 1, list.m_cy - 1};
  return TRUE;
}

BOOL OwnMode::LoadBitmapA(List& list, HINSTANCE instance, LPCSTR name, int cx, int grow,
                          COLORREF mask_colour) {
  // FinishLoad divides by cx, so zero must be stopped here. This test precedes Destroy, so bad
  // arguments keep the old images, while a failed load leaves the list empty.
  if (cx < 1 || !name) return platform::FailWith(ERROR_INVALID_PARAMETER, FALSE);
  Destroy(list);
  auto image = std::make_unique<CBitmap>();
  HINSTANCE previous = AfxGetResourceHandle();
  AfxSetResourceHandle(instance);
  BOOL loaded = image->LoadBitmap(name);
  // Restored before the result is tested, so a failed load does not leave the process on the wrong
  // resource module.
  AfxSetResourceHandle(previous);
  if (!loaded) return FALSE;
  SIZE size = BitmapSize(image.get());
  std::unique_ptr<CBitmap> mask(mask_colour != CLR_NONE ? NewBitmap(size.cx, size.cy, true)
                                                        : nullptr);
  if (mask_colour != CLR_NONE && !mask) return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  list.m_hImageList = reinterpret_cast<HIMAGELIST>(&list);
  list.m_pImage = image.release();
  list.m_pMask = mask.release();
  return FinishLoad(list, cx, grow, mask_colour);
}

// Expects the loaded bitmap, and an unfilled mask of the same size if there is one, to be in the
// list already.
BOOL OwnMode::FinishLoad(List& list, int cx, int grow, COLORREF mask_colour) {
  SIZE size = BitmapSize(list.m_pImage);
  list.m_cx = cx;
  list.m_cy = size.cy;
  // A strip 70 pixels wide with cx 16 gives 4 images; the last 6 columns belong to no slot. There
  // is no spare capacity, so the next addition grows the list.
  list.m_nCount = list.m_nCapacity = size.cx / cx;
  list.m_nGrow = std::max(grow, 1);
  if (Masked(list)) {
    Selection from(WorkDc(), list.m_pImage->m_hObject);
    Selection to(MaskDc(), list.m_pMask->m_hObject);
    COLORREF previous = WorkDc().SetBkColor(mask_colour);
    MaskDc().BitBlt(0, 0, size.cx, size.cy, &WorkDc(), 0, 0, SRCCOPY);
    WorkDc().SetBkColor(previous);
  }
  return TRUE;
}

}  // namespace glyphkit
