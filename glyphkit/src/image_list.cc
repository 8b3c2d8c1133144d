// CCorvImageList's methods: each chooses the mode once made at load time. Shared-library mode
// forwards to the COMCTL32 entry points (a missing module or entry point gives the method's
// failure value); own mode is OwnMode's. Both refuse an index below 0 as one past the count.
#include <algorithm>

#include "modes.h"
#include "platform/error.h"

using glyphkit::OwnMode;
using glyphkit::SharedMode;

namespace {

// The state belongs to the process, not to a list, so all lists are in the same mode at a given
// moment.
bool Shared() { return glyphkit::State().shared; }
// Entries can be null when the module or a name is missing, so every caller tests the pointer
// before calling through it.
const glyphkit::ImageListFunctions& F() { return glyphkit::State().functions; }
// A null wrapper becomes a null handle, so an absent mask can be passed straight on to the module.
HBITMAP Handle(CBitmap* bitmap) {
  return bitmap ? static_cast<HBITMAP>(bitmap->m_hObject) : nullptr;
}
HDC Handle(CDC* dc) { return dc ? dc->m_hDC : nullptr; }

// The far edges are inclusive, as in the rest of the class: a 64 x 16 strip gives {0, 0, 63, 15}.
RECT WholeRect(CBitmap* bitmap) {
  SIZE size = OwnMode::BitmapSize(bitmap);
  return RECT{0, 0, size.cx - 1, size.cy - 1};
}

}  // namespace

namespace glyphkit {

namespace {

// Points a wrapper at a module's bitmap without owning it; the same wrapper object is kept, so
// pointers handed out before stay valid.
void Rewrap(CBitmap*& wrapper, HBITMAP handle) {
  // No handle, as for the mask of an unmasked list, leaves the member null. Detach must come
  // before delete, because a CBitmap deletes the GDI object it still holds and this one belongs to
  // the module.
  if (!handle) {
    if (wrapper) wrapper->Detach();
    delete wrapper;
    wrapper = nullptr;
    return;
  }
  if (!wrapper) wrapper = new CBitmap;
  // Drops the former handle without deleting it, since Attach expects an empty wrapper. On a newly
  // made wrapper this does nothing.
  wrapper->Detach();
  wrapper->Attach(handle);
}

}  // namespace

// The list's bitmaps as the module reports them, wrapped without being owned.
void SharedMode::Sync(List& list) {
  IMAGEINFO info{};
  // Image 0 stands for the whole list, as only the bitmap handles are wanted. If the module cannot
  // report it, the wrappers are dropped rather than left on bitmaps that may be gone.
  if (!list.m_hImageList || !F().GetImageInfo || !F().GetImageInfo(list.m_hImageList, 0, &info)) {
    Release(list);
    return;
  }
  Rewrap(list.m_pImage, info.hbmImage);
  Rewrap(list.m_pMask, info.hbmMask);
}

// Does the second half of Sync for a caller that has already fetched the image's information,
// which saves another query.
void SharedMode::Wrap(List& list, const IMAGEINFO& info) {
  Rewrap(list.m_pImage, info.hbmImage);
  Rewrap(list.m_pMask, info.hbmMask);
}

// Deletes the wrapper objects but not the bitmaps behind them. Pointers that GetImageInfo handed
// out earlier are invalid after this.
void SharedMode::Release(List& list) {
  for (CBitmap** wrapper : {&list.m_pImage, &list.m_pMask}) {
    if (*wrapper) (*wrapper)->Detach();
    delete *wrapper;
    *wrapper = nullptr;
  }
}

}  // namespace glyphkit

// The object starts without a list; Create, LoadBitmapA or Merge makes one. An unused overlay is
// -1 because 0 is a valid image index.
CCorvImageList::CCorvImageList()
    : m_hImageList(nullptr),
      m_pImage(nullptr),
      m_pMask(nullptr),
      m_cx(0),
      m_cy(0),
      m_nCount(0),
      m_nCapacity(0),
      m_nGrow(0),
      m_crBk(CLR_NONE),
      m_pDrag(nullptr),
      m_nOverlay{-1, -1, -1, -1} {}

// Destroy takes its branch by the mode in force now, not by the mode in which the list was made.
CCorvImageList::~CCorvImageList() { Destroy(); }

BOOL CCorvImageList::Create(int cx, int cy, UINT flags, int initial, int grow) {
  if (!Shared()) return OwnMode::Create(*this, cx, cy, flags, initial, grow);
  // Tested before Destroy, so a bad size leaves an existing list as it was. A failure further down
  // leaves the list empty.
  if (cx < 1 || cy < 1) return platform::FailWith(ERROR_INVALID_PARAMETER, FALSE);
  Destroy();
  if (!F().Create) return FALSE;
  m_hImageList = F().Create(cx, cy, flags, initial, grow);
  if (!m_hImageList) return FALSE;
  m_cx = cx;
  m_cy = cy;
  SyncMemberData();
  return TRUE;
}

BOOL CCorvImageList::Destroy() {
  if (!Shared()) {
    OwnMode::Destroy(*this);
    return TRUE;
  }
  // The wrappers go first, while the module's bitmaps they refer to still exist.
  SharedMode::Release(*this);
  BOOL done = TRUE;
  // Having no list counts as success, so a second call, or the destructor after a call, does no
  // harm.
  if (m_hImageList) done = F().Destroy ? F().Destroy(m_hImageList) : FALSE;
  m_hImageList = nullptr;
  m_cx = m_cy = m_nCount = m_nCapacity = m_nGrow = 0;
  std::fill(std::begin(m_nOverlay), std::end(m_nOverlay), -1);
  return done;
}

// In own mode the members are themselves the list, so there is nothing to bring up to date.
void CCorvImageList::SyncMemberData() {
  if (Shared()) SharedMode::Sync(*this);
}

BOOL CCorvImageList::Grow(int needed) { return OwnMode::Grow(*this, needed); }

int CCorvImageList::Add(CBitmap* bitmap, CBitmap* mask) {
  if (Shared()) return F().Add ? F().Add(m_hImageList, Handle(bitmap), Handle(mask)) : -1;
  // The transparency comes from the mask here, so CLR_NONE fills the place of the mask colour.
  return OwnMode::Add(*this, bitmap, mask, CLR_NONE, WholeRect(bitmap));
}

int CCorvImageList::Add(CBitmap* bitmap, CBitmap* mask, const RECT& rect) {
  // The module's add functions take no rectangle, so this overload fails in shared-library mode.
  if (Shared()) return -1;
  return OwnMode::Add(*this, bitmap, mask, CLR_NONE, rect);
}

int CCorvImageList::AddMasked(CBitmap* bitmap, COLORREF mask_colour) {
  if (Shared())
    return F().AddMasked ? F().AddMasked(m_hImageList, Handle(bitmap), mask_colour) : -1;
  return OwnMode::Add(*this, bitmap, nullptr, mask_colour, WholeRect(bitmap));
}

int CCorvImageList::AddMasked(CBitmap* bitmap, COLORREF mask_colour, const RECT& rect) {
  if (Shared()) return -1;
  return OwnMode::Add(*this, bitmap, nullptr, mask_colour, rect);
}

int CCorvImageList::AddIcon(HICON icon) {
  if (Shared()) return F().AddIcon ? F().AddIcon(m_hImageList, icon) : -1;
  // Index -1 means append; ReplaceIcon uses the same function with a real index.
  return OwnMode::AddIcon(*this, -1, icon);
}

int CCorvImageList::AddFromImageList(CCorvImageList* other, int index) {
  if (Shared()) return -1;
  return OwnMode::AddFromImageList(*this, other, index);
}

int CCorvImageList::StretchAndAdd(CBitmap* bitmap, CBitmap* mask) {
  if (Shared()) return -1;
  return OwnMode::StretchAndAdd(*this, bitmap, mask, CLR_NONE);
}

int CCorvImageList::StretchAndAddMasked(CBitmap* bitmap, COLORREF mask_colour) {
  if (Shared()) return -1;
  return OwnMode::StretchAndAdd(*this, bitmap, nullptr, mask_colour);
}

BOOL CCorvImageList::Remove(int index) {
  // The index is tested here because ImageList_Remove takes -1 as a request to remove all images.
  if (Shared()) return index >= 0 && F().Remove ? F().Remove(m_hImageList, index) : FALSE;
  return OwnMode::Remove(*this, index);
}

BOOL CCorvImageList::Replace(int index, CBitmap* bitmap, CBitmap* mask) {
  if (Shared())
    return index >= 0 && F().Replace
               ? F().Replace(m_hImageList, index, Handle(bitmap), Handle(mask))
               : FALSE;
  // The last argument chooses between copying the top-left part (false) and stretching the whole
  // bitmap (true).
  return OwnMode::Replace(*this, index, bitmap, mask, CLR_NONE, false);
}

BOOL CCorvImageList::ReplaceMasked(int index, CBitmap* bitmap, COLORREF mask_colour) {
  if (Shared()) return FALSE;
  return OwnMode::Replace(*this, index, bitmap, nullptr, mask_colour, false);
}

BOOL CCorvImageList::StretchAndReplace(int index, CBitmap* bitmap, CBitmap* mask) {
  if (Shared()) return FALSE;
  return OwnMode::Replace(*this, index, bitmap, mask, CLR_NONE, true);
}

BOOL CCorvImageList::StretchAndReplaceMasked(int index, CBitmap* bitmap, COLORREF mask_colour) {
  if (Shared()) return FALSE;
  return OwnMode::Replace(*this, index, bitmap, nullptr, mask_colour, true);
}

int CCorvImageList::ReplaceIcon(int index, HICON icon) {
  if (Shared())
    return index >= -1 && F().ReplaceIcon ? F().ReplaceIcon(m_hImageList, index, icon) : -1;
  return OwnMode::AddIcon(*this, index, icon);
}

BOOL CCorvImageList::Draw(int index, CDC* dc, int x, int y, UINT style) {
  if (Shared())
    return index >= 0 && F().Draw ? F().Draw(m_hImageList, index, Handle(dc), x, y, style) : FALSE;
  // The two zeros are the unused target size, as the last argument turns stretching off.
  return OwnMode::Draw(*this, index, dc, x, y, 0, 0, style, false);
}

BOOL CCorvImageList::Draw(int index, CDC* dc, int x, int y, int cx, int cy, UINT style) {
  if (Shared()) return FALSE;
  return OwnMode::Draw(*this, index, dc, x, y, cx, cy, style, true);
}

BOOL CCorvImageList::Draw(int index, CDC* dc, int x, int y, COLORREF background, UINT style) {
  // Checked before the fill, so a bad index leaves the destination untouched.
  if (!dc || index < 0 || index >= GetImageCount()) return FALSE;
  if (background != CLR_NONE) {
    RECT slot{};
    if (!GetImageRect(index, &slot)) return FALSE;
    CBrush brush;
    brush.CreateSolidBrush(background);
    HGDIOBJ previous = dc->SelectObject(&brush);
    // The rectangle is inclusive, hence the + 1: slot 1 of a 16-wide list spans 16 to 31, and 31 -
    // 16 + 1 = 16.
    dc->PatBlt(x, y, slot.right - slot.left + 1, slot.bottom - slot.top + 1, PATCOPY);
    // The brush must be out of the DC before it is destroyed at the end of this block, as GDI does
    // not delete a selected object properly.
    dc->SelectObject(previous);
  }
  // Over the fill (or the destination), whatever the list's own background colour.
  if (Shared()) return Draw(index, dc, x, y, style | ILD_TRANSPARENT);
  // With a background colour set, an ILD_NORMAL draw would paint the transparent pixels in it and
  // hide the fill. The member is therefore CLR_NONE for this one call and is put back whether or
  // not the draw succeeds.
  COLORREF own = m_crBk;
  m_crBk = CLR_NONE;
  BOOL drawn = OwnMode::Draw(*this, index, dc, x, y, 0, 0, style, false);
  m_crBk = own;
  return drawn;
}

COLORREF CCorvImageList::GetBkColor() const {
  if (Shared()) return F().GetBkColor ? F().GetBkColor(m_hImageList) : CLR_NONE;
  return m_crBk;
}

COLORREF CCorvImageList::SetBkColor(COLORREF colour) {
  if (Shared()) return F().SetBkColor ? F().SetBkColor(m_hImageList, colour) : CLR_NONE;
  COLORREF previous = m_crBk;
  m_crBk = colour;
  return previous;
}

int CCorvImageList::GetImageCount() const {
  // Shared-library mode asks the module each time, as the add methods above do not update m_nCount
  // there.
  if (Shared()) return F().GetImageCount ? F().GetImageCount(m_hImageList) : 0;
  return m_nCount;
}

BOOL CCorvImageList::GetImageInfo(int index, CorvImageInfo* info) const {
  if (!Shared()) return OwnMode::GetImageInfo(*this, index, info);
  IMAGEINFO raw{};
  // The module writes to a local copy, so the caller's structure is unchanged on failure.
  if (!info || index < 0 || !F().GetImageInfo || !F().GetImageInfo(m_hImageList, index, &raw))
    return FALSE;
  // The wrappers follow the module's bitmaps, which may have changed since the last call.
  SharedMode::Wrap(*const_cast<CCorvImageList*>(this), raw);
  // These are the list's own wrappers, so the caller must not delete them.
  info->pImage = m_pImage;
  info->pMask = m_pMask;
  info->nPlanes = raw.Unused1;
  info->nBitsPixel = raw.Unused2;
  info->rcImage = raw.rcImage;
  return TRUE;
}

BOOL CCorvImageList::GetImageRect(int index, RECT* rect) const {
  if (!rect || index < 0 || index >= GetImageCount()) return FALSE;
  // Slots lie side by side in one row: with 16 x 16 images, index 2 gives {32, 0, 47, 15}.
  if (!Shared()) {
    *rect = RECT{index * m_cx, 0, (index + 1) * m_cx - 1, m_cy - 1};
    return TRUE;
  }
  // The module's rectangle ends past its last pixel; ours ends on it.
  IMAGEINFO raw{};
  // A module rectangle of {16, 0, 32, 16} becomes {16, 0, 31, 15}.
  if (!F().GetImageInfo || !F().GetImageInfo(m_hImageList, index, &raw)) return FALSE;
  *rect = RECT{raw.rcImage.left, raw.rcImage.top, raw.rcImage.right - 1, raw.rcImage.bottom - 1};
  return TRUE;
}

BOOL CCorvImageList::SetOverlayImage(int index, int overlay) {
  if (Shared())
    return index >= 0 && F().SetOverlayImage ? F().SetOverlayImage(m_hImageList, index, overlay)
                                             : FALSE;
  if (!OwnMode::ValidIndex(*this, index) || overlay < 1 || overlay > 4) return FALSE;
  // Overlays 1 to 4 use elements 0 to 3. Only the index is stored; no pixels are copied.
  m_nOverlay[overlay - 1] = index;
  return TRUE;
}

BOOL CCorvImageList::LoadBitmapA(HINSTANCE instance, LPCSTR name, int cx, int grow,
                                 COLORREF mask_colour) {
  if (!Shared()) return OwnMode::LoadBitmapA(*this, instance, name, cx, grow, mask_colour);
  if (cx < 1) return platform::FailWith(ERROR_INVALID_PARAMETER, FALSE);
  // The old list goes before the load, so a missing resource leaves this one empty.
  Destroy();
  if (!F().LoadImage) return FALSE;
  m_hImageList = F().LoadImage(instance, name, cx, grow, mask_colour, IMAGE_BITMAP, 0);
  if (!m_hImageList) return FALSE;
  m_cx = cx;
  SyncMemberData();
  return TRUE;
}

BOOL CCorvImageList::LoadBitmapA(int cx, int grow, COLORREF mask_colour) {
  return OwnMode::FinishLoad(*this, cx, grow, mask_colour);
}

BOOL CCorvImageList::Merge(CCorvImageList* list1, int i1, CCorvImageList* list2, int i2, int dx,
                           int dy) {
  if (!Shared()) return OwnMode::Merge(*this, list1, i1, list2, i2, dx, dy);
  if (!list1 || !list2 || i1 < 0 || i2 < 0 || !F().Merge) return FALSE;
  // The result is made before Destroy because list1 or list2 may be this list, whose images are
  // still needed. A failed merge also leaves the old list in place.
  HIMAGELIST merged = F().Merge(list1->m_hImageList, i1, list2->m_hImageList, i2, dx, dy);
  if (!merged) return FALSE;
  Destroy();
  m_hImageList = merged;
  SyncMemberData();
  return TRUE;
}

HICON CCorvImageList::ExtractIconA(HINSTANCE instance, int index) {
  if (Shared())
    return index >= 0 && F().ExtractIcon ? F().ExtractIcon(instance, m_hImageList, index) : nullptr;
  return OwnMode::ExtractIcon(*this, instance, index);
}

BOOL CCorvImageList::StartDrag(CWnd* window, int index, int x, int y, int dx, int dy) {
  if (Shared()) return FALSE;
  return OwnMode::StartDrag(*this, window, index, x, y, dx, dy);
}

BOOL CCorvImageList::DragMove(int x, int y) {
  // The module's function takes no list handle, so it moves whichever drag the module has under
  // way, not one tied to this object.
  if (Shared()) return F().DragMove ? F().DragMove(x, y) : FALSE;
  return OwnMode::DragMove(*this, x, y);
}

BOOL CCorvImageList::DragShow(BOOL show) {
  if (Shared()) return FALSE;
  return OwnMode::DragShow(*this, show);
}

BOOL CCorvImageList::EndDrag() {
  if (Shared()) return F().EndDrag ? F().EndDrag() : FALSE;
  // In own mode the answer is TRUE even when no drag was started.
  OwnMode::EndDrag(*this);
  return TRUE;
}
