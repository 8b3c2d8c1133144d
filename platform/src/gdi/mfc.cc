// The MFC module state the thin owners of platform/mfc.h share: the resource handle.
#include "platform/mfc.h"

#include <atomic>

#include "platform/resource.h"

namespace {

std::atomic<HINSTANCE>& ResourceHandle() {
  static std::atomic<HINSTANCE> handle{nullptr};
  return handle;
}

}  // namespace

HINSTANCE AfxGetResourceHandle() {
  HINSTANCE handle = ResourceHandle().load();
  return handle ? handle : GetModuleHandleA(nullptr);
}

void AfxSetResourceHandle(HINSTANCE instance) { ResourceHandle().store(instance); }
