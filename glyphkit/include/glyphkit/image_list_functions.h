// The image-list entry points of a COMCTL32 module, as glyphkit loads them at run time in
// shared-library mode (GetProcAddress by these names), and the types they exchange. A module that
// offers them exports each name with C linkage.
#pragma once

#include "platform/gdi.h"
#include "platform/types.h"

typedef struct HIMAGELIST__* HIMAGELIST;

// One image of a list: its bitmaps (owned by the list), two spare fields and its rectangle in them.
typedef struct _IMAGEINFO {
  HBITMAP hbmImage;
  HBITMAP hbmMask;
  int Unused1;
  int Unused2;
  RECT rcImage;
} IMAGEINFO;

#define ILC_MASK 0x0001u
#define ILD_NORMAL 0x0000u
#define ILD_TRANSPARENT 0x0001u
#define ILD_MASK 0x0010u
#define ILD_OVERLAYMASK 0x0F00u
#define INDEXTOOVERLAYMASK(i) ((UINT)(i) << 8)
#define CLR_NONE 0xFFFFFFFFu

namespace glyphkit {

using InitCommonControlsFn = void (*)();
using ImageListAddFn = int (*)(HIMAGELIST, HBITMAP, HBITMAP);
using ImageListAddIconFn = int (*)(HIMAGELIST, HICON);
using ImageListAddMaskedFn = int (*)(HIMAGELIST, HBITMAP, COLORREF);
using ImageListCreateFn = HIMAGELIST (*)(int, int, UINT, int, int);
using ImageListDestroyFn = BOOL (*)(HIMAGELIST);
using ImageListDragMoveFn = BOOL (*)(int, int);
using ImageListDrawFn = BOOL (*)(HIMAGELIST, int, HDC, int, int, UINT);
using ImageListEndDragFn = BOOL (*)();
using ImageListExtractIconFn = HICON (*)(HINSTANCE, HIMAGELIST, int);
using ImageListGetBkColorFn = COLORREF (*)(HIMAGELIST);
using ImageListGetImageCountFn = int (*)(HIMAGELIST);
using ImageListGetImageInfoFn = BOOL (*)(HIMAGELIST, int, IMAGEINFO*);
using ImageListLoadImageFn = HIMAGELIST (*)(HINSTANCE, LPCSTR, int, int, COLORREF, UINT, UINT);
using ImageListMergeFn = HIMAGELIST (*)(HIMAGELIST, int, HIMAGELIST, int, int, int);
using ImageListRemoveFn = BOOL (*)(HIMAGELIST, int);
using ImageListReplaceFn = BOOL (*)(HIMAGELIST, int, HBITMAP, HBITMAP);
using ImageListReplaceIconFn = int (*)(HIMAGELIST, int, HICON);
using ImageListSetBkColorFn = COLORREF (*)(HIMAGELIST, COLORREF);
using ImageListSetOverlayImageFn = BOOL (*)(HIMAGELIST, int, int);

}  // namespace glyphkit
