// The event source of the service and the reporting primitive every subsystem uses.
#include "host/event_report.h"

#include <atomic>
#include <vector>

#include "host/batch_server.h"
#include "nlsbridge/nlsbridge.h"
#include "platform/eventlog.h"
#include "platform/resource.h"

namespace {

// Sends events to the Windows event log through one shared source handle, and holds the two
// modules that message texts are read from. Reports fail until OpenEventSource has stored a
// handle, and fail again once CloseEventSource has taken it away. The resource module is handed in
// by its setter, while the message module is loaded when first asked for.
std::atomic<HANDLE> g_event_source{nullptr};
std::atomic<HMODULE> g_resource_module{nullptr};
std::atomic<HMODULE> g_message_module{nullptr};

// With the extra text added after them, 62 caller strings make 63 inserts at most.
constexpr size_t kMostCallerStrings = 62;

}  // namespace

BOOL OpenEventSource() {
  HANDLE source = RegisterEventSourceA(nullptr, kEventSourceName);
  g_event_source.store(source);
  return source != nullptr;
}

void CloseEventSource() {
  HANDLE source = g_event_source.exchange(nullptr);
  if (source) DeregisterEventSource(source);
}

BOOL ReportEventText(DWORD mask, WORD type, DWORD event_id, const void* raw_data,
                     DWORD raw_data_size, std::initializer_list<const char*> strings,
                     const char* extra) {
  BatchServer* server = TheServer();
  DWORD debug = server ? server->debug() : 0;
  // Mask 0 is reported whatever the debug setting; otherwise one common bit is enough. A filtered
  // event counts as success.
  if (mask != 0 && (mask & debug) == 0) return TRUE;
  HANDLE source = g_event_source.load();
  if (!source) return FALSE;
  std::vector<const char*> inserts;
  inserts.reserve(strings.size() + 1);
  for (const char* text : strings) {
    if (inserts.size() == kMostCallerStrings) break;
    // A null string becomes an empty insert, so the strings after it keep their positions.
    inserts.push_back(text ? text : "");
  }
  inserts.push_back(extra ? extra : "");
  return ReportEventA(source, type, 1, event_id, nullptr, static_cast<WORD>(inserts.size()),
                      raw_data_size, inserts.data(), const_cast<void*>(raw_data));
}

HMODULE ResourceModule() { return g_resource_module.load(); }
void SetResourceModule(HMODULE module) { g_resource_module.store(module); }

// A failed load is not remembered: the next call tries again.
HMODULE MessageModule() {
  HMODULE module = g_message_module.load();
  if (module) return module;
  module = AttachLocaleResDLL("qarden.exe", "msgcat.dll", 3, 0, 0);
  if (module) {
    HMODULE expected = nullptr;
    // Two threads may load it at once; the first one stored is kept and the other freed.
    if (!g_message_module.compare_exchange_strong(expected, module)) {
      FreeLibrary(module);
      module = expected;
    }
  }
  return module;
}
