// Private: what the platform's SQLite databases (the registry and its hives, the event log) share.
// Opening makes the file root-only before SQLite sees it, switches it to WAL and retries the
// busy answers that SQLite gives without its busy handler; statements run through the system-call
// table; SQLite's result codes become Win32 errors through one table, in which a store names only
// the codes whose meaning is its own.
#pragma once

#include <span>
#include <string>

#include "core/syscall_table.h"
#include "platform/types.h"

namespace platform::sqlite {

// A result code whose Win32 reading is a store's own.
struct Override {
  int code;  // a primary SQLite result code (SQLITE_CORRUPT, ...)
  DWORD error;
};

// A store's reading of SQLite's results: its overrides, the error for codes the table does not
// know, and whether SQLITE_CANTOPEN and SQLITE_IOERR report the errno behind them when SQLite kept
// one (before the override for the code is taken).
struct Dialect {
  std::span<const Override> overrides;
  DWORD other;
  bool errno_for_io;
};

// The Win32 error for result `rc` (extended codes count by their primary code): ERROR_SUCCESS for
// SQLITE_OK, SQLITE_ROW and SQLITE_DONE; the store's override; else the shared table
// (SQLITE_BUSY/LOCKED ERROR_BUSY, SQLITE_NOMEM ERROR_NOT_ENOUGH_MEMORY, SQLITE_READONLY/PERM/AUTH
// ERROR_ACCESS_DENIED, SQLITE_FULL ERROR_DISK_FULL); else `dialect.other`. `db` (may be null)
// gives the errno behind an I/O failure.
DWORD Win32FromSqlite(int rc, const Dialect& dialect, sqlite3* db = nullptr);

struct OpenOptions {
  bool create = true;       // make the file first when it is missing
  bool read_only = false;   // open for queries only (SQLITE_OPEN_READONLY); never creates
  int flags = 0;            // threading flag (SQLITE_OPEN_NOMUTEX or SQLITE_OPEN_FULLMUTEX)
  int busy_timeout_ms = 0;  // for the busy handler and the set-up retries
  std::span<const char* const> setup;  // statements run once opened, each retried while busy
};

// Opens (creating when `options.create`, mode 0600, so the database and the -wal and -shm files
// SQLite gives the same mode are readable by their owner only) the database at `path` for reading
// and writing, with extended result codes, the busy time-out and the set-up statements run. Busy or
// locked answers to a set-up statement (SQLite gives them without calling the busy handler while
// another process switches a new file to WAL or creates its tables) are retried for as long as the
// busy time-out. With `options.read_only` the database is opened for queries only. On success *db
// is the connection (closed by the caller with sqlite3_close_v2) and the result ERROR_SUCCESS;
// otherwise *db is null and the result is the error (the file's creation failing reads its errno as
// a path).
DWORD Open(const std::string& path, const OpenOptions& options, const Dialect& dialect,
           sqlite3** db);

// Statements, through the system-call table.
inline int Prepare(sqlite3* db, const char* sql, sqlite3_stmt** statement) {
  return sys::SqlitePrepare(db, sql, statement);
}
// Prepares a statement kept for many uses (SQLITE_PREPARE_PERSISTENT).
int PreparePersistent(sqlite3* db, const char* sql, sqlite3_stmt** statement);
inline int Step(sqlite3_stmt* statement) { return sys::SqliteStep(statement); }
inline int Exec(sqlite3* db, const char* sql) { return sys::SqliteExec(db, sql); }

// A statement prepared for one use, finalized when the owner ends.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Prepares `sql`; the SQLite result.
  int Prepare(sqlite3* db, const char* sql) { return sqlite::Prepare(db, sql, &statement_); }
  sqlite3_stmt* get() const { return statement_; }
  operator sqlite3_stmt*() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace platform::sqlite
