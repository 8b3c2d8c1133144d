// The module table's look-up for the resource calls: the catalog behind a module handle.
#pragma once

#include <memory>

#include "platform/types.h"
#include "resource/catalog.h"

namespace platform {

// The catalog of a loaded module; null with *error ERROR_RESOURCE_DATA_NOT_FOUND for the
// executable and shared objects (they hold no resources here) or ERROR_INVALID_HANDLE.
std::shared_ptr<Catalog> CatalogOf(HMODULE module, DWORD* error);

}  // namespace platform
