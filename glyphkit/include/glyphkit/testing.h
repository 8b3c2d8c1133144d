// For tests: the library's process-wide state made again, as when the library is unloaded and
// loaded, so that a test can choose the mode through the platform's settings.
#pragma once

#include "glyphkit/corv_image_list.h"

namespace glyphkit_testing {

// Releases the state (module, memory DCs) and builds it again from GetVersion.
GLYPHKIT_API void ReloadLibraryState();
GLYPHKIT_API bool SharedLibraryMode();
GLYPHKIT_API bool NoMaskBlit();

}  // namespace glyphkit_testing
