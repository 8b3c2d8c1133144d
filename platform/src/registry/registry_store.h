// Private: one registry database file (the instance's registry or a loaded hive) on SQLite.
// Keys are rows with a parent, a stored name and a folded name (ASCII upper case) that orders and
// finds them; values are rows of a key with type and raw bytes. Every change is one transaction;
// the transactions of writers that queue at the same time commit together (group commit). A pool
// of connections serves any number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

struct sqlite3;

namespace platform::registry {

using KeyId = int64_t;

// Rows every database starts with. The instance database holds both predefined keys; a hive holds
// one root that appears under HKEY_USERS by the name it was loaded as.
inline constexpr KeyId kMachineRoot = 1;
inline constexpr KeyId kUsersRoot = 2;
inline constexpr KeyId kHiveRoot = 1;

// The form a name is compared and ordered by: ASCII letters in upper case, other bytes as they are.
std::string Fold(std::string_view name);

// Where a subkey enumeration of one handle stood: `rank` subkeys come before `fold` in the list as
// it was at `version` (the parent's subkey change counter). It lets the next index be found
// without counting from 0.
struct EnumCache {
  bool valid = false;
  int64_t version = 0;
  int64_t rank = 0;
  std::string fold;
};

struct KeyRecord {
  std::string name;
  std::string fold;
  std::string class_name;
  uint64_t written = 0;  // FILETIME
};

struct KeyFacts {
  std::string class_name;
  uint64_t written = 0;
  DWORD sub_keys = 0, max_sub_key_length = 0, max_class_length = 0;
  DWORD values = 0, max_value_name_length = 0, max_value_length = 0;
};

// Receives one value's type and data while the row is read (no copy in between).
using ValueSink = void (*)(void* context, DWORD type, const BYTE* data, DWORD size);
// The same with the value's name, for reads of all the values of a key.
using NamedValueSink = void (*)(void* context, std::string name, DWORD type, const BYTE* data,
                                DWORD size);

// One change of a write batch (see registry_batch.h). Keys the batch made itself have ids below 0:
// -1 is the first key it made, -2 the second, and so on.
struct BatchOp {
  enum class Kind { kCreateKey, kSetValue, kDeleteValue, kDeleteKey };
  Kind kind = Kind::kSetValue;
  KeyId key = 0;     // the key written or deleted, or the parent of the key made
  KeyId made = 0;    // kCreateKey: the batch's id of the new key
  std::string name;  // the value's name, or the new key's name
  DWORD type = 0;    // kSetValue: the value's type
  std::string data;  // kSetValue: the value's bytes; kCreateKey: the new key's class
  bool is_volatile = false;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  enum class Kind { kInstance, kHive };

  // Opens (creating, mode 0600) the database at `path`. The synchronous mode comes from the
  // "registrysync" setting of the instance in force. A database the caller may read but not
  // write opens read-only: reads work, writes fail with ERROR_ACCESS_DENIED.
  static DWORD Open(const std::string& path, Kind kind, std::shared_ptr<Store>* store);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

  // ERROR_SUCCESS when `key` exists, else ERROR_KEY_DELETED.
  DWORD KeyExists(KeyId key);
  // The child `name` of `parent`; ERROR_FILE_NOT_FOUND, or ERROR_KEY_DELETED when parent is gone.
  DWORD FindChild(KeyId parent, std::string_view name, KeyId* child);
  // Follows `names` below `parent` as far as the keys exist, in one read transaction (one
  // snapshot and one lock of the database for the whole walk, where a FindChild per name takes
  // one each): *found is how many were found, *at the last key found (`parent` when none). The
  // result is FindChild's for the first name not found, ERROR_SUCCESS when all were.
  DWORD FindPath(KeyId parent, const std::vector<std::string_view>& names, size_t* found,
                 KeyId* at);
  // Walks (creating where missing) `names` below `parent`. *created tells whether the last one
  // was made new. A volatile parent takes only volatile children.
  DWORD CreatePath(KeyId parent, const std::vector<std::string_view>& names,
                   std::string_view class_name, bool is_volatile, KeyId* key, bool* created);
  // Deletes `key` (which must have no subkeys) with its values. When `cache` is the subkey
  // enumeration of `key`'s parent, it is kept valid across the deletion.
  DWORD DeleteKey(KeyId key, KeyId cache_owner, EnumCache* cache);
  // Direct children in enumeration order (used where the list is merged with mounted hives).
  DWORD Children(KeyId parent, std::vector<KeyRecord>* children);

  DWORD SetValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, DWORD size);
  DWORD GetValue(KeyId key, std::string_view name, ValueSink sink, void* context);
  DWORD DeleteValue(KeyId key, std::string_view name);
  // Reads the named values of `key` in one read transaction (one state of the database).
  DWORD ReadValues(KeyId key, std::vector<RegistryValue>* values);
  // Reads the named values in one write transaction, lets `update` change them, and writes them
  // back (a value no longer present is deleted) before committing; `update`'s error rolls back.
  DWORD UpdateValues(KeyId key, std::vector<RegistryValue>* values,
                     const std::function<DWORD(std::vector<RegistryValue>&)>& update);

  // Applies the changes of a write batch in order as one transaction (committed with other
  // writers' in a group). On success (*made)[i] is the id of the batch's key -(i + 1) (a key made
  // meanwhile by another writer is taken as it is). Any failure rolls the whole batch back.
  DWORD ApplyBatch(const std::vector<BatchOp>& ops, size_t keys_made, std::vector<KeyId>* made);

  DWORD EnumKey(KeyId key, DWORD index, EnumCache* cache, KeyRecord* record);
  // Values enumerate in name order ignoring case; a key has few, so each call counts from 0.
  DWORD EnumValue(KeyId key, DWORD index, std::string* name, ValueSink sink, void* context);
  // Every value of `key` in name order, in one statement.
  DWORD AllValues(KeyId key, NamedValueSink sink, void* context);
  DWORD QueryInfo(KeyId key, KeyFacts* facts);

  DWORD IntegrityCheck(std::string* problems);

  struct Connection;
  class Lease;
  class WriterScope;

  // Gives back a connection a thread kept, when the thread ends.
  void ReturnToPool(std::unique_ptr<Connection> connection);

  // Handles open to keys of this database (a hive is not unloaded while there are any).
  std::atomic<int> open_handles{0};

 private:
  Store(std::string path, Kind kind, int synchronous);
  // A new connection; `create` makes the file first when it is missing (the first connection).
  DWORD OpenConnection(std::unique_ptr<Connection>* connection, bool create);
  DWORD Acquire(std::unique_ptr<Connection>* connection);
  void Release(std::unique_ptr<Connection> connection);
  DWORD Initialize(Connection& connection);

  // Group commit. A writer queues its transaction's body; the first in the queue leads: it takes
  // the writer lock, runs the bodies of everyone queued (up to kMostInGroup), each inside a
  // savepoint of one transaction, commits once and wakes them with their results. A body that
  // fails is rolled back to its savepoint alone. `single_statement` bodies run without an open
  // transaction when they are alone (one statement is its own transaction).
  struct QueuedWrite;
  using WriteBody = std::function<DWORD(Lease&)>;
  // Checkpoints: the WAL is copied back into the database by a thread of the store's own, asked
  // for after a commit leaves the WAL long (SQLite's WAL hook), instead of by the writer whose
  // commit passed the mark; writers never wait for one.
  static int AfterCommit(void* store, sqlite3* db, const char* name, int pages);
  void RequestCheckpoint();
  void RunCheckpoints();
  DWORD Write(Lease& lease, bool single_statement, const WriteBody& body);
  void RunGroup(Lease& lease, const std::vector<QueuedWrite*>& group);

  // Paths found whole, by their parent and folded names. A key never moves and its id is never
  // given to another key (AUTOINCREMENT), so a cached id that still exists is the key its path
  // names: a hit costs one lookup of that id where a walk costs one per name. *at on a hit.
  static std::string PathCacheKey(KeyId parent, const std::vector<std::string>& folds);
  bool CachedPath(Lease& lease, const std::string& path, KeyId* at);
  void RememberPath(std::string path, KeyId at);

  const std::string path_;
  const Kind kind_;
  const int synchronous_;   // SQLite's PRAGMA synchronous level
  const uint64_t serial_;   // tells this store from a later one at the same address
  bool read_only_ = false;  // set by Open before the first connection

  // Connections not kept by a thread (each thread keeps one per store it used lately).
  std::mutex pool_lock_;
  std::vector<std::unique_ptr<Connection>> pool_;
  std::mutex write_lock_;  // one write transaction of this process at a time
  // The connection every write transaction of this process runs on, lent to the writing lease
  // under write_lock_ (opened at the first write).
  std::unique_ptr<Connection> writer_;

  std::mutex queue_lock_;             // guards writers_
  std::deque<QueuedWrite*> writers_;  // the writers waiting, the leader first

  std::mutex path_cache_lock_;  // guards path_cache_
  std::unordered_map<std::string, KeyId> path_cache_;

  std::mutex checkpoint_lock_;  // guards the three below
  std::condition_variable checkpoint_wanted_;
  bool checkpoint_requested_ = false;
  bool stopping_ = false;
  std::thread checkpointer_;  // started at the first request
};

}  // namespace platform::registry
