// Reporting to the event log under the source "Batch Service", filtered by the server's debug mask,
// and the two resource modules every text of the service comes from.
#pragma once

#include <initializer_list>

#include "platform/eventlog.h"
#include "platform/types.h"
// The names of the event identifiers (kEvent...) and debug-mask bits (kDebug...) every reporter
// passes, made by the build from the identifier table of outside/resources.
#include "resources/identifiers.h"

inline constexpr const char kEventSourceName[] = "Batch Service";

// Registers the event source on this computer and keeps its handle. True when it is open.
BOOL OpenEventSource();
// Deregisters the source; later reports are dropped.
void CloseEventSource();

// Reports one event of category 1. A non-zero `mask` sharing no bit with the server's debug mask
// filters the event out (TRUE, nothing written); mask 0 is always written. The insertion strings
// are `strings` (at most 62) followed by `extra` (the error text, or "" when null). Returns FALSE
// when no event source is open or the event log refused the record.
BOOL ReportEventText(DWORD mask, WORD type, DWORD event_id, const void* raw_data,
                     DWORD raw_data_size, std::initializer_list<const char*> strings,
                     const char* extra);

// qardenres, loaded by the service body before the server exists; null until then.
HMODULE ResourceModule();
void SetResourceModule(HMODULE module);

// msgcat, loaded on first need and kept for the life of the process; null (and tried again next
// time) when it cannot be loaded.
HMODULE MessageModule();
