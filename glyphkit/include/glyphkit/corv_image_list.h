// CCorvImageList: a list of equally sized images, each with an optional transparency mask, that
// can be drawn, dragged, merged and turned into icons (docs/glyphkit.md). The mode is chosen once
// when the library loads, from GetVersion: on version 4 and later every method forwards to the
// image-list functions of a COMCTL32 module loaded at run time (shared-library mode); below 4 the
// list keeps its images itself in GDI bitmaps (own mode). In a mask a set (white) bit is
// transparent. Image rectangles are inclusive: slot i is (i * cx, 0, (i + 1) * cx - 1, cy - 1).
// Failures return the value each method names (FALSE, -1, null). The class is meant for one
// user-interface thread: the memory DCs of own mode are shared by all lists.
#pragma once

#include "glyphkit/image_list_functions.h"
#include "platform/gdi.h"
#include "platform/mfc.h"

#define GLYPHKIT_API __attribute__((visibility("default")))

namespace glyphkit {
struct DragState;
struct OwnMode;
struct SharedMode;
}  // namespace glyphkit

// What GetImageInfo tells about one image: the list's bitmaps (owned by the list), the screen's
// planes and bits per pixel (own mode; shared mode passes on the module's two spare fields) and
// the image's rectangle in the bitmaps.
struct CorvImageInfo {
  CBitmap* pImage;
  CBitmap* pMask;
  int nPlanes;
  int nBitsPixel;
  RECT rcImage;
};

class GLYPHKIT_API CCorvImageList : public CObject {
 public:
  CCorvImageList();
  ~CCorvImageList() override;
  CCorvImageList(const CCorvImageList&) = delete;
  CCorvImageList& operator=(const CCorvImageList&) = delete;

  // Makes an empty list of images cx x cy with room for `initial` (below 1: 1) that grows by
  // `grow` (below 1: 1) slots; flags other than 0 make it masked. FALSE for a size below 1 or
  // when the bitmaps cannot be made (the list is then empty).
  BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
  // Frees the images and the drag; the list is empty again. TRUE.
  BOOL Destroy();

  // Adds the images of a strip, (width / cx) of them, from the whole bitmap or from an inclusive
  // rectangle of it; a masked list needs `mask`. Returns the first new index, or -1 (no mask for
  // a masked list, a strip narrower than one image, no room).
  int Add(CBitmap* bitmap, CBitmap* mask);
  int Add(CBitmap* bitmap, CBitmap* mask, const RECT& rect);
  // As Add; the mask is made from the pixels of `mask_colour`, which become transparent.
  int AddMasked(CBitmap* bitmap, COLORREF mask_colour);
  int AddMasked(CBitmap* bitmap, COLORREF mask_colour, const RECT& rect);
  // Adds an icon, stretched to the image size. Index or -1.
  int AddIcon(HICON icon);
  // Copies image `index` of `other`, which must have this list's image size. Index or -1.
  int AddFromImageList(CCorvImageList* other, int index);
  // Adds one image, the whole bitmap stretched to cx x cy. Index or -1.
  int StretchAndAdd(CBitmap* bitmap, CBitmap* mask);
  int StretchAndAddMasked(CBitmap* bitmap, COLORREF mask_colour);

  // Removes image `index`; later images move down by one. FALSE for a bad index.
  BOOL Remove(int index);
  // Replaces image `index` with the bitmap's top-left cx x cy, or with the whole bitmap
  // stretched. FALSE for a bad index or a missing mask of a masked list.
  BOOL Replace(int index, CBitmap* bitmap, CBitmap* mask);
  BOOL ReplaceMasked(int index, CBitmap* bitmap, COLORREF mask_colour);
  BOOL StretchAndReplace(int index, CBitmap* bitmap, CBitmap* mask);
  BOOL StretchAndReplaceMasked(int index, CBitmap* bitmap, COLORREF mask_colour);
  // Replaces image `index` with an icon; -1 appends it. Returns the index, or -1.
  int ReplaceIcon(int index, HICON icon);

  // Draws image `index` at (x, y). Style ILD_MASK draws the mask (FALSE for an unmasked list);
  // bits 8 to 11 (own mode: each a registered overlay 1 to 4, drawn in that order; shared mode:
  // one overlay number) lay overlays on top; a style other than 0 or no background colour lets
  // the destination show through transparent pixels, else they take the background colour.
  BOOL Draw(int index, CDC* dc, int x, int y, UINT style);
  // The same, stretched to cx x cy (own mode only; FALSE in shared-library mode and for a size
  // below 1).
  BOOL Draw(int index, CDC* dc, int x, int y, int cx, int cy, UINT style);
  // Draws image `index` over a fill of `background` (CLR_NONE: over the destination).
  BOOL Draw(int index, CDC* dc, int x, int y, COLORREF background, UINT style);

  COLORREF GetBkColor() const;
  // Sets the background colour; returns the previous one.
  COLORREF SetBkColor(COLORREF colour);
  int GetImageCount() const;
  // Own mode: FALSE for an index outside the slots (0 to capacity - 1).
  BOOL GetImageInfo(int index, CorvImageInfo* info) const;
  // The inclusive rectangle of image `index`; FALSE for a bad index.
  BOOL GetImageRect(int index, RECT* rect) const;
  // Registers image `index` as overlay 1 to 4. FALSE for a bad index or overlay number.
  BOOL SetOverlayImage(int index, int overlay);

  // Replaces the list by a bitmap resource of `instance` cut into cx-wide images; pixels of
  // `mask_colour` are transparent unless it is CLR_NONE (then the list is unmasked). FALSE for a
  // width below 1 or a missing resource.
  BOOL LoadBitmapA(HINSTANCE instance, LPCSTR name, int cx, int grow, COLORREF mask_colour);
  // Replaces the list by one image: image i1 of list1 with image i2 of list2 laid on it at
  // (dx, dy). Either list may be this one. FALSE for a bad index.
  BOOL Merge(CCorvImageList* list1, int i1, CCorvImageList* list2, int i2, int dx, int dy);
  // A new icon of the system icon size made from image `index` (free it with DestroyIcon); null
  // for a bad index.
  HICON ExtractIconA(HINSTANCE instance, int index);

  // Dragging image `index` over `window` (null: the desktop), its hot spot (dx, dy) at (x, y).
  // StartDrag and DragShow are own mode only (FALSE in shared-library mode). DragShow counts:
  // each show needs a hide before the screen is restored. EndDrag restores the screen.
  BOOL StartDrag(CWnd* window, int index, int x, int y, int dx, int dy);
  BOOL DragMove(int x, int y);
  BOOL DragShow(BOOL show);
  BOOL EndDrag();

 private:
  friend struct glyphkit::OwnMode;
  friend struct glyphkit::SharedMode;

  BOOL Grow(int needed);
  BOOL LoadBitmapA(int cx, int grow, COLORREF mask_colour);
  void SyncMemberData();

  HIMAGELIST m_hImageList;
  CBitmap* m_pImage;
  CBitmap* m_pMask;
  int m_cx;
  int m_cy;
  int m_nCount;
  int m_nCapacity;
  int m_nGrow;
  COLORREF m_crBk;
  glyphkit::DragState* m_pDrag;
  int m_nOverlay[4];
};
