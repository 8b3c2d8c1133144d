// The graphics interface: in-memory bitmaps (monochrome, or of the screen's depth), memory DCs,
// the 256 ternary raster operations of BitBlt, StretchBlt and PatBlt, MaskBlt, solid brushes,
// icons as colour and mask pairs, a virtual screen behind the desktop window, recorded message
// boxes, bitmap resources of catalogs and a PNG dump of any bitmap (docs/platform.md "GDI").
// GDI objects (bitmaps, brushes) live in a table of their own and are freed with DeleteObject,
// DCs with DeleteDC or ReleaseDC, icons with DestroyIcon; CloseHandle knows none of them.
// Calls may come from any thread; one lock serialises them.
#pragma once

#include <string>
#include <vector>

#include "platform/resource.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef DWORD COLORREF;
typedef DWORD* LPCOLORREF;
typedef void* HGDIOBJ;
typedef struct HBITMAP__* HBITMAP;
typedef struct HBRUSH__* HBRUSH;
typedef struct HDC__* HDC;
typedef struct HICON__* HICON;
typedef struct HWND__* HWND;
typedef struct HRGN__* HRGN;

#define RGB(r, g, b) \
  ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)(c))
#define GetGValue(c) ((BYTE)(((WORD)(c)) >> 8))
#define GetBValue(c) ((BYTE)((c) >> 16))
#define CLR_INVALID 0xFFFFFFFFu

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagBITMAP {
  LONG bmType;  // 0
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;  // bytes of one row, a multiple of 2
  WORD bmPlanes;      // 1
  WORD bmBitsPixel;   // 1, or the screen's depth
  LPVOID bmBits;      // null: the bits are reached with GetBitmapBits
} BITMAP, *PBITMAP, *LPBITMAP;

typedef struct _ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
} ICONINFO, *PICONINFO;

// Ternary raster operations: the high word's low byte is the truth table over pattern (bit 2 of
// the index), source (bit 1) and destination (bit 0); the low word is the classic operation code
// and is not read.
#define SRCCOPY 0x00CC0020u
#define SRCPAINT 0x00EE0086u
#define SRCAND 0x008800C6u
#define SRCINVERT 0x00660046u
#define SRCERASE 0x00440328u
#define NOTSRCCOPY 0x00330008u
#define NOTSRCERASE 0x001100A6u
#define MERGECOPY 0x00C000CAu
#define MERGEPAINT 0x00BB0226u
#define PATCOPY 0x00F00021u
#define PATPAINT 0x00FB0A09u
#define PATINVERT 0x005A0049u
#define DSTINVERT 0x00550009u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u
// MaskBlt: `fore` where the mask bit is 1, `back` where it is 0.
#define MAKEROP4(fore, back) ((DWORD)((((back) << 8) & 0xFF000000u) | (fore)))

#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4

#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXICON 11
#define SM_CYICON 12

#define WHITE_BRUSH 0
#define BLACK_BRUSH 4

#define DCX_WINDOW 0x00000001u
#define DCX_CACHE 0x00000002u
#define DCX_LOCKWINDOWUPDATE 0x00000400u

#define DI_MASK 0x0001u
#define DI_IMAGE 0x0002u
#define DI_NORMAL 0x0003u

#define IMAGE_BITMAP 0
#define LR_DEFAULTCOLOR 0x00000000u

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONERROR 0x00000010u
#define IDOK 1

// Bitmaps. CreateBitmap makes a bitmap of 1 plane and 1 bit (monochrome) or of the screen's depth
// (GetDeviceCaps BITSPIXEL, the setting "screendepth": 24 or 32, default 24); other formats fail
// with ERROR_INVALID_PARAMETER, as do sizes below 1 or above 16384. `bits`, when not null, holds
// the rows top-down in the GetBitmapBits layout; otherwise the bitmap is black. Monochrome rows are
// 1 bit a pixel, the first pixel in the top bit, 1 white; colour rows are blue, green, red (and one
// unused byte at depth 32) a pixel; every row is padded to a multiple of 2 bytes.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits);
// A bitmap of the format of the bitmap selected in `dc` (a fresh memory DC holds a monochrome
// 1 x 1 one, so this is monochrome until a colour bitmap is selected), or of the screen for a
// window DC. ERROR_INVALID_HANDLE for a DC that does not exist.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// Copies up to `bytes` bytes of the bitmap's rows (layout as CreateBitmap) into `bits`; returns
// the bytes copied, 0 with ERROR_INVALID_HANDLE for a bitmap that does not exist.
LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, LPVOID bits);
LONG SetBitmapBits(HBITMAP bitmap, DWORD bytes, const void* bits);
// For a bitmap fills a BITMAP and returns sizeof(BITMAP) (with a null buffer, the size only);
// 0 with ERROR_INVALID_HANDLE otherwise, ERROR_INSUFFICIENT_BUFFER for a short buffer.
int GetObjectA(HGDIOBJ object, int size, LPVOID buffer);

// Brushes: solid colours for PatBlt and the pattern operand of the blits. On a monochrome bitmap a
// brush is white when the mean of its red, green and blue is 128 or more, else black.
HBRUSH CreateSolidBrush(COLORREF colour);
// WHITE_BRUSH and BLACK_BRUSH; they are never deleted (DeleteObject of them is TRUE and does
// nothing). Other numbers give null.
HGDIOBJ GetStockObject(int which);
// Frees a bitmap or a brush. FALSE with ERROR_INVALID_HANDLE for a handle that is no GDI object,
// with ERROR_BUSY for one still selected into a DC.
BOOL DeleteObject(HGDIOBJ object);

// Memory DCs: `dc` null or any DC gives a memory DC of the screen's format, holding a 1 x 1
// monochrome bitmap, text colour black, background colour white, stretch mode BLACKONWHITE and the
// white brush. GetDeviceCaps answers for the screen whatever bitmap is selected.
HDC CreateCompatibleDC(HDC dc);
// FALSE with ERROR_INVALID_HANDLE for a handle that is no memory DC (window DCs are released).
BOOL DeleteDC(HDC dc);
// Selects a bitmap (memory DCs only; a bitmap is selected into at most one DC, and a monochrome
// DC may take either format) or a brush; returns the previous object of that kind, null with
// ERROR_INVALID_HANDLE or ERROR_BUSY (bitmap selected elsewhere) or ERROR_INVALID_PARAMETER.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Each Set call returns the previous value, CLR_INVALID (0 for the stretch mode) with
// ERROR_INVALID_HANDLE for a DC that does not exist.
COLORREF SetTextColor(HDC dc, COLORREF colour);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF colour);
COLORREF GetBkColor(HDC dc);
int SetStretchBltMode(HDC dc, int mode);  // 1 to 4; other modes fail (ERROR_INVALID_PARAMETER)
int GetStretchBltMode(HDC dc);
int GetDeviceCaps(HDC dc, int index);     // HORZRES, VERTRES, BITSPIXEL, PLANES; others 0
COLORREF GetPixel(HDC dc, int x, int y);  // CLR_INVALID outside the bitmap
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour);

// The blits. Each evaluates the raster operation's truth table bit by bit over the pattern (the
// DC's brush), the source and the destination. Colour to monochrome: source pixels equal to the
// source DC's background colour become 1, all others 0. Monochrome to colour: 1 becomes the
// destination DC's background colour, 0 its text colour. Every blit clips to the destination
// bitmap and, where a source is read, to the source bitmap: pixels that would come from outside
// it are left as they are. Drawing into a window DC of a window locked by LockWindowUpdate does
// nothing unless the DC was taken with DCX_LOCKWINDOWUPDATE. Negative extents fail
// (ERROR_INVALID_PARAMETER), as does an operation that reads a source without a source DC; a DC
// or mask that does not exist gives ERROR_INVALID_HANDLE.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x, int source_y,
            DWORD rop);
// Scales the source rectangle to the destination's. Enlarging repeats pixels; shrinking keeps the
// first pixel of each block (COLORONCOLOR), ANDs the block (BLACKONWHITE), ORs it (WHITEONBLACK) or
// averages it (HALFTONE, colour destinations; monochrome ones take COLORONCOLOR).
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x,
                int source_y, int source_width, int source_height, DWORD rop);
BOOL PatBlt(HDC dest, int x, int y, int width, int height, DWORD rop);
// BitBlt through a monochrome mask: the foreground operation (bits 16 to 23 of rop4) where the
// mask bit at (mask_x + i, mask_y + j) is 1, the background one (bits 24 to 31) where it is 0;
// mask pixels outside the mask count as 0. A null mask is BitBlt with the foreground operation;
// a colour mask fails with ERROR_INVALID_PARAMETER.
BOOL MaskBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x, int source_y,
             HBITMAP mask, int mask_x, int mask_y, DWORD rop4);

// Icons: a colour bitmap and a monochrome mask of one size, both copied. The AND mask is 1 where
// the screen shows through and the colour bits are XORed onto it (DrawIcon: mask SRCAND, colour
// SRCINVERT). CreateIcon takes the rows as CreateBitmap does (`planes` 1 and `bits_per_pixel` 1
// or the screen's depth); CreateIconIndirect copies the two bitmaps of `info` (a null hbmColor is
// refused: ERROR_INVALID_PARAMETER). GetIconInfo gives new copies the caller deletes.
HICON CreateIcon(HINSTANCE instance, int width, int height, BYTE planes, BYTE bits_per_pixel,
                 const BYTE* and_bits, const BYTE* xor_bits);
HICON CreateIconIndirect(PICONINFO info);
BOOL GetIconInfo(HICON icon, PICONINFO info);
BOOL DestroyIcon(HICON icon);
// DrawIcon draws at the icon's own size; DrawIconEx at width x height (0: the icon's size) with
// DI_MASK, DI_IMAGE or DI_NORMAL; `step`, `brush` are not supported (must be 0 and null).
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step, HBRUSH brush,
                UINT flags);
int GetSystemMetrics(int index);  // the screen's size and the icon size 32 x 32; others 0

// The virtual screen: one bitmap of the screen's depth and size (setting "screensize", default
// "640x480"), filled with RGB(0, 128, 128) when first used; the desktop window is its only
// window. GetDC and GetDCEx give window DCs drawing on it, freed with ReleaseDC (1, or 0 for a DC
// that is no window DC of that window). GetDCEx takes DCX_WINDOW, DCX_CACHE and
// DCX_LOCKWINDOWUPDATE and needs a null region (ERROR_INVALID_PARAMETER otherwise).
HWND GetDesktopWindow();
BOOL IsWindow(HWND window);
HDC GetDC(HWND window);  // null: the desktop window
HDC GetDCEx(HWND window, HRGN clip, DWORD flags);
int ReleaseDC(HWND window, HDC dc);
// Locks one window against drawing through DCs without DCX_LOCKWINDOWUPDATE; FALSE when another
// window is locked or the window does not exist (ERROR_INVALID_WINDOW_HANDLE). Null unlocks
// (TRUE).
BOOL LockWindowUpdate(HWND window);

// Message boxes have no user interface: each is recorded (platform::RecordedMessageBoxes) and a
// line "MessageBox: caption: text" goes to standard error. Returns the first button's result
// (IDOK for MB_OK and MB_OKCANCEL).
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Bitmap resources of a catalog's [bitmaps] section (docs/platform.md "GDI"): `name` an integer
// resource or a name. A monochrome resource gives a monochrome bitmap, others one of the screen's
// depth. Null with ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_RESOURCE_DATA_NOT_FOUND (a module without
// resources) or ERROR_INVALID_HANDLE.
HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name);
// IMAGE_BITMAP with LR_DEFAULTCOLOR only (ERROR_INVALID_PARAMETER otherwise); a width or height
// not 0 stretches the bitmap to it (COLORONCOLOR).
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height, UINT flags);

namespace platform {

struct RecordedMessageBox {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};

// The message boxes this process has shown, oldest first, and a way to forget them.
std::vector<RecordedMessageBox> RecordedMessageBoxes();
void ClearRecordedMessageBoxes();

// Writes a bitmap as an 8-bit RGB PNG file (monochrome: black and white). False with the last
// error set (ERROR_INVALID_HANDLE, or the file's error).
bool SaveBitmapPng(HBITMAP bitmap, const std::string& path);

// Rows of a bitmap as text, one character a pixel ('#' for 1 and '.' for 0 in a monochrome one;
// colour pixels by `legend`, a character for each colour, '?' for others). For tests.
std::string BitmapAsText(HBITMAP bitmap, const std::vector<std::pair<COLORREF, char>>& legend = {});

}  // namespace platform

#pragma GCC visibility pop
