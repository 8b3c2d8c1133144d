// The event log: event sources append records to the instance's event database
// (<root>/eventlog.db), and readers open the log and read the records back in the standard record
// layout. Every call may be made from any thread, and any number of processes may write and read
// the log at once.
#pragma once

#include <string>

#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

// Event types.
#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// Flags of ReadEventLogA: one way of reading and one direction.
#define EVENTLOG_SEQUENTIAL_READ 0x0001
#define EVENTLOG_SEEK_READ 0x0002
#define EVENTLOG_FORWARDS_READ 0x0004
#define EVENTLOG_BACKWARDS_READ 0x0008

// One record as ReadEventLogA returns it. After the fixed part come the source name and the
// computer name (each ended by a NUL), the user SID (at UserSidOffset, DWORD-aligned), the
// insertion strings (at StringOffset, each ended by a NUL), the raw data (at DataOffset), padding
// to a DWORD boundary and a final copy of Length. Times are seconds since 1970-01-01 UTC.
typedef struct _EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;  // always 0x654c664c ("LfLe")
  DWORD RecordNumber;
  DWORD TimeGenerated;
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
} EVENTLOGRECORD, *PEVENTLOGRECORD;

static_assert(sizeof(EVENTLOGRECORD) == 56);

// Opens an event source for reporting. `server` null, empty or this computer's name (with or
// without a leading "\\") is the local log; any other computer fails with RPC_S_SERVER_UNAVAILABLE,
// so a caller can fall back to the local log. A source needs no registration to report; the message
// file registered for it (see kEventLogSourcesKey) only gives its records their texts. Returns a
// handle for ReportEventA, closed with DeregisterEventSource, or null with the last error
// (ERROR_INVALID_PARAMETER for a null or empty source).
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);

// Closes a handle from RegisterEventSourceA; ERROR_INVALID_HANDLE for any other value.
BOOL DeregisterEventSource(HANDLE source);

// Appends one record with the source's name, this computer's name and the current time; the record
// is committed when the call returns. `user_sid` may be null; `strings` holds `num_strings` texts
// (none null) and `data` `data_size` bytes. Fails with ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER (unknown type, missing strings or data, a record larger than 0x7FFFF
// bytes), ERROR_INVALID_SID, ERROR_ACCESS_DENIED (the database is readable by root only), or a
// storage error.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID data);

// Opens the log for reading. `server` is taken as in RegisterEventSourceA. Every log name opens the
// one log of the instance ("Application"), as Win32 does for a log it does not know.
HANDLE OpenEventLogA(LPCSTR server, LPCSTR log_name);
BOOL CloseEventLog(HANDLE log);

// Reads whole records into `buffer`, as many as fit in `bytes_to_read`. Sequential reads go on from
// the last record this handle read (at first from the oldest when reading forwards, the newest when
// reading backwards); a seek read starts at record `record_offset` (ERROR_INVALID_PARAMETER when
// there is no such record). When not even the next record fits, fails with
// ERROR_INSUFFICIENT_BUFFER and its size in *min_bytes_needed, and the position stays; at the end
// of the log fails with ERROR_HANDLE_EOF.
BOOL ReadEventLogA(HANDLE log, DWORD flags, DWORD record_offset, LPVOID buffer, DWORD bytes_to_read,
                   DWORD* bytes_read, DWORD* min_bytes_needed);

// The number of records and the number of the oldest one (0 when the log is empty).
BOOL GetNumberOfEventLogRecords(HANDLE log, PDWORD count);
BOOL GetOldestEventLogRecord(HANDLE log, PDWORD oldest);

// Sets `event` whenever a record is written to the log (by any process) from now until the log
// handle is closed. A change may also set it when no record was added; readers read again to see.
BOOL NotifyChangeEventLog(HANDLE log, HANDLE event);

namespace platform {

// The registry key (under HKEY_LOCAL_MACHINE) whose subkeys are the registered event sources; each
// source's value EventMessageFile names the message file that holds the texts of its identifiers.
inline constexpr const char kEventLogSourcesKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Checks the instance's event database (SQLite's integrity check). Returns ERROR_SUCCESS when it
// is sound; otherwise the error (ERROR_EVENTLOG_FILE_CORRUPT for findings, with them in *problems).
DWORD CheckEventLogIntegrity(std::string* problems);

}  // namespace platform

#pragma GCC visibility pop
