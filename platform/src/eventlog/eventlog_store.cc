// The event database: one table of records in <root>/eventlog.db (SQLite in WAL mode, so readers
// never wait for a writer). Record numbers are SQLite's autoincrement keys: they only grow, and a
// number is never given twice even across processes.
#include "eventlog/eventlog_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace platform {
namespace {

constexpr int kBusyTimeoutMs = 30000;

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS records ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time_generated INTEGER NOT NULL,"
    " time_written INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " source BLOB NOT NULL,"
    " computer BLOB NOT NULL,"
    " user_sid BLOB NOT NULL,"
    " string_count INTEGER NOT NULL,"
    " strings BLOB NOT NULL,"  // each insertion string followed by a NUL
    " data BLOB NOT NULL)";

// The columns ReadRow reads, in its order.
#define EVENTLOG_COLUMNS                                                                        \
  "number, time_generated, time_written, event_id, type, category, source, computer, user_sid," \
  " string_count, strings, data"

// SQLite's result codes as Win32 errors; file-system failures keep the errno behind them.
DWORD Win32FromSqlite(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
      return ERROR_EVENTLOG_FILE_CORRUPT;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      int system_errno = db ? sqlite3_system_errno(db) : 0;
      if (system_errno != 0) return Win32FromErrno(system_errno, ErrnoContext::kPath);
      return (rc & 0xFF) == SQLITE_CANTOPEN ? ERROR_OPEN_FAILED : ERROR_WRITE_FAULT;
    }
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool FailSqlite(sqlite3* db, int rc) {
  SetLastError(Win32FromSqlite(db, rc));
  return false;
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::vector<BYTE> ColumnBytes(sqlite3_stmt* stmt, int column) {
  const BYTE* bytes = static_cast<const BYTE*>(sqlite3_column_blob(stmt, column));
  int size = sqlite3_column_bytes(stmt, column);
  return bytes ? std::vector<BYTE>(bytes, bytes + size) : std::vector<BYTE>();
}

std::string ColumnString(sqlite3_stmt* stmt, int column) {
  const char* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  int size = sqlite3_column_bytes(stmt, column);
  return bytes ? std::string(bytes, size) : std::string();
}

EventRecord ReadRow(sqlite3_stmt* stmt) {
  EventRecord record;
  record.record_number = static_cast<DWORD>(sqlite3_column_int64(stmt, 0));
  record.time_generated = static_cast<DWORD>(sqlite3_column_int64(stmt, 1));
  record.time_written = static_cast<DWORD>(sqlite3_column_int64(stmt, 2));
  record.event_id = static_cast<DWORD>(sqlite3_column_int64(stmt, 3));
  record.type = static_cast<WORD>(sqlite3_column_int(stmt, 4));
  record.category = static_cast<WORD>(sqlite3_column_int(stmt, 5));
  record.source = ColumnString(stmt, 6);
  record.computer = ColumnString(stmt, 7);
  record.user_sid = ColumnBytes(stmt, 8);
  int count = sqlite3_column_int(stmt, 9);
  std::string packed = ColumnString(stmt, 10);
  size_t at = 0;
  for (int i = 0; i < count && at <= packed.size(); ++i) {
    size_t end = packed.find('\0', at);
    if (end == std::string::npos) end = packed.size();
    record.strings.push_back(packed.substr(at, end - at));
    at = end + 1;
  }
  record.data = ColumnBytes(stmt, 11);
  return record;
}

// Runs one statement of the set-up. While another process switches a new file to WAL or creates
// the table, SQLite may answer busy without calling the busy handler, so those answers are retried
// here for as long as the busy time-out.
int ExecSetUp(sqlite3* db, const char* sql) {
  for (int waited = 0;; waited += 2) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) || waited >= kBusyTimeoutMs)
      return rc;
    usleep(2000);
  }
}

}  // namespace

std::unique_ptr<EventStore> EventStore::Open(const std::string& path) {
  // Create the file ourselves so that it is readable by root only from its first moment; SQLite
  // gives its journal files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    FailWithErrno(errno, ErrnoContext::kPath);
    return nullptr;
  }
  ::close(fd);

  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    FailSqlite(db, rc);
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<EventStore> store;
  try {
    store.reset(new EventStore(db, path));
  } catch (...) {  // the connection is not the store's yet
    sqlite3_close(db);
    throw;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  rc = ExecSetUp(db, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = ExecSetUp(db, "PRAGMA synchronous=NORMAL");
  if (rc == SQLITE_OK) rc = ExecSetUp(db, kSchema);
  if (rc != SQLITE_OK) {
    FailSqlite(db, rc);
    return nullptr;
  }
  return store;
}

EventStore::~EventStore() { sqlite3_close(db_); }

bool EventStore::Append(EventRecord& record) {
  Statement s;
  int rc = sqlite3_prepare_v2(db_,
                              "INSERT INTO records (time_generated, time_written, event_id, type,"
                              " category, source, computer, user_sid, string_count, strings, data)"
                              " VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                              -1, &s.stmt, nullptr);
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  std::string packed;
  for (const std::string& text : record.strings) {
    packed += text;
    packed += '\0';
  }
  static const BYTE kEmpty = 0;
  auto blob = [&](int index, const void* bytes, size_t size) {
    sqlite3_bind_blob(s.stmt, index, size ? bytes : &kEmpty, static_cast<int>(size),
                      SQLITE_TRANSIENT);
  };
  sqlite3_bind_int64(s.stmt, 1, record.time_generated);
  sqlite3_bind_int64(s.stmt, 2, record.time_written);
  sqlite3_bind_int64(s.stmt, 3, record.event_id);
  sqlite3_bind_int(s.stmt, 4, record.type);
  sqlite3_bind_int(s.stmt, 5, record.category);
  blob(6, record.source.data(), record.source.size());
  blob(7, record.computer.data(), record.computer.size());
  blob(8, record.user_sid.data(), record.user_sid.size());
  sqlite3_bind_int(s.stmt, 9, static_cast<int>(record.strings.size()));
  blob(10, packed.data(), packed.size());
  blob(11, record.data.data(), record.data.size());
  rc = sqlite3_step(s.stmt);
  if (rc != SQLITE_DONE) return FailSqlite(db_, rc);
  record.record_number = static_cast<DWORD>(sqlite3_last_insert_rowid(db_));
  return true;
}

bool EventStore::ReadFrom(ULONGLONG from, bool forwards, int limit,
                          std::vector<EventRecord>* records) {
  Statement s;
  const char* sql = forwards ? "SELECT " EVENTLOG_COLUMNS
                               " FROM records WHERE number > ? ORDER BY number LIMIT ?"
                             : "SELECT " EVENTLOG_COLUMNS
                               " FROM records WHERE number < ? ORDER BY number DESC LIMIT ?";
  int rc = sqlite3_prepare_v2(db_, sql, -1, &s.stmt, nullptr);
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  sqlite3_bind_int64(s.stmt, 1, static_cast<sqlite3_int64>(from));
  sqlite3_bind_int(s.stmt, 2, limit);
  records->clear();
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) records->push_back(ReadRow(s.stmt));
  if (rc != SQLITE_DONE) return FailSqlite(db_, rc);
  return true;
}

bool EventStore::Exists(DWORD number, bool* exists) {
  Statement s;
  int rc = sqlite3_prepare_v2(db_, "SELECT 1 FROM records WHERE number = ?", -1, &s.stmt, nullptr);
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  sqlite3_bind_int64(s.stmt, 1, number);
  rc = sqlite3_step(s.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FailSqlite(db_, rc);
  *exists = rc == SQLITE_ROW;
  return true;
}

bool EventStore::Summary(DWORD* count, DWORD* oldest) {
  Statement s;
  int rc = sqlite3_prepare_v2(db_, "SELECT COUNT(*), IFNULL(MIN(number), 0) FROM records", -1,
                              &s.stmt, nullptr);
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  rc = sqlite3_step(s.stmt);
  if (rc != SQLITE_ROW) return FailSqlite(db_, rc);
  if (count) *count = static_cast<DWORD>(sqlite3_column_int64(s.stmt, 0));
  if (oldest) *oldest = static_cast<DWORD>(sqlite3_column_int64(s.stmt, 1));
  return true;
}

}  // namespace platform
