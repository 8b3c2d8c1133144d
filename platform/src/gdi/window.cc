// The virtual screen's side: the desktop window, window DCs, LockWindowUpdate, the system
// metrics of the screen and icons, and message boxes recorded instead of shown.
#include <cstdio>
#include <fstream>

#include "gdi/gdi_table.h"
#include "platform/error.h"
#include "platform/instance.h"

using platform::FailWith;
using namespace platform::gdi;

namespace {

// A flag outside this set makes GetDCEx fail rather than be silently ignored.
constexpr DWORD kKnownDcxFlags = DCX_WINDOW | DCX_CACHE | DCX_LOCKWINDOWUPDATE;
constexpr int kIconSize = 32;

// The mutex is allocated once and never freed, so a message box recorded while static objects are
// being destroyed still finds it alive.
std::mutex& BoxLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Callers hold BoxLock() for as long as they use the returned reference.
std::vector<platform::RecordedMessageBox>& Boxes() {
  static auto* boxes = new std::vector<platform::RecordedMessageBox>;
  return *boxes;
}

}  // namespace

HWND GetDesktopWindow() { return DesktopWindow(); }

// The desktop is the one window there is, so null and every other handle give FALSE.
BOOL IsWindow(HWND window) { return window && window == DesktopWindow(); }

// A null window means the desktop. The arguments are checked before the table lock is taken, so a
// refused call leaves the table untouched.
HDC GetDCEx(HWND window, HRGN clip, DWORD flags) {
  if (!window) window = DesktopWindow();
  if (!IsWindow(window)) return FailWith(ERROR_INVALID_WINDOW_HANDLE, HDC(nullptr));
  if (clip || (flags & ~kKnownDcxFlags)) return FailWith(ERROR_INVALID_PARAMETER, HDC(nullptr));
  auto guard = Lock();
  Table& table = TheTable();
  Screen(table);
  uintptr_t value = table.NewHandle();
  Dc made;
  made.window = window;
  made.flags = flags;
  made.brush = StockBrush(table, true);
  table.dcs[value] = made;
  return reinterpret_cast<HDC>(value);
}

HDC GetDC(HWND window) { return GetDCEx(window, nullptr, DCX_CACHE); }

// Null maps to the desktop as in GetDCEx, so a DC obtained with null can be released with either
// form. An unknown DC, or one of another window, gives 0.
int ReleaseDC(HWND window, HDC dc) {
  if (!window) window = DesktopWindow();
  auto guard = Lock();
  Table& table = TheTable();
  Dc* found = FindDc(table, dc);
  if (!found || found->window != window) return 0;
  // The brush loses this DC's selection before the erase, because the entry that names the brush
  // is gone afterwards.
  if (Brush* brush = FindBrush(table, found->brush)) --brush->selections;
  table.dcs.erase(reinterpret_cast<uintptr_t>(dc));
  return 1;
}

BOOL LockWindowUpdate(HWND window) {
  auto guard = Lock();
  Table& table = TheTable();
  if (!window) {
    table.locked = nullptr;
    return TRUE;
  }
  if (!IsWindow(window)) return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // One lock at a time: a second request fails, even for the same window, until a call with null
  // clears it.
  if (table.locked) return FALSE;
  table.locked = window;
  return TRUE;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      auto guard = Lock();
      Surface& screen = Screen(TheTable());
      return index == SM_CXSCREEN ? screen.width : screen.height;
    }
    case SM_CXICON:
    case SM_CYICON:
      return kIconSize;
    default:
      return 0;
  }
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  // A null text becomes the empty string and a null caption becomes "Error".
  platform::RecordedMessageBox box{owner, text ? text : "", caption ? caption : "Error", type};
  std::fprintf(stderr, "MessageBox: %s: %s\n", box.caption.c_str(), box.text.c_str());
  std::lock_guard<std::mutex> guard(BoxLock());
  // The box is moved from here, so the print to stderr has to come first.
  Boxes().push_back(std::move(box));
  return IDOK;
}

namespace platform {

std::vector<RecordedMessageBox> RecordedMessageBoxes() {
  std::lock_guard<std::mutex> guard(BoxLock());
  // The copy is made while the lock is held, so the caller can read it without locking.
  return Boxes();
}

void ClearRecordedMessageBoxes() {
  std::lock_guard<std::mutex> guard(BoxLock());
  Boxes().clear();
}

}  // namespace platform
