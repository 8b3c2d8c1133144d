// Everything the platform offers, for code that wants the whole Win32 surface in one include.
// Each area adds its header here.
#pragma once

#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "platform/nls.h"
#include "platform/types.h"
#include "platform/heap.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/service.h"
#include "platform/token.h"
#include "platform/account.h"
#include "platform/winsta.h"
#include "platform/resource.h"
