// The shared parts of the platform's SQLite stores: the one result-code table, opening with the
// busy retries, one-use statements, and SQLite's own file calls routed through the system-call
// table.
#include "core/sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/unique_fd.h"
#include "platform/error.h"

namespace platform::sqlite {
namespace {

constexpr int kRetryPauseMs = 2;

bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// SQLite's file calls (its Unix file layer's opens, reads, writes and truncations) through the
// table, so that the faults of the table reach the databases' files as they reach every other.
int TableOpen(const char* path, int flags, int mode) {
  return sys::Open(path, flags, static_cast<mode_t>(mode));
}
ssize_t TableRead(int fd, void* buffer, size_t size) { return sys::Read(fd, buffer, size); }
ssize_t TablePread(int fd, void* buffer, size_t size, off_t offset) {
  return sys::Pread(fd, buffer, size, offset);
}
ssize_t TableWrite(int fd, const void* buffer, size_t size) { return sys::Write(fd, buffer, size); }
ssize_t TablePwrite(int fd, const void* buffer, size_t size, off_t offset) {
  return sys::Pwrite(fd, buffer, size, offset);
}
int TableFtruncate(int fd, off_t size) { return sys::Ftruncate(fd, size); }

// Once, before the process's first connection (SQLite's replacement of its calls is not safe
// while a connection is open); the file layer keeps its own calls for a name it does not know.
void RouteFileCalls() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall) return;
    const struct {
      const char* name;
      sqlite3_syscall_ptr call;
    } routed[] = {
        {"open", reinterpret_cast<sqlite3_syscall_ptr>(&TableOpen)},
        {"read", reinterpret_cast<sqlite3_syscall_ptr>(&TableRead)},
        {"pread", reinterpret_cast<sqlite3_syscall_ptr>(&TablePread)},
        {"pread64", reinterpret_cast<sqlite3_syscall_ptr>(&TablePread)},
        {"write", reinterpret_cast<sqlite3_syscall_ptr>(&TableWrite)},
        {"pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&TablePwrite)},
        {"pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&TablePwrite)},
        {"ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(&TableFtruncate)},
    };
    for (const auto& entry : routed) vfs->xSetSystemCall(vfs, entry.name, entry.call);
  });
}

}  // namespace

DWORD Win32FromSqlite(int rc, const Dialect& dialect, sqlite3* db) {
  int code = rc & 0xFF;
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return ERROR_SUCCESS;
  if (dialect.errno_for_io && (code == SQLITE_CANTOPEN || code == SQLITE_IOERR) && db) {
    int system_errno = sqlite3_system_errno(db);
    if (system_errno != 0) return Win32FromErrno(system_errno, ErrnoContext::kPath);
  }
  for (const Override& o : dialect.overrides)
    if (o.code == code) return o.error;
  switch (code) {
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
    default:
      return dialect.other;
  }
}

DWORD Open(const std::string& path, const OpenOptions& options, const Dialect& dialect,
           sqlite3** out) {
  *out = nullptr;
  RouteFileCalls();
  if (options.create && !options.read_only) {
    // Made only when missing: opening and closing an existing database file here would drop the
    // POSIX locks of this process's open connections to it, so that another process could take
    // itself for the last user and remove the write-ahead log under them.
    UniqueFd file(sys::Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) return Win32FromErrno(errno, ErrnoContext::kPath);
  }
  sqlite3* db = nullptr;
  int rc = sys::SqliteOpen(
      path.c_str(), &db,
      (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | options.flags);
  if (rc != SQLITE_OK) {
    DWORD error = Win32FromSqlite(rc, dialect, db);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  for (const char* sql : options.setup) {
    for (int waited = 0;; waited += kRetryPauseMs) {
      rc = Exec(db, sql);
      if (!IsBusy(rc) || waited >= options.busy_timeout_ms) break;
      usleep(kRetryPauseMs * 1000);
    }
    if (rc != SQLITE_OK) {
      DWORD error = Win32FromSqlite(rc, dialect, db);
      sqlite3_close_v2(db);
      return error;
    }
  }
  *out = db;
  return ERROR_SUCCESS;
}

int PreparePersistent(sqlite3* db, const char* sql, sqlite3_stmt** statement) {
  return sys::SqlitePreparePersistent(db, sql, SQLITE_PREPARE_PERSISTENT, statement);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

}  // namespace platform::sqlite
