// The few MFC classes the graphical libraries are written with, as thin owners of GDI handles:
// CObject, CPoint, CSize, CRect, CGdiObject with CBitmap and CBrush, CDC and CWnd, and the
// module's resource handle. An owner frees what it holds in its destructor unless the handle was
// Detach()ed; Attach takes over a handle. Unlike MFC, SelectObject returns the previous handle,
// not a temporary object, and there is no handle map: FromHandle does not exist.
#pragma once

#include "platform/gdi.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// The module whose resources CBitmap::LoadBitmap reads: the executable until set.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE instance);

class CObject {
 public:
  virtual ~CObject() = default;
};

class CPoint : public tagPOINT {
 public:
  CPoint() : tagPOINT{0, 0} {}
  CPoint(int x_, int y_) : tagPOINT{x_, y_} {}
};

class CSize : public tagSIZE {
 public:
  CSize() : tagSIZE{0, 0} {}
  CSize(int cx_, int cy_) : tagSIZE{cx_, cy_} {}
};

class CRect : public tagRECT {
 public:
  CRect() : tagRECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : tagRECT{l, t, r, b} {}
  CRect(const RECT& r) : tagRECT(r) {}
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  void SetRect(int l, int t, int r, int b) { *this = CRect(l, t, r, b); }
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
};

// Owns one GDI object (DeleteObject).
class CGdiObject : public CObject {
 public:
  CGdiObject() = default;
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;
  ~CGdiObject() override { DeleteObject(); }

  HGDIOBJ m_hObject = nullptr;

  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  // Takes over `object`; FALSE when this owner already holds one or `object` is null.
  BOOL Attach(HGDIOBJ object) {
    if (m_hObject || !object) return FALSE;
    m_hObject = object;
    return TRUE;
  }
  HGDIOBJ Detach() {
    HGDIOBJ object = m_hObject;
    m_hObject = nullptr;
    return object;
  }
  // Frees the held object; FALSE when there is none or the platform refuses (it stays held then).
  BOOL DeleteObject() {
    if (!m_hObject || !::DeleteObject(m_hObject)) return FALSE;
    m_hObject = nullptr;
    return TRUE;
  }
};

class CBitmap : public CGdiObject {
 public:
  operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits) {
    return Attach(::CreateBitmap(width, height, planes, bits_per_pixel, bits));
  }
  BOOL CreateCompatibleBitmap(class CDC* dc, int width, int height);
  // From the resource module (AfxGetResourceHandle).
  BOOL LoadBitmap(LPCSTR name) { return Attach(::LoadBitmapA(AfxGetResourceHandle(), name)); }
  BOOL LoadBitmap(UINT id) { return LoadBitmap(MAKEINTRESOURCEA(id)); }
  int GetBitmap(BITMAP* info) const { return ::GetObjectA(m_hObject, sizeof(BITMAP), info); }
  DWORD GetBitmapBits(DWORD bytes, LPVOID bits) const {
    return DWORD(::GetBitmapBits(static_cast<HBITMAP>(m_hObject), LONG(bytes), bits));
  }
};

class CBrush : public CGdiObject {
 public:
  operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
  BOOL CreateSolidBrush(COLORREF colour) { return Attach(::CreateSolidBrush(colour)); }
};

// Owns a memory DC (DeleteDC) made by CreateCompatibleDC, or holds one attached.
class CDC : public CObject {
 public:
  CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  ~CDC() override { DeleteDC(); }

  HDC m_hDC = nullptr;

  operator HDC() const { return m_hDC; }
  HDC GetSafeHdc() const { return m_hDC; }
  static HDC SafeHdc(const CDC* dc) { return dc ? dc->m_hDC : nullptr; }
  BOOL Attach(HDC dc) {
    if (m_hDC || !dc) return FALSE;
    m_hDC = dc;
    return TRUE;
  }
  HDC Detach() {
    HDC dc = m_hDC;
    m_hDC = nullptr;
    return dc;
  }
  BOOL CreateCompatibleDC(CDC* dc) { return Attach(::CreateCompatibleDC(SafeHdc(dc))); }
  BOOL DeleteDC() {
    if (!m_hDC || !::DeleteDC(m_hDC)) return FALSE;
    m_hDC = nullptr;
    return TRUE;
  }
  HGDIOBJ SelectObject(CGdiObject* object) {
    return ::SelectObject(m_hDC, object ? object->m_hObject : nullptr);
  }
  HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
  COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
  COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
  COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
  COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
  int SetStretchBltMode(int mode) { return ::SetStretchBltMode(m_hDC, mode); }
  int GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }
  BOOL BitBlt(int x, int y, int w, int h, CDC* source, int sx, int sy, DWORD rop) {
    return ::BitBlt(m_hDC, x, y, w, h, SafeHdc(source), sx, sy, rop);
  }
  BOOL StretchBlt(int x, int y, int w, int h, CDC* source, int sx, int sy, int sw, int sh,
                  DWORD rop) {
    return ::StretchBlt(m_hDC, x, y, w, h, SafeHdc(source), sx, sy, sw, sh, rop);
  }
  BOOL PatBlt(int x, int y, int w, int h, DWORD rop) { return ::PatBlt(m_hDC, x, y, w, h, rop); }
  BOOL MaskBlt(int x, int y, int w, int h, CDC* source, int sx, int sy, CBitmap& mask, int mx,
               int my, DWORD rop) {
    return ::MaskBlt(m_hDC, x, y, w, h, SafeHdc(source), sx, sy,
                     static_cast<HBITMAP>(mask.m_hObject), mx, my, rop);
  }
  BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
  COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
};

// Holds a window handle; the window itself is never destroyed by the holder.
class CWnd : public CObject {
 public:
  HWND m_hWnd = nullptr;

  HWND GetSafeHwnd() const { return m_hWnd; }
  BOOL Attach(HWND window) {
    if (m_hWnd || !window) return FALSE;
    m_hWnd = window;
    return TRUE;
  }
  HWND Detach() {
    HWND window = m_hWnd;
    m_hWnd = nullptr;
    return window;
  }
};

inline BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
  return Attach(::CreateCompatibleBitmap(CDC::SafeHdc(dc), width, height));
}

#pragma GCC visibility pop
