// The library's process-wide state: the version and mode chosen from GetVersion, the COMCTL32
// module with its entry points (shared-library mode) and the three memory DCs (own mode). It is
// built when the library loads and released when it unloads.
#pragma once

#include <memory>

#include "glyphkit/corv_image_list.h"

namespace glyphkit {

struct ImageListFunctions {
  ImageListAddFn Add = nullptr;
  ImageListAddIconFn AddIcon = nullptr;
  ImageListAddMaskedFn AddMasked = nullptr;
  ImageListCreateFn Create = nullptr;
  ImageListDestroyFn Destroy = nullptr;
  ImageListDragMoveFn DragMove = nullptr;
  ImageListDrawFn Draw = nullptr;
  ImageListEndDragFn EndDrag = nullptr;
  ImageListExtractIconFn ExtractIcon = nullptr;
  ImageListGetBkColorFn GetBkColor = nullptr;
  ImageListGetImageCountFn GetImageCount = nullptr;
  ImageListGetImageInfoFn GetImageInfo = nullptr;
  ImageListLoadImageFn LoadImage = nullptr;
  ImageListMergeFn Merge = nullptr;
  ImageListRemoveFn Remove = nullptr;
  ImageListReplaceFn Replace = nullptr;
  ImageListReplaceIconFn ReplaceIcon = nullptr;
  ImageListSetBkColorFn SetBkColor = nullptr;
  ImageListSetOverlayImageFn SetOverlayImage = nullptr;
};

struct LibraryState {
  WORD version = 0;           // major version in the high byte, minor in the low byte
  bool no_mask_blit = false;  // bit 31 of GetVersion
  bool shared = false;        // major version 4 or more
  HMODULE module = nullptr;   // COMCTL32, shared-library mode
  ImageListFunctions functions;
  std::unique_ptr<CDC> image_dc, mask_dc, work_dc;  // own mode
};

LibraryState& State();
void LoadState();
void ReleaseState();

inline constexpr const char kModuleName[] = "COMCTL32.DLL";
inline constexpr const char kLoadFailureText[] = "Error loading COMCTL32.DLL";
inline constexpr const char kCaption[] = "glyphkit";

}  // namespace glyphkit
