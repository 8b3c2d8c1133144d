// The security descriptor every instance of the batch pipe is created with, and the start-up step
// that builds the first one.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

// A new absolute descriptor with a NULL DACL (present, null, not defaulted), so that every caller
// may open the pipe; each request's rights are checked by its handler. The caller frees it with
// LocalFree once the instance exists. Null with the last error on failure.
PSECURITY_DESCRIPTOR BuildPipeDescriptor();

// The start-up's step for the first pipe instance: its descriptor from `build`. When none can be
// built, error event 0xC0000087 (a descriptor for the pipe or the server cannot be built) is
// reported with the error, and the result is null.
PSECURITY_DESCRIPTOR BuildStartupPipeDescriptor(
    PSECURITY_DESCRIPTOR (*build)() = BuildPipeDescriptor);
