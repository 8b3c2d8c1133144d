// The registry's storage: the schema, the connection pool with its prepared statements, and each
// operation on keys and values as one SQLite statement or one transaction. Key ids are never
// reused (AUTOINCREMENT), so a handle to a deleted key cannot reach a newer key; foreign keys make
// a write to a deleted key fail and refuse to delete a key that still has subkeys.
#include "registry/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "core/sqlite_db.h"
#include "core/syscall_table.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "security/token_internal.h"

namespace platform::registry {
namespace {

// "QREG": marks a file as a registry database, so that a hive load refuses other SQLite files.
constexpr int kApplicationId = 0x51524547;
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 10000;
// The most writers one commit takes along (a bound on the time a writer waits for its leader).
constexpr size_t kMostInGroup = 64;
// WAL pages after a commit that ask for a checkpoint (SQLite's own default mark).
constexpr int kCheckpointPages = 1000;
// The most paths a store keeps found (Store::RememberPath).
constexpr size_t kMostCachedPaths = 4096;

constexpr const char kSchema[] = R"sql(
CREATE TABLE keys(
  id       INTEGER PRIMARY KEY AUTOINCREMENT,
  parent   INTEGER REFERENCES keys(id),
  name     TEXT NOT NULL,
  fold     TEXT NOT NULL,
  class    TEXT NOT NULL DEFAULT '',
  volatile INTEGER NOT NULL DEFAULT 0,
  written  INTEGER NOT NULL DEFAULT 0,
  cver     INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);
CREATE TABLE vals(
  key  INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TRIGGER key_added AFTER INSERT ON keys WHEN NEW.parent IS NOT NULL BEGIN
  UPDATE keys SET cver = cver + 1, written = NEW.written WHERE id = NEW.parent; END;
CREATE TRIGGER key_removed AFTER DELETE ON keys WHEN OLD.parent IS NOT NULL BEGIN
  UPDATE keys SET cver = cver + 1 WHERE id = OLD.parent; END;
)sql";

enum Statement {
  kBegin,
  kCommit,
  kRollback,
  kKeyVersions,
  kFindChild,
  kKeyVolatile,
  kInsertKey,
  kKeyPlace,
  kDeleteKey,
  kChildren,
  kUpsertValue,
  kGetValue,
  kDeleteValue,
  kEnumKeyAt,
  kEnumKeyFrom,
  kEnumValueAt,
  kAllValues,
  kKeyRecord,
  kInfoKeys,
  kInfoValues,
  kBeginRead,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kStatementCount
};

constexpr const char* kStatementText[kStatementCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT cver FROM keys WHERE id = ?1",
    "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2",
    "SELECT volatile FROM keys WHERE id = ?1",
    "INSERT INTO keys(parent, name, fold, class, volatile, written) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "SELECT parent, fold, (SELECT cver FROM keys AS p WHERE p.id = k.parent) FROM keys AS k "
    "WHERE id = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT name, fold, class, written FROM keys WHERE parent = ?1 ORDER BY fold",
    "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT name, fold, class, written FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name, fold, class, written FROM keys WHERE parent = ?1 AND fold >= ?2 ORDER BY fold "
    "LIMIT 1 OFFSET ?3",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold",
    "SELECT class, written FROM keys WHERE id = ?1",
    "SELECT count(*), ifnull(max(length(CAST(name AS BLOB))), 0), "
    "ifnull(max(length(CAST(class AS BLOB))), 0) FROM keys WHERE parent = ?1",
    "SELECT count(*), ifnull(max(length(CAST(name AS BLOB))), 0), ifnull(max(length(data)), 0) "
    "FROM vals WHERE key = ?1",
    "BEGIN",
    "SAVEPOINT writer",
    "RELEASE writer",
    "ROLLBACK TO writer",
};

// The registry's own readings of SQLite's results (a hive differs in what a file that is not a
// database means). Constraint failures are read by the caller, which knows what they mean there.
constexpr sqlite::Override kInstanceOverrides[] = {
    {SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
    {SQLITE_NOTADB, ERROR_BADDB},
    {SQLITE_CANTOPEN, ERROR_CANTOPEN},
    {SQLITE_TOOBIG, ERROR_INVALID_PARAMETER},
};
constexpr sqlite::Override kHiveOverrides[] = {
    {SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
    {SQLITE_NOTADB, ERROR_NOT_REGISTRY_FILE},
    {SQLITE_CANTOPEN, ERROR_CANTOPEN},
    {SQLITE_TOOBIG, ERROR_INVALID_PARAMETER},
};
constexpr sqlite::Dialect kInstanceDialect{kInstanceOverrides, ERROR_REGISTRY_IO_FAILED, false};
constexpr sqlite::Dialect kHiveDialect{kHiveOverrides, ERROR_REGISTRY_IO_FAILED, false};

const sqlite::Dialect& DialectOf(Store::Kind kind) {
  return kind == Store::Kind::kHive ? kHiveDialect : kInstanceDialect;
}

DWORD FromSqlite(int rc, Store::Kind kind) { return sqlite::Win32FromSqlite(rc, DialectOf(kind)); }

bool IsForeignKeyFailure(int rc) { return rc == SQLITE_CONSTRAINT_FOREIGNKEY; }

uint64_t NowFiletime() {
  using namespace std::chrono;
  // 100 ns units between 1601-01-01 and 1970-01-01.
  constexpr uint64_t kEpochDifference = 116444736000000000ull;
  auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kEpochDifference + static_cast<uint64_t>(since_1970) / 100;
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

int SynchronousFromSetting() {
  std::string mode = Setting("registrysync", "normal");
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Anything but "normal" takes the safer mode.
  return mode == "normal" ? 1 : 2;
}

// Binds text, never NULL: an empty view may have no data pointer.
void Bind(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                    SQLITE_STATIC);
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(s, column))
              : std::string();
}

}  // namespace

struct Store::Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* statements[kStatementCount] = {};
  ~Connection() {
    ProcessFileCredentials own_files;  // the last close checkpoints and removes the WAL
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
};

// A connection taken from the pool for one operation, returned when the lease ends. The database
// is the service's own: the thread uses the process's file credentials for the lease's length
// whatever it impersonates (key access was checked when its handle was opened).
class Store::Lease {
 public:
  explicit Lease(Store& store) : store_(store) { error_ = store.Acquire(&connection_); }
  ~Lease() {
    if (connection_) store_.Release(std::move(connection_));
  }
  DWORD error() const { return error_; }
  sqlite3* db() { return connection_->db; }

  // The prepared statement, reset and unbound when the returned guard ends.
  class Use {
   public:
    explicit Use(sqlite3_stmt* s) : s_(s) {}
    ~Use() {
      if (s_) {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* get() const { return s_; }
    operator sqlite3_stmt*() const { return s_; }

   private:
    sqlite3_stmt* s_;
  };

  // Prepares on first use; null (with *error set) when preparing fails.
  sqlite3_stmt* Statement(int which, DWORD* error) {
    sqlite3_stmt*& s = connection_->statements[which];
    if (!s) {
      int rc = sqlite::PreparePersistent(connection_->db, kStatementText[which], &s);
      if (rc != SQLITE_OK) {
        *error = FromSqlite(rc, store_.kind_);
        s = nullptr;
      }
    }
    return s;
  }

  // Runs a statement without rows to its end.
  DWORD Run(int which) {
    DWORD error = ERROR_SUCCESS;
    sqlite3_stmt* s = Statement(which, &error);
    if (!s) return error;
    Use use(s);
    int rc = sqlite::Step(s);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, store_.kind_);
  }

  Store& store() { return store_; }

  // Trades the lease's connection for `other` (the store's writer connection, under the writer
  // lock, and back).
  void Exchange(std::unique_ptr<Connection>& other) { connection_.swap(other); }

 private:
  ProcessFileCredentials own_files_;  // first made, last gone
  Store& store_;
  std::unique_ptr<Connection> connection_;
  DWORD error_ = ERROR_SUCCESS;
};

// Under the writer lock: the lease writes on the store's writer connection for the scope, so that
// every write of this process runs on one connection, whose page cache the writes of other
// connections never invalidate (SQLite drops a connection's whole cache when another one has
// committed). Without a writer connection (it could not be opened) the lease keeps its own.
class Store::WriterScope {
 public:
  explicit WriterScope(Lease& lease) : lease_(lease) {
    Store& store = lease.store();
    if (!store.writer_ && store.OpenConnection(&store.writer_, false) != ERROR_SUCCESS)
      store.writer_.reset();
    exchanged_ = store.writer_ != nullptr;
    if (exchanged_) lease_.Exchange(store.writer_);
  }
  ~WriterScope() {
    if (!exchanged_) return;
    // No transaction outlives the scope (a body that threw left its group's open).
    if (!sqlite3_get_autocommit(lease_.db())) lease_.Run(kRollback);
    lease_.Exchange(lease_.store().writer_);
  }
  WriterScope(const WriterScope&) = delete;
  WriterScope& operator=(const WriterScope&) = delete;

 private:
  Lease& lease_;
  bool exchanged_ = false;
};

namespace {

// A write transaction of this process: the store's writer lock, then BEGIN IMMEDIATE on the
// writer connection; rolled back unless committed.
class WriteTransaction {
 public:
  WriteTransaction(std::mutex& lock, Store::Lease& lease)
      : guard_(lock),
        writer_(lease),
        lease_(lease),
        error_(lease.Run(kBegin)),
        open_(error_ == ERROR_SUCCESS) {}
  ~WriteTransaction() {
    if (open_) lease_.Run(kRollback);
  }
  DWORD error() const { return error_; }
  DWORD Commit() {
    DWORD error = lease_.Run(kCommit);
    if (error == ERROR_SUCCESS) open_ = false;
    return error;
  }

 private:
  std::lock_guard<std::mutex> guard_;
  Store::WriterScope writer_;
  Store::Lease& lease_;
  DWORD error_;
  bool open_;
};

}  // namespace

std::string Fold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return folded;
}

namespace {

std::atomic<uint64_t> g_next_serial{1};

// Each thread keeps the connection it used last for a few stores, so that point reads of many
// threads share no lock. A connection whose store has gone is closed with the thread or when
// its place is needed; one whose store lives goes back to the store's pool.
struct LocalConnections {
  static constexpr size_t kPlaces = 4;
  struct Place {
    const Store* store;
    uint64_t serial;
    std::weak_ptr<Store> owner;
    std::unique_ptr<Store::Connection> connection;
  };
  std::vector<Place> places;
  ~LocalConnections();
};

thread_local LocalConnections t_connections;

}  // namespace

Store::Store(std::string path, Kind kind, int synchronous)
    : path_(std::move(path)),
      kind_(kind),
      synchronous_(synchronous),
      serial_(g_next_serial.fetch_add(1)) {}

Store::~Store() {
  {
    std::lock_guard<std::mutex> guard(checkpoint_lock_);
    stopping_ = true;
  }
  checkpoint_wanted_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
}

int Store::AfterCommit(void* store, sqlite3*, const char*, int pages) {
  if (pages >= kCheckpointPages) static_cast<Store*>(store)->RequestCheckpoint();
  return SQLITE_OK;
}

void Store::RequestCheckpoint() {
  std::lock_guard<std::mutex> guard(checkpoint_lock_);
  if (stopping_) return;
  checkpoint_requested_ = true;
  if (!checkpointer_.joinable()) checkpointer_ = std::thread([this] { RunCheckpoints(); });
  checkpoint_wanted_.notify_one();
}

void Store::RunCheckpoints() {
  std::unique_ptr<Connection> connection;
  std::unique_lock<std::mutex> guard(checkpoint_lock_);
  for (;;) {
    checkpoint_wanted_.wait(guard, [&] { return checkpoint_requested_ || stopping_; });
    if (stopping_) break;
    checkpoint_requested_ = false;
    guard.unlock();
    {
      ProcessFileCredentials own_files;
      if (!connection) OpenConnection(&connection, false);
      // Passive: as much as no reader and no writer is kept waiting for; the rest next time.
      if (connection)
        sqlite3_wal_checkpoint_v2(connection->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
    }
    guard.lock();
  }
  guard.unlock();
  connection.reset();
}

DWORD Store::Open(const std::string& path, Kind kind, std::shared_ptr<Store>* store) {
  ProcessFileCredentials own_files;
  std::shared_ptr<Store> made(new Store(path, kind, SynchronousFromSetting()));
  std::unique_ptr<Connection> connection;
  DWORD error = made->OpenConnection(&connection, true);
  if (error == ERROR_ACCESS_DENIED) {
    // A caller who may read the file but not write it opens it for queries only.
    made->read_only_ = true;
    error = made->OpenConnection(&connection, false);
    if (error != ERROR_SUCCESS) error = ERROR_ACCESS_DENIED;
  }
  if (error == ERROR_SUCCESS) error = made->Initialize(*connection);
  if (error != ERROR_SUCCESS) return error;
  made->Release(std::move(connection));
  *store = std::move(made);
  return ERROR_SUCCESS;
}

DWORD Store::OpenConnection(std::unique_ptr<Connection>* out, bool create) {
  // A reader finds the database in WAL mode already; it cannot switch it.
  std::string pragmas =
      std::string(read_only_ ? "" : "PRAGMA journal_mode = WAL; ") +
      "PRAGMA foreign_keys = ON; PRAGMA synchronous = " + std::to_string(synchronous_) + ";";
  const char* setup[] = {pragmas.c_str()};
  sqlite::OpenOptions options;
  options.create = create && !read_only_;
  options.read_only = read_only_;
  options.flags = SQLITE_OPEN_NOMUTEX;
  options.busy_timeout_ms = kBusyTimeoutMs;
  options.setup = setup;
  auto connection = std::make_unique<Connection>();
  DWORD error = sqlite::Open(path_, options, DialectOf(kind_), &connection->db);
  if (error != ERROR_SUCCESS) return error;
  // The hook takes the place of SQLite's automatic checkpoint in the committing writer.
  if (!read_only_) sqlite3_wal_hook(connection->db, &Store::AfterCommit, this);
  *out = std::move(connection);
  return ERROR_SUCCESS;
}

DWORD Store::Acquire(std::unique_ptr<Connection>* connection) {
  for (auto& place : t_connections.places) {
    if (place.store == this && place.serial == serial_ && place.connection) {
      *connection = std::move(place.connection);
      return ERROR_SUCCESS;
    }
  }
  {
    std::lock_guard<std::mutex> guard(pool_lock_);
    if (!pool_.empty()) {
      *connection = std::move(pool_.back());
      pool_.pop_back();
      return ERROR_SUCCESS;
    }
  }
  return OpenConnection(connection, false);
}

void Store::Release(std::unique_ptr<Connection> connection) {
  auto& places = t_connections.places;
  for (auto& place : places) {
    if (place.store == this && place.serial == serial_) {
      if (!place.connection) {
        place.connection = std::move(connection);
        return;
      }
      break;  // a nested use: the second connection goes to the pool
    }
  }
  bool kept = false;
  for (auto& place : places) kept = kept || (place.store == this && place.serial == serial_);
  if (!kept) {
    if (places.size() >= LocalConnections::kPlaces) {
      places.erase(std::remove_if(places.begin(), places.end(),
                                  [](const auto& place) { return place.owner.expired(); }),
                   places.end());
    }
    if (places.size() < LocalConnections::kPlaces) {
      places.push_back({this, serial_, weak_from_this(), std::move(connection)});
      return;
    }
  }
  std::lock_guard<std::mutex> guard(pool_lock_);
  pool_.push_back(std::move(connection));
}

LocalConnections::~LocalConnections() {
  for (auto& place : places) {
    if (!place.connection) continue;
    if (std::shared_ptr<Store> owner = place.owner.lock()) {
      owner->ReturnToPool(std::move(place.connection));
    }
  }
}

void Store::ReturnToPool(std::unique_ptr<Connection> connection) {
  std::lock_guard<std::mutex> guard(pool_lock_);
  pool_.push_back(std::move(connection));
}

DWORD Store::Initialize(Connection& connection) {
  sqlite3* db = connection.db;
  auto exec = [&](const std::string& sql) {
    return FromSqlite(sqlite::Exec(db, sql.c_str()), kind_);
  };
  auto integer = [&](const char* sql, int64_t* value) {
    sqlite::Statement s;
    int rc = s.Prepare(db, sql);
    if (rc == SQLITE_OK) {
      rc = sqlite::Step(s);
      if (rc == SQLITE_ROW) *value = sqlite3_column_int64(s, 0);
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, kind_);
  };
  std::lock_guard<std::mutex> guard(write_lock_);
  // A reader only checks that the file is a registry; making the schema and dropping volatile
  // keys are left to a writer.
  DWORD error = exec(read_only_ ? "BEGIN" : "BEGIN IMMEDIATE");
  if (error != ERROR_SUCCESS) return error;
  int64_t application = 0, version = 0, tables = 0;
  error = integer("PRAGMA application_id", &application);
  if (error == ERROR_SUCCESS) error = integer("PRAGMA user_version", &version);
  if (error == ERROR_SUCCESS) error = integer("SELECT count(*) FROM sqlite_schema", &tables);
  if (error == ERROR_SUCCESS) {
    if (application == 0 && version == 0 && tables == 0) {
      std::string now = std::to_string(NowFiletime());
      error =
          exec(std::string(kSchema) + "PRAGMA application_id = " + std::to_string(kApplicationId) +
               "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";");
      if (error == ERROR_SUCCESS && kind_ == Kind::kInstance)
        error = exec(
            "INSERT INTO keys(id, parent, name, fold, written) VALUES"
            "(1, NULL, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', " +
            now +
            "),"
            "(2, NULL, 'HKEY_USERS', 'HKEY_USERS', " +
            now + ");");
      if (error == ERROR_SUCCESS && kind_ == Kind::kHive)
        error = exec(
            "INSERT INTO keys(id, parent, name, fold, written) VALUES"
            "(1, NULL, '', '', " +
            now + ");");
    } else if (application != kApplicationId) {
      error = kind_ == Kind::kHive ? ERROR_NOT_REGISTRY_FILE : ERROR_BADDB;
    } else if (version != kSchemaVersion) {
      error = ERROR_BADDB;
    }
  }
  // Volatile keys last until the machine restarts: a new boot id removes them.
  if (error == ERROR_SUCCESS && !read_only_) {
    std::string boot = BootId();
    std::string stored;
    {
      sqlite::Statement s;
      int rc = s.Prepare(db, "SELECT value FROM meta WHERE name = 'boot'");
      if (rc == SQLITE_OK && sqlite::Step(s) == SQLITE_ROW) stored = ColumnText(s, 0);
      if (rc != SQLITE_OK) error = FromSqlite(rc, kind_);
    }
    if (error == ERROR_SUCCESS && stored != boot) {
      error = exec("DELETE FROM keys WHERE volatile = 1");
      if (error == ERROR_SUCCESS) {
        sqlite::Statement put;
        int rc = put.Prepare(db, "INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?1)");
        if (rc == SQLITE_OK) {
          Bind(put, 1, boot);
          rc = sqlite::Step(put);
        }
        if (rc != SQLITE_DONE) error = FromSqlite(rc, kind_);
      }
    }
  }
  if (error == ERROR_SUCCESS) return exec("COMMIT");
  exec("ROLLBACK");
  return error;
}

DWORD Store::KeyExists(KeyId key) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kKeyVersions, &error);
  if (!s) return error;
  Lease::Use use(s);
  sqlite3_bind_int64(s, 1, key);
  int rc = sqlite::Step(s);
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc, kind_);
}

namespace {

// One child lookup on a leased connection: ERROR_FILE_NOT_FOUND when there is no such child.
DWORD FindChildOn(Store::Lease& lease, Store::Kind kind, KeyId parent, std::string_view fold,
                  KeyId* child) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kFindChild, &error);
  if (!s) return error;
  Store::Lease::Use use(s);
  sqlite3_bind_int64(s, 1, parent);
  Bind(s, 2, fold);
  int rc = sqlite::Step(s);
  if (rc == SQLITE_ROW) {
    *child = sqlite3_column_int64(s, 0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc, kind);
}

// The subkey change counter of a key: ERROR_KEY_DELETED when the key is gone.
DWORD VersionOn(Store::Lease& lease, Store::Kind kind, KeyId key, int64_t* cver) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kKeyVersions, &error);
  if (!s) return error;
  Store::Lease::Use use(s);
  sqlite3_bind_int64(s, 1, key);
  int rc = sqlite::Step(s);
  if (rc == SQLITE_ROW) {
    if (cver) *cver = sqlite3_column_int64(s, 0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc, kind);
}

// Makes the child `name` of `parent` inside the transaction the lease is in. A volatile parent
// takes only volatile children; a parent deleted meanwhile is ERROR_KEY_DELETED.
DWORD InsertChildOn(Store::Lease& lease, Store::Kind kind, KeyId parent, std::string_view name,
                    std::string_view fold, std::string_view class_name, bool is_volatile,
                    uint64_t now, KeyId* child) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* v = lease.Statement(kKeyVolatile, &error);
  if (!v) return error;
  bool parent_volatile = false;
  {
    Store::Lease::Use use(v);
    sqlite3_bind_int64(v, 1, parent);
    int rc = sqlite::Step(v);
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return FromSqlite(rc, kind);
    parent_volatile = sqlite3_column_int(v, 0) != 0;
  }
  if (parent_volatile && !is_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
  sqlite3_stmt* s = lease.Statement(kInsertKey, &error);
  if (!s) return error;
  Store::Lease::Use use(s);
  sqlite3_bind_int64(s, 1, parent);
  Bind(s, 2, name);
  Bind(s, 3, fold);
  Bind(s, 4, class_name);
  sqlite3_bind_int(s, 5, is_volatile ? 1 : 0);
  sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(now));
  int rc = sqlite::Step(s);
  if (rc != SQLITE_DONE) return IsForeignKeyFailure(rc) ? ERROR_KEY_DELETED : FromSqlite(rc, kind);
  *child = sqlite3_last_insert_rowid(lease.db());
  return ERROR_SUCCESS;
}

// Upserts one value inside the lease's transaction (or as its own statement).
DWORD PutValueOn(Store::Lease& lease, Store::Kind kind, KeyId key, std::string_view name,
                 DWORD type, const BYTE* data, DWORD size) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kUpsertValue, &error);
  if (!s) return error;
  std::string fold = Fold(name);
  static const BYTE kNoData = 0;
  Store::Lease::Use use(s);
  sqlite3_bind_int64(s, 1, key);
  Bind(s, 2, name);
  Bind(s, 3, fold);
  sqlite3_bind_int64(s, 4, type);
  sqlite3_bind_blob(s, 5, size ? data : &kNoData, static_cast<int>(size), SQLITE_STATIC);
  int rc = sqlite::Step(s);
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  return IsForeignKeyFailure(rc) ? ERROR_KEY_DELETED : FromSqlite(rc, kind);
}

// Deletes one value; *removed tells whether there was one.
DWORD RemoveValueOn(Store::Lease& lease, Store::Kind kind, KeyId key, std::string_view name,
                    bool* removed) {
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kDeleteValue, &error);
  if (!s) return error;
  std::string fold = Fold(name);
  Store::Lease::Use use(s);
  sqlite3_bind_int64(s, 1, key);
  Bind(s, 2, fold);
  int rc = sqlite::Step(s);
  if (rc != SQLITE_DONE) return FromSqlite(rc, kind);
  *removed = sqlite3_changes(lease.db()) > 0;
  return ERROR_SUCCESS;
}

// Deletes a key without subkeys (ERROR_ACCESS_DENIED with subkeys or for a root); its parent,
// folded name and the parent's change counter before go to the out values.
DWORD RemoveKeyOn(Store::Lease& lease, Store::Kind kind, KeyId key, KeyId* parent,
                  std::string* fold, int64_t* parent_version) {
  DWORD error = ERROR_SUCCESS;
  {
    sqlite3_stmt* s = lease.Statement(kKeyPlace, &error);
    if (!s) return error;
    Store::Lease::Use use(s);
    sqlite3_bind_int64(s, 1, key);
    int rc = sqlite::Step(s);
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return FromSqlite(rc, kind);
    if (sqlite3_column_type(s, 0) == SQLITE_NULL) return ERROR_ACCESS_DENIED;  // a root
    *parent = sqlite3_column_int64(s, 0);
    *fold = ColumnText(s, 1);
    *parent_version = sqlite3_column_int64(s, 2);
  }
  sqlite3_stmt* s = lease.Statement(kDeleteKey, &error);
  if (!s) return error;
  Store::Lease::Use use(s);
  sqlite3_bind_int64(s, 1, key);
  int rc = sqlite::Step(s);
  // The parent reference of a remaining subkey refuses the delete, as Win32 does.
  if (IsForeignKeyFailure(rc)) return ERROR_ACCESS_DENIED;
  if (rc != SQLITE_DONE) return FromSqlite(rc, kind);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD Store::FindChild(KeyId parent, std::string_view name, KeyId* child) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = FindChildOn(lease, kind_, parent, Fold(name), child);
  if (error == ERROR_FILE_NOT_FOUND &&
      VersionOn(lease, kind_, parent, nullptr) == ERROR_KEY_DELETED)
    return ERROR_KEY_DELETED;
  return error;
}

std::string Store::PathCacheKey(KeyId parent, const std::vector<std::string>& folds) {
  std::string path = std::to_string(parent);
  for (const std::string& fold : folds) {
    path += '\\';
    path += fold;
  }
  return path;
}

bool Store::CachedPath(Lease& lease, const std::string& path, KeyId* at) {
  KeyId cached = 0;
  {
    std::lock_guard<std::mutex> guard(path_cache_lock_);
    auto it = path_cache_.find(path);
    if (it == path_cache_.end()) return false;
    cached = it->second;
  }
  if (VersionOn(lease, kind_, cached, nullptr) == ERROR_SUCCESS) {
    *at = cached;
    return true;
  }
  // Deleted since (by this process or another): the walk finds what is there now.
  std::lock_guard<std::mutex> guard(path_cache_lock_);
  auto it = path_cache_.find(path);
  if (it != path_cache_.end() && it->second == cached) path_cache_.erase(it);
  return false;
}

void Store::RememberPath(std::string path, KeyId at) {
  std::lock_guard<std::mutex> guard(path_cache_lock_);
  // Bounded: a full cache starts again (the paths in use come back at once).
  if (path_cache_.size() >= kMostCachedPaths) path_cache_.clear();
  path_cache_[std::move(path)] = at;
}

DWORD Store::FindPath(KeyId parent, const std::vector<std::string_view>& names, size_t* found,
                      KeyId* at) {
  *found = 0;
  *at = parent;
  Lease lease(*this);
  if (lease.error()) return lease.error();
  std::vector<std::string> folds;
  folds.reserve(names.size());
  for (std::string_view name : names) folds.push_back(Fold(name));
  std::string path = PathCacheKey(parent, folds);
  if (CachedPath(lease, path, at)) {
    *found = names.size();
    return ERROR_SUCCESS;
  }
  const bool scoped = names.size() > 1 && sqlite3_get_autocommit(lease.db());
  if (scoped)
    if (DWORD error = lease.Run(kBeginRead)) return error;
  DWORD error = ERROR_SUCCESS;
  for (; *found < names.size(); ++*found) {
    KeyId child = 0;
    error = FindChildOn(lease, kind_, *at, folds[*found], &child);
    if (error == ERROR_FILE_NOT_FOUND && VersionOn(lease, kind_, *at, nullptr) == ERROR_KEY_DELETED)
      error = ERROR_KEY_DELETED;
    if (error != ERROR_SUCCESS) break;
    *at = child;
  }
  // Nothing was written: the end of the read transaction only lets go of its snapshot.
  if (scoped && !sqlite3_get_autocommit(lease.db()) && lease.Run(kCommit) != ERROR_SUCCESS)
    lease.Run(kRollback);
  if (error == ERROR_SUCCESS && !names.empty()) RememberPath(std::move(path), *at);
  return error;
}

DWORD Store::CreatePath(KeyId parent, const std::vector<std::string_view>& names,
                        std::string_view class_name, bool is_volatile, KeyId* key, bool* created) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  *created = false;
  // Most calls open keys that exist: find them without taking the write lock.
  std::vector<std::string> folds;
  folds.reserve(names.size());
  for (std::string_view name : names) folds.push_back(Fold(name));
  std::string path = PathCacheKey(parent, folds);
  KeyId at = parent;
  if (!names.empty() && CachedPath(lease, path, &at)) {
    *key = at;
    return ERROR_SUCCESS;
  }
  size_t found = 0;
  for (; found < names.size(); ++found) {
    KeyId child = 0;
    DWORD error = FindChildOn(lease, kind_, at, folds[found], &child);
    if (error == ERROR_FILE_NOT_FOUND) break;
    if (error != ERROR_SUCCESS) return error;
    at = child;
  }
  if (found == names.size()) {
    DWORD error = VersionOn(lease, kind_, at, nullptr);
    if (error == ERROR_SUCCESS) {
      *key = at;
      if (!names.empty()) RememberPath(std::move(path), at);
    }
    return error;
  }
  KeyId made_key = 0;
  bool made = false;
  DWORD error = Write(lease, false, [&](Lease& writer) -> DWORD {
    // Walk again inside the transaction: another writer may have made part of the path meanwhile.
    KeyId walk = parent;
    made = false;
    uint64_t now = NowFiletime();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string fold = Fold(names[i]);
      KeyId child = 0;
      DWORD step = FindChildOn(writer, kind_, walk, fold, &child);
      if (step == ERROR_FILE_NOT_FOUND) {
        step = InsertChildOn(writer, kind_, walk, names[i], fold,
                             i + 1 == names.size() ? class_name : std::string_view(), is_volatile,
                             now, &child);
        if (step != ERROR_SUCCESS) return step;
        made = true;
      } else if (step != ERROR_SUCCESS) {
        return step;
      }
      walk = child;
    }
    made_key = walk;
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) return error;
  *key = made_key;
  *created = made;
  return ERROR_SUCCESS;
}

DWORD Store::DeleteKey(KeyId key, KeyId cache_owner, EnumCache* cache) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  KeyId parent = 0;
  std::string fold;
  int64_t parent_version = 0;
  DWORD error = Write(lease, false, [&](Lease& writer) {
    return RemoveKeyOn(writer, kind_, key, &parent, &fold, &parent_version);
  });
  if (error != ERROR_SUCCESS) return error;
  if (cache && parent == cache_owner && cache->valid && cache->version == parent_version) {
    // Keys after the deleted one move down by one place; the cached key keeps its rank otherwise.
    if (fold < cache->fold) --cache->rank;
    cache->version = parent_version + 1;
  }
  return ERROR_SUCCESS;
}

DWORD Store::Children(KeyId parent, std::vector<KeyRecord>* children) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kChildren, &error);
  if (!s) return error;
  Lease::Use use(s);
  sqlite3_bind_int64(s, 1, parent);
  children->clear();
  int rc;
  while ((rc = sqlite::Step(s)) == SQLITE_ROW) {
    KeyRecord record;
    record.name = ColumnText(s, 0);
    record.fold = ColumnText(s, 1);
    record.class_name = ColumnText(s, 2);
    record.written = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
    children->push_back(std::move(record));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, kind_);
}

DWORD Store::SetValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, DWORD size) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  return Write(lease, true, [&](Lease& writer) {
    return PutValueOn(writer, kind_, key, name, type, data, size);
  });
}

DWORD Store::GetValue(KeyId key, std::string_view name, ValueSink sink, void* context) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kGetValue, &error);
  if (!s) return error;
  std::string fold = Fold(name);
  {
    Lease::Use use(s);
    sqlite3_bind_int64(s, 1, key);
    Bind(s, 2, fold);
    int rc = sqlite::Step(s);
    if (rc == SQLITE_ROW) {
      const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(s, 1));
      DWORD size = static_cast<DWORD>(sqlite3_column_bytes(s, 1));
      sink(context, static_cast<DWORD>(sqlite3_column_int64(s, 0)), data, size);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc, kind_);
  }
  return VersionOn(lease, kind_, key, nullptr) == ERROR_KEY_DELETED ? ERROR_KEY_DELETED
                                                                    : ERROR_FILE_NOT_FOUND;
}

namespace {

// Reads each of `values` (by name) of `key` inside the transaction the lease is in.
DWORD ReadInto(Store::Lease& lease, Store::Kind kind, KeyId key,
               std::vector<RegistryValue>* values) {
  DWORD error = VersionOn(lease, kind, key, nullptr);
  if (error != ERROR_SUCCESS) return error;
  sqlite3_stmt* s = lease.Statement(kGetValue, &error);
  if (!s) return error;
  for (RegistryValue& value : *values) {
    Store::Lease::Use use(s);
    std::string fold = Fold(value.name);
    sqlite3_bind_int64(s, 1, key);
    Bind(s, 2, fold);
    int rc = sqlite::Step(s);
    value.present = rc == SQLITE_ROW;
    value.type = REG_NONE;
    value.data.clear();
    if (rc == SQLITE_ROW) {
      value.type = static_cast<DWORD>(sqlite3_column_int64(s, 0));
      const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(s, 1));
      int size = sqlite3_column_bytes(s, 1);
      if (data && size > 0) value.data.assign(data, data + size);
    } else if (rc != SQLITE_DONE) {
      return FromSqlite(rc, kind);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD Store::ReadValues(KeyId key, std::vector<RegistryValue>* values) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = lease.Run(kBeginRead);
  if (error != ERROR_SUCCESS) return error;
  error = ReadInto(lease, kind_, key, values);
  // A read transaction has nothing to keep: its end only releases the snapshot.
  DWORD end = lease.Run(error == ERROR_SUCCESS ? kCommit : kRollback);
  return error != ERROR_SUCCESS ? error : end;
}

DWORD Store::UpdateValues(KeyId key, std::vector<RegistryValue>* values,
                          const std::function<DWORD(std::vector<RegistryValue>&)>& update) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  WriteTransaction transaction(write_lock_, lease);
  if (transaction.error()) return transaction.error();
  DWORD error = ReadInto(lease, kind_, key, values);
  if (error != ERROR_SUCCESS) return error;
  error = update(*values);
  if (error != ERROR_SUCCESS) return error;
  static const BYTE kNoData = 0;
  for (const RegistryValue& value : *values) {
    std::string fold = Fold(value.name);
    sqlite3_stmt* s = lease.Statement(value.present ? kUpsertValue : kDeleteValue, &error);
    if (!s) return error;
    Lease::Use use(s);
    sqlite3_bind_int64(s, 1, key);
    if (value.present) {
      Bind(s, 2, value.name);
      Bind(s, 3, fold);
      sqlite3_bind_int64(s, 4, value.type);
      sqlite3_bind_blob(s, 5, value.data.empty() ? &kNoData : value.data.data(),
                        static_cast<int>(value.data.size()), SQLITE_STATIC);
    } else {
      Bind(s, 2, fold);
    }
    int rc = sqlite::Step(s);
    if (rc != SQLITE_DONE)
      return IsForeignKeyFailure(rc) ? ERROR_KEY_DELETED : FromSqlite(rc, kind_);
  }
  return transaction.Commit();
}

DWORD Store::DeleteValue(KeyId key, std::string_view name) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  bool removed = false;
  DWORD error = Write(lease, true, [&](Lease& writer) {
    return RemoveValueOn(writer, kind_, key, name, &removed);
  });
  if (error != ERROR_SUCCESS) return error;
  if (removed) return ERROR_SUCCESS;
  return VersionOn(lease, kind_, key, nullptr) == ERROR_KEY_DELETED ? ERROR_KEY_DELETED
                                                                    : ERROR_FILE_NOT_FOUND;
}

DWORD Store::ApplyBatch(const std::vector<BatchOp>& ops, size_t keys_made,
                        std::vector<KeyId>* made) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  std::vector<KeyId> ids(keys_made, 0);
  DWORD error = Write(lease, false, [&](Lease& writer) -> DWORD {
    std::fill(ids.begin(), ids.end(), 0);
    auto real = [&](KeyId id) -> KeyId {
      if (id >= 0) return id;
      size_t index = static_cast<size_t>(-id - 1);
      return index < ids.size() ? ids[index] : 0;
    };
    uint64_t now = NowFiletime();
    for (const BatchOp& op : ops) {
      KeyId key = real(op.key);
      if (key == 0) return ERROR_KEY_DELETED;
      DWORD step = ERROR_SUCCESS;
      switch (op.kind) {
        case BatchOp::Kind::kCreateKey: {
          size_t index = static_cast<size_t>(-op.made - 1);
          if (op.made >= 0 || index >= ids.size()) return ERROR_INVALID_PARAMETER;
          std::string fold = Fold(op.name);
          KeyId child = 0;
          step = FindChildOn(writer, kind_, key, fold, &child);
          if (step == ERROR_FILE_NOT_FOUND)
            step = InsertChildOn(writer, kind_, key, op.name, fold, op.data, op.is_volatile, now,
                                 &child);
          if (step == ERROR_SUCCESS) ids[index] = child;
          break;
        }
        case BatchOp::Kind::kSetValue:
          step = PutValueOn(writer, kind_, key, op.name, op.type,
                            reinterpret_cast<const BYTE*>(op.data.data()),
                            static_cast<DWORD>(op.data.size()));
          break;
        case BatchOp::Kind::kDeleteValue: {
          bool removed = false;
          step = RemoveValueOn(writer, kind_, key, op.name, &removed);
          break;
        }
        case BatchOp::Kind::kDeleteKey: {
          KeyId parent = 0;
          std::string fold;
          int64_t version = 0;
          step = RemoveKeyOn(writer, kind_, key, &parent, &fold, &version);
          if (step == ERROR_FILE_NOT_FOUND) step = ERROR_SUCCESS;  // gone already: as asked
          break;
        }
      }
      if (step != ERROR_SUCCESS) return step;
    }
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) return error;
  *made = std::move(ids);
  return ERROR_SUCCESS;
}

struct Store::QueuedWrite {
  const WriteBody* body;
  bool single_statement;
  DWORD result = ERROR_SUCCESS;
  bool done = false;
  // Signalled when the writer is done or has become the leader: each writer is woken alone, by
  // the leader that committed it or handed it the lead, never with all the others.
  std::condition_variable turn;
};

DWORD Store::Write(Lease& lease, bool single_statement, const WriteBody& body) {
  QueuedWrite mine{&body, single_statement};
  std::unique_lock<std::mutex> queue(queue_lock_);
  writers_.push_back(&mine);
  mine.turn.wait(queue, [&] { return mine.done || writers_.front() == &mine; });
  if (mine.done) return mine.result;
  // The leader: everyone queued now commits with it.
  size_t count = std::min(writers_.size(), kMostInGroup);
  std::vector<QueuedWrite*> group(writers_.begin(), writers_.begin() + count);
  queue.unlock();
  try {
    RunGroup(lease, group);
  } catch (...) {
    // Memory ran out in a writer's work: the group's transaction is gone, the queue goes on.
    if (!sqlite3_get_autocommit(lease.db())) lease.Run(kRollback);
    for (QueuedWrite* writer : group) writer->result = ERROR_NOT_ENOUGH_MEMORY;
  }
  queue.lock();
  // Notified with the lock held: a woken writer cannot leave (and take its condition variable
  // with it) before the lock is let go.
  for (size_t i = 0; i < count; ++i) {
    QueuedWrite* writer = writers_.front();
    writer->done = true;
    writers_.pop_front();
    if (writer != &mine) writer->turn.notify_one();
  }
  if (!writers_.empty()) writers_.front()->turn.notify_one();
  return mine.result;
}

void Store::RunGroup(Lease& lease, const std::vector<QueuedWrite*>& group) {
  std::lock_guard<std::mutex> guard(write_lock_);
  WriterScope writer(lease);
  auto fail_all = [&](DWORD error) {
    for (QueuedWrite* writer : group)
      if (writer->result == ERROR_SUCCESS) writer->result = error;
  };
  if (group.size() == 1 && group[0]->single_statement) {
    group[0]->result = (*group[0]->body)(lease);
    return;
  }
  DWORD error = lease.Run(kBegin);
  if (error != ERROR_SUCCESS) return fail_all(error);
  const bool several = group.size() > 1;
  for (QueuedWrite* writer : group) {
    if (several && (error = lease.Run(kSavepoint)) != ERROR_SUCCESS) {
      lease.Run(kRollback);
      return fail_all(error);
    }
    writer->result = (*writer->body)(lease);
    if (sqlite3_get_autocommit(lease.db())) {
      // The failure ended the whole transaction (SQLite does so for some storage errors):
      // nothing of the group was kept.
      DWORD lost = writer->result != ERROR_SUCCESS ? writer->result : ERROR_REGISTRY_IO_FAILED;
      for (QueuedWrite* other : group) other->result = lost;
      return;
    }
    if (!several) {
      if (writer->result != ERROR_SUCCESS) {
        lease.Run(kRollback);
        return;
      }
      continue;
    }
    if (writer->result != ERROR_SUCCESS) error = lease.Run(kRollbackTo);
    if (error == ERROR_SUCCESS) error = lease.Run(kRelease);
    if (error != ERROR_SUCCESS) {
      lease.Run(kRollback);
      for (QueuedWrite* other : group) other->result = error;
      return;
    }
  }
  error = lease.Run(kCommit);
  if (error != ERROR_SUCCESS) {
    lease.Run(kRollback);
    for (QueuedWrite* other : group) other->result = error;
  }
}

DWORD Store::EnumKey(KeyId key, DWORD index, EnumCache* cache, KeyRecord* record) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  int64_t version = 0;
  DWORD error = VersionOn(lease, kind_, key, &version);
  if (error != ERROR_SUCCESS) return error;
  // The cached place is read after the version; should the list change in between, the version
  // stored with it is older than the list and the next call counts from 0 again.
  bool from_cache = cache && cache->valid && cache->version == version && index >= cache->rank;
  sqlite3_stmt* s = lease.Statement(from_cache ? kEnumKeyFrom : kEnumKeyAt, &error);
  if (!s) return error;
  Lease::Use use(s);
  sqlite3_bind_int64(s, 1, key);
  if (from_cache) {
    Bind(s, 2, cache->fold);
    sqlite3_bind_int64(s, 3, index - cache->rank);
  } else {
    sqlite3_bind_int64(s, 2, index);
  }
  int rc = sqlite::Step(s);
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc, kind_);
  record->name = ColumnText(s, 0);
  record->fold = ColumnText(s, 1);
  record->class_name = ColumnText(s, 2);
  record->written = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
  if (cache) {
    cache->valid = true;
    cache->version = version;
    cache->rank = index;
    cache->fold = record->fold;
  }
  return ERROR_SUCCESS;
}

DWORD Store::EnumValue(KeyId key, DWORD index, std::string* name, ValueSink sink, void* context) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kEnumValueAt, &error);
  if (!s) return error;
  {
    Lease::Use use(s);
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_int64(s, 2, index);
    int rc = sqlite::Step(s);
    if (rc == SQLITE_ROW) {
      *name = ColumnText(s, 0);
      const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(s, 2));
      DWORD size = static_cast<DWORD>(sqlite3_column_bytes(s, 2));
      sink(context, static_cast<DWORD>(sqlite3_column_int64(s, 1)), data, size);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc, kind_);
  }
  // A deleted key has lost its values with it: tell the two ends apart.
  error = VersionOn(lease, kind_, key, nullptr);
  return error == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : error;
}

DWORD Store::AllValues(KeyId key, NamedValueSink sink, void* context) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = ERROR_SUCCESS;
  sqlite3_stmt* s = lease.Statement(kAllValues, &error);
  if (!s) return error;
  {
    Lease::Use use(s);
    sqlite3_bind_int64(s, 1, key);
    int rc;
    bool any = false;
    while ((rc = sqlite::Step(s)) == SQLITE_ROW) {
      any = true;
      const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(s, 2));
      DWORD size = static_cast<DWORD>(sqlite3_column_bytes(s, 2));
      sink(context, ColumnText(s, 0), static_cast<DWORD>(sqlite3_column_int64(s, 1)), data, size);
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc, kind_);
    if (any) return ERROR_SUCCESS;
  }
  // A deleted key has no values either: tell it from a key without values.
  return VersionOn(lease, kind_, key, nullptr);
}

DWORD Store::QueryInfo(KeyId key, KeyFacts* facts) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  DWORD error = ERROR_SUCCESS;
  {
    sqlite3_stmt* s = lease.Statement(kKeyRecord, &error);
    if (!s) return error;
    Lease::Use use(s);
    sqlite3_bind_int64(s, 1, key);
    int rc = sqlite::Step(s);
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return FromSqlite(rc, kind_);
    facts->class_name = ColumnText(s, 0);
    facts->written = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
  }
  for (int which : {kInfoKeys, kInfoValues}) {
    sqlite3_stmt* s = lease.Statement(which, &error);
    if (!s) return error;
    Lease::Use use(s);
    sqlite3_bind_int64(s, 1, key);
    int rc = sqlite::Step(s);
    if (rc != SQLITE_ROW) return FromSqlite(rc, kind_);
    DWORD count = static_cast<DWORD>(sqlite3_column_int64(s, 0));
    DWORD first = static_cast<DWORD>(sqlite3_column_int64(s, 1));
    DWORD second = static_cast<DWORD>(sqlite3_column_int64(s, 2));
    if (which == kInfoKeys) {
      facts->sub_keys = count;
      facts->max_sub_key_length = first;
      facts->max_class_length = second;
    } else {
      facts->values = count;
      facts->max_value_name_length = first;
      facts->max_value_length = second;
    }
  }
  return ERROR_SUCCESS;
}

DWORD Store::IntegrityCheck(std::string* problems) {
  Lease lease(*this);
  if (lease.error()) return lease.error();
  problems->clear();
  for (const char* sql : {"PRAGMA integrity_check", "PRAGMA foreign_key_check"}) {
    sqlite::Statement s;
    int rc = s.Prepare(lease.db(), sql);
    if (rc != SQLITE_OK) return FromSqlite(rc, kind_);
    while ((rc = sqlite::Step(s)) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        if (c) line += ' ';
        line += ColumnText(s, c);
      }
      if (line != "ok") *problems += line + "\n";
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc, kind_);
  }
  return problems->empty() ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

}  // namespace platform::registry
