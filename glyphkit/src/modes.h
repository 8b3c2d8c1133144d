// The two implementations behind CCorvImageList: OwnMode keeps the images in GDI bitmaps,
// SharedMode forwards to the COMCTL32 entry points. Both reach the list's members as friends.
#pragma once

#include "glyphkit/corv_image_list.h"
#include "library_state.h"

namespace glyphkit {

// A bitmap selected into a DC for the life of the object; the previous one comes back after.
class Selection {
 public:
  Selection(CDC& dc, HGDIOBJ bitmap) : dc_(dc), previous_(dc.SelectObject(bitmap)) {}
  ~Selection() {
    if (previous_) dc_.SelectObject(previous_);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  CDC& dc_;
  HGDIOBJ previous_;
};

// A DC setting changed for the life of the object.
class ColourScope {
 public:
  ColourScope(CDC& dc, COLORREF text, COLORREF background)
      : dc_(dc), text_(dc.SetTextColor(text)), background_(dc.SetBkColor(background)) {}
  ~ColourScope() {
    dc_.SetTextColor(text_);
    dc_.SetBkColor(background_);
  }
  ColourScope(const ColourScope&) = delete;
  ColourScope& operator=(const ColourScope&) = delete;

 private:
  CDC& dc_;
  COLORREF text_, background_;
};

class StretchScope {
 public:
  StretchScope(CDC& dc, int mode) : dc_(dc), previous_(dc.SetStretchBltMode(mode)) {}
  ~StretchScope() {
    if (previous_) dc_.SetStretchBltMode(previous_);
  }
  StretchScope(const StretchScope&) = delete;
  StretchScope& operator=(const StretchScope&) = delete;

 private:
  CDC& dc_;
  int previous_;
};

struct OwnMode {
  using List = CCorvImageList;

  static CDC& ImageDc() { return *State().image_dc; }
  static CDC& MaskDc() { return *State().mask_dc; }
  static CDC& WorkDc() { return *State().work_dc; }
  static bool Masked(const List& list) { return list.m_pMask != nullptr; }
  static bool ValidIndex(const List& list, int index) {
    return index >= 0 && index < list.m_nCount;
  }
  static SIZE BitmapSize(CBitmap* bitmap);
  // A new bitmap of the screen's format (or monochrome), or null.
  static CBitmap* NewBitmap(int width, int height, bool mono);

  static BOOL Create(List& list, int cx, int cy, UINT flags, int initial, int grow);
  static void Destroy(List& list);
  static BOOL Grow(List& list, int needed);
  static int Add(List& list, CBitmap* bitmap, CBitmap* mask, COLORREF mask_colour,
                 const RECT& rect);
  static int StretchAndAdd(List& list, CBitmap* bitmap, CBitmap* mask, COLORREF mask_colour);
  static BOOL Replace(List& list, int index, CBitmap* bitmap, CBitmap* mask, COLORREF mask_colour,
                      bool stretch);
  static int AddIcon(List& list, int index, HICON icon);  // index -1: append
  static int AddFromImageList(List& list, List* other, int index);
  static BOOL Remove(List& list, int index);
  static BOOL GetImageInfo(const List& list, int index, CorvImageInfo* info);
  static BOOL LoadBitmapA(List& list, HINSTANCE instance, LPCSTR name, int cx, int grow,
                          COLORREF mask_colour);
  static BOOL FinishLoad(List& list, int cx, int grow, COLORREF mask_colour);

  // own_draw.cc
  static BOOL Draw(List& list, int index, CDC* dc, int x, int y, int cx, int cy, UINT style,
                   bool stretched);
  static BOOL Merge(List& list, List* list1, int i1, List* list2, int i2, int dx, int dy);
  static HICON ExtractIcon(List& list, HINSTANCE instance, int index);
  // Moves the images of `from` into `to`, which is destroyed first; `from` is left empty.
  static void Adopt(List& to, List& from);

  // own_drag.cc
  static BOOL StartDrag(List& list, CWnd* window, int index, int x, int y, int dx, int dy);
  static BOOL DragMove(List& list, int x, int y);
  static BOOL DragShow(List& list, BOOL show);
  static void EndDrag(List& list);
};

struct SharedMode {
  using List = CCorvImageList;
  static const ImageListFunctions& Functions() { return State().functions; }
  static void Sync(List& list);
  static void Wrap(List& list, const IMAGEINFO& info);
  static void Release(List& list);
};

}  // namespace glyphkit
