// Building and releasing the process-wide state. The version comes from GetVersion's Win32
// layout (major version in the low byte, minor in the next); a missing COMCTL32 shows the one
// message box and leaves every shared-mode method failing.
#include "library_state.h"

#include "glyphkit/testing.h"
#include "platform/system.h"

namespace glyphkit {
namespace {

template <typename T>
void Find(HMODULE module, const char* name, T* entry) {
  // Through the generic function type, which every function pointer converts to and from.
  *entry = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

void LoadModule(LibraryState& state) {
  state.module = LoadLibraryA(kModuleName);
  if (!state.module) {
    MessageBoxA(nullptr, kLoadFailureText, kCaption, MB_OK);
    return;
  }
  InitCommonControlsFn init = nullptr;
  Find(state.module, "InitCommonControls", &init);
  if (init) init();
  ImageListFunctions& f = state.functions;
  Find(state.module, "ImageList_Add", &f.Add);
  Find(state.module, "ImageList_AddIcon", &f.AddIcon);
  Find(state.module, "ImageList_AddMasked", &f.AddMasked);
  Find(state.module, "ImageList_Create", &f.Create);
  Find(state.module, "ImageList_Destroy", &f.Destroy);
  Find(state.module, "ImageList_DragMove", &f.DragMove);
  Find(state.module, "ImageList_Draw", &f.Draw);
  Find(state.module, "ImageList_EndDrag", &f.EndDrag);
  Find(state.module, "ImageList_ExtractIcon", &f.ExtractIcon);
  Find(state.module, "ImageList_GetBkColor", &f.GetBkColor);
  Find(state.module, "ImageList_GetImageCount", &f.GetImageCount);
  Find(state.module, "ImageList_GetImageInfo", &f.GetImageInfo);
  Find(state.module, "ImageList_LoadImage", &f.LoadImage);
  Find(state.module, "ImageList_Merge", &f.Merge);
  Find(state.module, "ImageList_Remove", &f.Remove);
  Find(state.module, "ImageList_Replace", &f.Replace);
  Find(state.module, "ImageList_ReplaceIcon", &f.ReplaceIcon);
  Find(state.module, "ImageList_SetBkColor", &f.SetBkColor);
  Find(state.module, "ImageList_SetOverlayImage", &f.SetOverlayImage);
}

// Built when the library is loaded, released when it is unloaded.
struct Loader {
  Loader() { LoadState(); }
  ~Loader() { ReleaseState(); }
} loader;

}  // namespace

LibraryState& State() {
  static LibraryState* state = new LibraryState;
  return *state;
}

void LoadState() {
  LibraryState& state = State();
  DWORD reported = GetVersion();
  state.version = WORD(LOBYTE(LOWORD(reported)) << 8 | HIBYTE(LOWORD(reported)));
  state.no_mask_blit = (reported & 0x80000000u) != 0;
  state.shared = (state.version >> 8) >= 4;
  if (state.shared) {
    LoadModule(state);
    return;
  }
  for (auto* dc : {&state.image_dc, &state.mask_dc, &state.work_dc}) {
    *dc = std::make_unique<CDC>();
    (*dc)->Attach(CreateCompatibleDC(nullptr));
  }
}

void ReleaseState() {
  LibraryState& state = State();
  if (state.module) FreeLibrary(state.module);
  state.module = nullptr;
  state.functions = ImageListFunctions();
  state.image_dc.reset();
  state.mask_dc.reset();
  state.work_dc.reset();
}

}  // namespace glyphkit

namespace glyphkit_testing {

void ReloadLibraryState() {
  glyphkit::ReleaseState();
  glyphkit::LoadState();
}

bool SharedLibraryMode() { return glyphkit::State().shared; }
bool NoMaskBlit() { return glyphkit::State().no_mask_blit; }

}  // namespace glyphkit_testing
