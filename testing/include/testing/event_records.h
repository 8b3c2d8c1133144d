// Test helper: the records of the instance's event log, read through the Win32 event log calls.
#pragma once

#include <string>
#include <vector>

#include "platform/eventlog.h"

namespace platform_test {

struct EventRecord {
  DWORD id;
  WORD type;
  std::vector<std::string> strings;
};

// Every record of the instance's event log, oldest first.
inline std::vector<EventRecord> ReadEvents() {
  std::vector<EventRecord> records;
  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (!log) return records;
  std::vector<BYTE> buffer(1 << 16);
  DWORD read = 0, needed = 0;
  while (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD offset = 0; offset < read;) {
      auto* record = reinterpret_cast<EVENTLOGRECORD*>(buffer.data() + offset);
      EventRecord copy{record->EventID, record->EventType, {}};
      const char* text = reinterpret_cast<const char*>(record) + record->StringOffset;
      for (WORD i = 0; i < record->NumStrings; ++i) {
        copy.strings.emplace_back(text);
        text += copy.strings.back().size() + 1;
      }
      records.push_back(copy);
      offset += record->Length;
    }
  }
  CloseEventLog(log);
  return records;
}

}  // namespace platform_test
