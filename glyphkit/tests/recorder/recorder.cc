// The tests' COMCTL32 module: every image-list entry point glyphkit loads, each recording its
// call as one line ("ImageList_Draw list1 0 16 8 0x100") and answering like a small image list
// (one image per add, real bitmaps for GetImageInfo, end-exclusive rectangles). RecordedCalls
// gives the lines so far; ClearRecordedCalls forgets them and numbers lists from 1 again.
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "glyphkit/image_list_functions.h"
#include "platform/gdi.h"

namespace {

// What an HIMAGELIST from this module points to. Adds change the count and store no pixels; the
// bitmaps exist so that GetImageInfo has real handles to give, and they belong to the list until
// ImageList_Destroy.
struct List {
  int id = 0;
  int cx = 0, cy = 0;
  UINT flags = 0;
  int count = 0;
  COLORREF background = CLR_NONE;
  HBITMAP image = nullptr, mask = nullptr;
};

// The lock guards the members here, not the fields inside each List. Lists are never erased, even
// when destroyed, so an old handle can still be named in a later line; the unique_ptrs keep their
// addresses fixed while the vector grows.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<List>> lists;
  // Holds the text whose pointer RecordedCalls returns, so it must outlive that call.
  std::string joined;
  int next_id = 0;
};

// A plain static: the module is unloaded between tests, and its state goes with it.
Recorder& Rec() {
  static Recorder recorder;
  return recorder;
}

// Reads the id through the handle, so anything but null must have come from NewList.
std::string Name(HIMAGELIST list) {
  return list ? "list" + std::to_string(reinterpret_cast<List*>(list)->id) : "null";
}

std::string Hex(unsigned value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// Joins the parts with single spaces, each as its own << prints it, so numbers come out in decimal
// unless the caller passes them through Hex. It takes the lock itself, and std::mutex is not
// recursive: never call it with the lock held.
template <typename... Parts>
void Record(const char* name, const Parts&... parts) {
  std::ostringstream line;
  line << name;
  ((line << ' ' << parts), ...);
  std::lock_guard<std::mutex> guard(Rec().lock);
  Rec().calls.push_back(line.str());
}

HIMAGELIST NewList(int cx, int cy, UINT flags) {
  auto list = std::make_unique<List>();
  list->cx = cx;
  list->cy = cy;
  list->flags = flags;
  // Four places whatever initial size was asked for, matching the index limit in
  // ImageList_GetImageInfo.
  list->image = CreateBitmap(cx * 4, cy, 1, 24, nullptr);
  if (flags & ILC_MASK) list->mask = CreateBitmap(cx * 4, cy, 1, 1, nullptr);
  std::lock_guard<std::mutex> guard(Rec().lock);
  list->id = ++Rec().next_id;
  Rec().lists.push_back(std::move(list));
  // The local pointer was moved from, so the handle is taken from the vector, still under the
  // lock.
  return reinterpret_cast<HIMAGELIST>(Rec().lists.back().get());
}

// Does no null check; callers test the handle first.
List& Of(HIMAGELIST list) { return *reinterpret_cast<List*>(list); }

}  // namespace

extern "C" {

// The pointer stays good until the next call, which rebuilds the text, or until the module is
// unloaded. Default visibility and C linkage let the function be found by its plain name.
__attribute__((visibility("default"))) const char* RecordedCalls() {
  std::lock_guard<std::mutex> guard(Rec().lock);
  Rec().joined.clear();
  for (const std::string& call : Rec().calls) Rec().joined += call + "\n";
  return Rec().joined.c_str();
}

__attribute__((visibility("default"))) void ClearRecordedCalls() {
  std::lock_guard<std::mutex> guard(Rec().lock);
  Rec().calls.clear();
  // Lists made earlier keep their ids, so one that is still in use can share a name such as
  // "list1" with the next one created.
  Rec().next_id = 0;
}

__attribute__((visibility("default"))) void InitCommonControls() { Record("InitCommonControls"); }

__attribute__((visibility("default"))) HIMAGELIST ImageList_Create(int cx, int cy, UINT flags,
                                                                   int initial, int grow) {
  // Created before recording so that the line can end in its name: "ImageList_Create 16 16 1 4 4
  // -> list1". The initial and grow values go into the line and nowhere else.
  HIMAGELIST list = NewList(cx, cy, flags);
  Record("ImageList_Create", cx, cy, flags, initial, grow, "->", Name(list));
  return list;
}

__attribute__((visibility("default"))) BOOL ImageList_Destroy(HIMAGELIST list) {
  Record("ImageList_Destroy", Name(list));
  if (!list) return FALSE;
  DeleteObject(Of(list).image);
  if (Of(list).mask) DeleteObject(Of(list).mask);
  // The List itself stays, so a second destroy finds null handles, is recorded as well and returns
  // TRUE again.
  Of(list).image = Of(list).mask = nullptr;
  return TRUE;
}

__attribute__((visibility("default"))) int ImageList_Add(HIMAGELIST list, HBITMAP image,
                                                         HBITMAP mask) {
  // Handle values differ from run to run, so the line says just whether each was given. That keeps
  // it comparable with fixed text.
  Record("ImageList_Add", Name(list), image ? "bitmap" : "null", mask ? "mask" : "null");
  return list ? Of(list).count++ : -1;
}

__attribute__((visibility("default"))) int ImageList_AddMasked(HIMAGELIST list, HBITMAP image,
                                                               COLORREF colour) {
  Record("ImageList_AddMasked", Name(list), image ? "bitmap" : "null", Hex(colour));
  return list ? Of(list).count++ : -1;
}

__attribute__((visibility("default"))) int ImageList_AddIcon(HIMAGELIST list, HICON icon) {
  Record("ImageList_AddIcon", Name(list), icon ? "icon" : "null");
  return list ? Of(list).count++ : -1;
}

__attribute__((visibility("default"))) int ImageList_ReplaceIcon(HIMAGELIST list, int index,
                                                                 HICON icon) {
  Record("ImageList_ReplaceIcon", Name(list), index, icon ? "icon" : "null");
  if (!list) return -1;
  // -1 appends like an add. Another index is handed back without a range check, so a test sees the
  // number it passed.
  return index == -1 ? Of(list).count++ : index;
}

__attribute__((visibility("default"))) BOOL ImageList_Remove(HIMAGELIST list, int index) {
  Record("ImageList_Remove", Name(list), index);
  // With a count of 2, index 2 is refused and the count stays. A removal changes nothing but the
  // count, as no pictures are kept.
  if (!list || index >= Of(list).count) return FALSE;
  --Of(list).count;
  return TRUE;
}

__attribute__((visibility("default"))) BOOL ImageList_Replace(HIMAGELIST list, int index,
                                                              HBITMAP image, HBITMAP mask) {
  Record("ImageList_Replace", Name(list), index, image ? "bitmap" : "null", mask ? "mask" : "null");
  return list && index < Of(list).count;
}

__attribute__((visibility("default"))) BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc,
                                                           int x, int y, UINT style) {
  // Nothing is drawn and the index is not checked. The style is in hex so that overlay bits stand
  // out.
  Record("ImageList_Draw", Name(list), index, dc ? "dc" : "null", x, y, Hex(style));
  return list != nullptr;
}

__attribute__((visibility("default"))) COLORREF ImageList_GetBkColor(HIMAGELIST list) {
  Record("ImageList_GetBkColor", Name(list));
  return list ? Of(list).background : CLR_NONE;
}

__attribute__((visibility("default"))) COLORREF ImageList_SetBkColor(HIMAGELIST list,
                                                                     COLORREF colour) {
  Record("ImageList_SetBkColor", Name(list), Hex(colour));
  if (!list) return CLR_NONE;
  // Read before the overwrite, since the caller gets the colour that was in force until now.
  COLORREF previous = Of(list).background;
  Of(list).background = colour;
  return previous;
}

__attribute__((visibility("default"))) int ImageList_GetImageCount(HIMAGELIST list) {
  Record("ImageList_GetImageCount", Name(list));
  return list ? Of(list).count : 0;
}

__attribute__((visibility("default"))) BOOL ImageList_GetImageInfo(HIMAGELIST list, int index,
                                                                   IMAGEINFO* info) {
  Record("ImageList_GetImageInfo", Name(list), index);
  // The limit is the four places in the bitmap, not the count, so free places answer as well. In a
  // list 16 wide, index 1 gives left 16 and right 32.
  if (!list || !info || index < 0 || index >= 4) return FALSE;
  List& l = Of(list);
  *info = IMAGEINFO{l.image, l.mask, 1, 24, RECT{index * l.cx, 0, (index + 1) * l.cx, l.cy}};
  return TRUE;
}

__attribute__((visibility("default"))) HIMAGELIST ImageList_LoadImage(HINSTANCE instance,
                                                                      LPCSTR name, int cx, int grow,
                                                                      COLORREF mask, UINT type,
                                                                      UINT flags) {
  // An integer resource is a number in pointer form and must not be read as text, so it is tested
  // first: 101 is shown as "#101", a real name as itself.
  std::string shown = IS_INTRESOURCE(name) ? "#" + std::to_string(LOWORD(name)) : name;
  // No bitmap is loaded: the height is a fixed 16 and the count stays 0. A mask colour of CLR_NONE
  // makes a list without a mask.
  HIMAGELIST list = NewList(cx, 16, mask == CLR_NONE ? 0 : ILC_MASK);
  Record("ImageList_LoadImage", instance ? "instance" : "null", shown, cx, grow, Hex(mask), type,
         flags, "->", Name(list));
  return list;
}

__attribute__((visibility("default"))) HIMAGELIST ImageList_Merge(HIMAGELIST first, int i1,
                                                                  HIMAGELIST second, int i2, int dx,
                                                                  int dy) {
  // The result takes the first list's size and flags; the offsets are recorded but do not enlarge
  // it. A null first list gives null, and the line ends in "-> null".
  HIMAGELIST list = first ? NewList(Of(first).cx, Of(first).cy, Of(first).flags) : nullptr;
  if (list) Of(list).count = 1;
  Record("ImageList_Merge", Name(first), i1, Name(second), i2, dx, dy, "->", Name(list));
  return list;
}

__attribute__((visibility("default"))) HICON ImageList_ExtractIcon(HINSTANCE instance,
                                                                   HIMAGELIST list, int index) {
  Record("ImageList_ExtractIcon", instance ? "instance" : "null", Name(list), index);
  // One opaque black pixel, enough for a real icon that the caller can destroy. CreateIcon wants
  // rows padded to 16 bits, hence 2 bytes for one mask bit and 4 for a 3-byte pixel.
  const BYTE and_bits[2] = {0, 0};
  const BYTE xor_bits[4] = {0, 0, 0, 0};
  return list ? CreateIcon(nullptr, 1, 1, 1, 24, and_bits, xor_bits) : nullptr;
}

__attribute__((visibility("default"))) BOOL ImageList_SetOverlayImage(HIMAGELIST list, int index,
                                                                      int overlay) {
  Record("ImageList_SetOverlayImage", Name(list), index, overlay);
  return list != nullptr;
}

// The drag calls take no list handle, so their lines carry no list name.
__attribute__((visibility("default"))) BOOL ImageList_DragMove(int x, int y) {
  Record("ImageList_DragMove", x, y);
  return TRUE;
}

__attribute__((visibility("default"))) BOOL ImageList_EndDrag() {
  Record("ImageList_EndDrag");
  return TRUE;
}

}  // extern "C"
