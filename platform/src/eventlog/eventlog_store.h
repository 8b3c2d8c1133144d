// Private: the event database of one instance, <root>/eventlog.db (SQLite, WAL). Each record is
// one row; appending is one committed transaction, so any number of processes may append and read
// at once. The file is created readable by root only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

struct sqlite3;

namespace platform {

struct EventRecord {
  DWORD record_number = 0;
  DWORD time_generated = 0;  // seconds since 1970-01-01 UTC
  DWORD time_written = 0;
  DWORD event_id = 0;
  WORD type = 0;
  WORD category = 0;
  std::string source;
  std::string computer;
  std::vector<BYTE> user_sid;  // empty: no SID
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

class EventStore {
 public:
  // Opens (creating when needed) the database at `path`. Null with the last error on failure.
  static std::unique_ptr<EventStore> Open(const std::string& path);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Appends `record` (its number is assigned and stored back). False with the last error.
  bool Append(EventRecord& record);

  // Up to `limit` records after (forwards) or before (backwards) record number `from`, in that
  // order. False with the last error when the database cannot be read.
  bool ReadFrom(ULONGLONG from, bool forwards, int limit, std::vector<EventRecord>* records);

  // Whether record `number` exists.
  bool Exists(DWORD number, bool* exists);

  // The count of records and the oldest record's number (0 for an empty log).
  bool Summary(DWORD* count, DWORD* oldest);

  // SQLite's integrity check: ERROR_SUCCESS, or ERROR_EVENTLOG_FILE_CORRUPT with the findings in
  // *problems, or the error that kept the check from running.
  DWORD IntegrityCheck(std::string* problems);

  const std::string& path() const { return path_; }

 private:
  EventStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
};

}  // namespace platform
