// The event database: one table of records in <root>/eventlog.db (SQLite in WAL mode, so readers
// never wait for a writer). Record numbers are SQLite's autoincrement keys: they only grow, and a
// number is never given twice even across processes. The database is the service's, not a
// client's: every use runs with the process's file credentials whatever the thread impersonates.
#include "eventlog/eventlog_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sqlite_db.h"
#include "core/syscall_table.h"
#include "platform/error.h"
#include "security/token_internal.h"

namespace platform {
namespace {

// Stores and retrieves event records through one SQLite connection per EventStore. Open prepares
// the connection and the table, Append turns a record into a row, and ReadFrom turns rows back
// into records through ReadRow. Each operation that touches the database first creates a
// ProcessFileCredentials guard that lives until the function returns, so SQLite's file access
// happens under it. Apart from IntegrityCheck, which returns its code, failures are left as the
// last error.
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

// The event log's own readings of SQLite's results; file-system failures keep the errno behind
// them.
constexpr sqlite::Override kOverrides[] = {
    {SQLITE_CORRUPT, ERROR_EVENTLOG_FILE_CORRUPT},
    {SQLITE_NOTADB, ERROR_EVENTLOG_FILE_CORRUPT},
    {SQLITE_SCHEMA, ERROR_EVENTLOG_FILE_CORRUPT},
    {SQLITE_CANTOPEN, ERROR_OPEN_FAILED},
    {SQLITE_IOERR, ERROR_WRITE_FAULT},
};
constexpr sqlite::Dialect kDialect{kOverrides, ERROR_GEN_FAILURE, true};

// Repeated on every open, which is harmless because the table is created only if it is absent.
// With NORMAL in WAL mode, a power failure may lose the latest commits but does not corrupt the
// database.
constexpr const char* kSetUp[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema};

// Returns false so that a failing method can set the error and leave in one statement.
bool FailSqlite(sqlite3* db, int rc) {
  SetLastError(sqlite::Win32FromSqlite(rc, kDialect, db));
  return false;
}

using sqlite::Statement;

// Copies the bytes, since SQLite's pointer lasts only until the statement moves on. A zero-length
// blob comes back as a null pointer and gives an empty vector.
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

// The indexes follow EVENTLOG_COLUMNS, so a column added or moved there must be changed here too.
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
  // The strings "a", "" and "b" are stored as a, NUL, NUL, b, NUL with a count of 3. The ends are
  // found at 1, 2 and 4, so the empty string survives. The bound on at stops the loop when the
  // count promises more than the blob holds, where substr would throw.
  for (int i = 0; i < count && at <= packed.size(); ++i) {
    size_t end = packed.find('\0', at);
    if (end == std::string::npos) end = packed.size();
    record.strings.push_back(packed.substr(at, end - at));
    at = end + 1;
  }
  record.data = ColumnBytes(stmt, 11);
  return record;
}

}  // namespace

std::unique_ptr<EventStore> EventStore::Open(const std::string& path) {
  ProcessFileCredentials own_files;
  sqlite::OpenOptions options;
  // Makes SQLite serialise calls on the connection. Sequences of calls that belong together still
  // need the caller's own lock.
  options.flags = SQLITE_OPEN_FULLMUTEX;
  options.busy_timeout_ms = kBusyTimeoutMs;
  options.setup = kSetUp;
  sqlite3* db = nullptr;
  DWORD error = sqlite::Open(path, options, kDialect, &db);
  if (error != ERROR_SUCCESS) return FailWith(error, nullptr);
  try {
    return std::unique_ptr<EventStore>(new EventStore(db, path));
  } catch (...) {  // the connection is not the store's yet
    sqlite3_close_v2(db);
    throw;
  }
}

EventStore::~EventStore() {
  ProcessFileCredentials own_files;  // the last close checkpoints and removes the WAL
  sqlite3_close_v2(db_);
}

// Parameters count from 1 and leave out the number, which SQLite assigns, whereas ReadRow counts
// columns from 0 with the number first. Time generated is thus parameter 1 here and column 1
// there, but only because the two shifts cancel out.
bool EventStore::Append(EventRecord& record) {
  ProcessFileCredentials own_files;
  Statement s;
  int rc = s.Prepare(db_,
                     "INSERT INTO records (time_generated, time_written, event_id, type,"
                     " category, source, computer, user_sid, string_count, strings, data)"
                     " VALUES (?,?,?,?,?,?,?,?,?,?,?)");
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  std::string packed;
  for (const std::string& text : record.strings) {
    packed += text;
    packed += '\0';
  }
  // SQLite binds a null pointer as NULL, which the NOT NULL columns refuse. Empty values, such as
  // a missing SID, therefore point at this byte with a length of 0.
  static const BYTE kEmpty = 0;
  auto blob = [&](int index, const void* bytes, size_t size) {
    // SQLITE_TRANSIENT has SQLite take its own copy, so the bound values do not depend on the
    // lifetime of the buffers.
    sqlite3_bind_blob(s, index, size ? bytes : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
  };
  sqlite3_bind_int64(s, 1, record.time_generated);
  sqlite3_bind_int64(s, 2, record.time_written);
  sqlite3_bind_int64(s, 3, record.event_id);
  sqlite3_bind_int(s, 4, record.type);
  sqlite3_bind_int(s, 5, record.category);
  blob(6, record.source.data(), record.source.size());
  blob(7, record.computer.data(), record.computer.size());
  blob(8, record.user_sid.data(), record.user_sid.size());
  sqlite3_bind_int(s, 9, static_cast<int>(record.strings.size()));
  blob(10, packed.data(), packed.size());
  blob(11, record.data.data(), record.data.size());
  rc = sqlite::Step(s);
  if (rc != SQLITE_DONE) return FailSqlite(db_, rc);
  // The key belongs to this connection, so inserts made by other processes do not affect it.
  record.record_number = static_cast<DWORD>(sqlite3_last_insert_rowid(db_));
  return true;
}

// The comparison is strict and does not expect consecutive numbers: from 40 with a limit of 32
// gives 41 to 72 when all exist, and skips over gaps. Passing the last number received as the next
// from continues without repeating a record.
bool EventStore::ReadFrom(ULONGLONG from, bool forwards, int limit,
                          std::vector<EventRecord>* records) {
  ProcessFileCredentials own_files;
  Statement s;
  const char* sql = forwards ? "SELECT " EVENTLOG_COLUMNS
                               " FROM records WHERE number > ? ORDER BY number LIMIT ?"
                             : "SELECT " EVENTLOG_COLUMNS
                               " FROM records WHERE number < ? ORDER BY number DESC LIMIT ?";
  int rc = s.Prepare(db_, sql);
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  // The value is bound as signed, so from must not exceed the largest signed 64-bit number.
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(from));
  sqlite3_bind_int(s, 2, limit);
  records->clear();
  while ((rc = sqlite::Step(s)) == SQLITE_ROW) records->push_back(ReadRow(s));
  // A failure can come after some rows were already added, so the contents of records count only
  // when the result is true.
  if (rc != SQLITE_DONE) return FailSqlite(db_, rc);
  return true;
}

bool EventStore::Exists(DWORD number, bool* exists) {
  ProcessFileCredentials own_files;
  Statement s;
  int rc = s.Prepare(db_, "SELECT 1 FROM records WHERE number = ?");
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  sqlite3_bind_int64(s, 1, number);
  rc = sqlite::Step(s);
  // A row means the number exists and a clean finish without one means it does not; neither is an
  // error. The output is left untouched on failure.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FailSqlite(db_, rc);
  *exists = rc == SQLITE_ROW;
  return true;
}

bool EventStore::Summary(DWORD* count, DWORD* oldest) {
  ProcessFileCredentials own_files;
  Statement s;
  // MIN over an empty table is NULL, which IFNULL turns into 0. The aggregate query yields one row
  // even then, so a step without a row is treated as a failure.
  int rc = s.Prepare(db_, "SELECT COUNT(*), IFNULL(MIN(number), 0) FROM records");
  if (rc != SQLITE_OK) return FailSqlite(db_, rc);
  rc = sqlite::Step(s);
  if (rc != SQLITE_ROW) return FailSqlite(db_, rc);
  // Either output may be null, which lets a caller ask for just one of the two values.
  if (count) *count = static_cast<DWORD>(sqlite3_column_int64(s, 0));
  if (oldest) *oldest = static_cast<DWORD>(sqlite3_column_int64(s, 1));
  return true;
}

// Returns its error code directly instead of setting the last error, unlike the other methods.
DWORD EventStore::IntegrityCheck(std::string* problems) {
  ProcessFileCredentials own_files;
  problems->clear();
  Statement s;
  int rc = s.Prepare(db_, "PRAGMA integrity_check");
  if (rc != SQLITE_OK) return sqlite::Win32FromSqlite(rc, kDialect, db_);
  while ((rc = sqlite::Step(s)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    std::string line = text ? reinterpret_cast<const char*>(text) : "";
    // A sound database yields the single row "ok"; other rows are findings, collected one per
    // line. An empty result after a complete run therefore means success.
    if (line != "ok") *problems += line + "\n";
  }
  if (rc != SQLITE_DONE) return sqlite::Win32FromSqlite(rc, kDialect, db_);
  return problems->empty() ? ERROR_SUCCESS : ERROR_EVENTLOG_FILE_CORRUPT;
}

}  // namespace platform
