// Own mode's dragging: a two-slot list holds the dragged image (slot 0) and the screen under it
// (slot 1). Shows are counted; the first locks the window and takes its DC, the last hide puts
// the screen back and releases both. The window (a temporary desktop window object when the
// caller gave none) stays with the drag until EndDrag.
#include <memory>

#include "modes.h"

namespace glyphkit {

struct DragState {
  CCorvImageList images;
  CWnd* window = nullptr;
  std::unique_ptr<CWnd> desktop;  // owned when the caller gave no window
  HDC dc = nullptr;
  bool locked = false;
  POINT position{0, 0};
  POINT hot_spot{0, 0};
  int shows = 0;

  int left() const { return position.x - hot_spot.x; }
  int top() const { return position.y - hot_spot.y; }
};

namespace {

// The screen under the image into slot 1, or slot 1 back onto the screen.
void CopyArea(DragState& drag, CBitmap* slots, int cx, int cy, bool save) {
  Selection select(OwnMode::ImageDc(), slots->m_hObject);
  if (save) {
    BitBlt(OwnMode::ImageDc(), cx, 0, cx, cy, drag.dc, drag.left(), drag.top(), SRCCOPY);
  } else {
    BitBlt(drag.dc, drag.left(), drag.top(), cx, cy, OwnMode::ImageDc(), cx, 0, SRCCOPY);
  }
}

}  // namespace

BOOL OwnMode::StartDrag(List& list, CWnd* window, int index, int x, int y, int dx, int dy) {
  if (!ValidIndex(list, index)) return FALSE;
  EndDrag(list);
  auto drag = std::make_unique<DragState>();
  if (!Create(drag->images, list.m_cx, list.m_cy, Masked(list) ? ILC_MASK : 0, 2, 1) ||
      AddFromImageList(drag->images, &list, index) < 0)
    return FALSE;
  if (window && window->m_hWnd) {
    drag->window = window;
  } else {
    drag->desktop = std::make_unique<CWnd>();
    drag->desktop->Attach(GetDesktopWindow());
    drag->window = drag->desktop.get();
  }
  drag->position = POINT{x, y};
  drag->hot_spot = POINT{dx, dy};
  list.m_pDrag = drag.release();
  return TRUE;
}

BOOL OwnMode::DragShow(List& list, BOOL show) {
  DragState* drag = list.m_pDrag;
  if (!drag) return FALSE;
  CCorvImageList& images = drag->images;
  if (show) {
    if (drag->shows++ > 0) return TRUE;
    HWND window = drag->window->m_hWnd;
    drag->locked = LockWindowUpdate(window) != FALSE;
    drag->dc = GetDCEx(window, nullptr,
                       DCX_WINDOW | DCX_CACHE | (drag->locked ? DCX_LOCKWINDOWUPDATE : 0));
    if (!drag->dc) {
      if (drag->locked) LockWindowUpdate(nullptr);
      drag->locked = false;
      drag->shows = 0;
      return FALSE;
    }
    CopyArea(*drag, images.m_pImage, images.m_cx, images.m_cy, true);
    CDC target;
    target.Attach(drag->dc);
    Draw(images, 0, &target, drag->left(), drag->top(), 0, 0, ILD_TRANSPARENT, false);
    target.Detach();
    return TRUE;
  }
  if (drag->shows == 0 || --drag->shows > 0) return TRUE;
  CopyArea(*drag, images.m_pImage, images.m_cx, images.m_cy, false);
  if (drag->locked) LockWindowUpdate(nullptr);
  ReleaseDC(drag->window->m_hWnd, drag->dc);
  drag->dc = nullptr;
  drag->locked = false;
  return TRUE;
}

BOOL OwnMode::DragMove(List& list, int x, int y) {
  DragState* drag = list.m_pDrag;
  if (!drag) return FALSE;
  CCorvImageList& images = drag->images;
  if (drag->shows > 0) CopyArea(*drag, images.m_pImage, images.m_cx, images.m_cy, false);
  drag->position = POINT{x, y};
  if (drag->shows > 0) {
    CopyArea(*drag, images.m_pImage, images.m_cx, images.m_cy, true);
    CDC target;
    target.Attach(drag->dc);
    Draw(images, 0, &target, drag->left(), drag->top(), 0, 0, ILD_TRANSPARENT, false);
    target.Detach();
  }
  return TRUE;
}

void OwnMode::EndDrag(List& list) {
  DragState* drag = list.m_pDrag;
  if (!drag) return;
  if (drag->shows > 0) {
    drag->shows = 1;
    DragShow(list, FALSE);
  }
  list.m_pDrag = nullptr;
  delete drag;
}

}  // namespace glyphkit
