// Kept for commands that include the failure helpers by this name: see tools/failure.h.
#pragma once

#include "tools/failure.h"
