// Private: the calling thread's registry write batch. While a batch is open, the thread's writes
// to one database (the first it writes) are kept in the batch instead of the database, and the
// batch's commit applies them in order as one transaction; the thread's own reads of values and
// key paths see them, other threads see nothing until the commit.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "registry/registry_store.h"

namespace platform::registry {

// A key the batch made: its handles hold this, and find the key's real id here once the batch
// has committed.
struct PendingKey {
  static constexpr KeyId kOpen = 0;
  static constexpr KeyId kGone = -1;  // the batch was abandoned or its commit failed
  std::atomic<KeyId> real{kOpen};
};

class WriteBatch {
 public:
  std::shared_ptr<Store> store;  // the database the batch writes, bound at its first write
  int depth = 0;                 // nested opens
  bool failed = false;           // a nested batch was abandoned: the whole batch fails
  std::vector<BatchOp> ops;
  std::vector<std::shared_ptr<PendingKey>> keys;            // the key -(i + 1) at i
  std::map<std::pair<KeyId, std::string>, KeyId> children;  // (parent, folded name) of made keys
  std::map<std::pair<KeyId, std::string>, size_t> values;   // (key, folded name): last op on it
  // A value's op at or after this index (no key was deleted since) is rewritten in place by a
  // later write of the same value, so that the commit writes each value once.
  size_t merge_from = 0;

  // The pending record of a key the batch made (id < 0), else null.
  std::shared_ptr<PendingKey> Pending(KeyId id) const;
  // Records a write of a value, or its deletion (`data` null).
  void PutValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, DWORD size,
                bool remove);
  // A value the batch wrote or deleted: true with *op when it has one (kSetValue or
  // kDeleteValue), false when the database's value stands.
  bool FindValue(KeyId key, std::string_view name, const BatchOp** op) const;
  // The child `name` of `parent` that the batch made, or 0.
  KeyId MadeChild(KeyId parent, std::string_view name) const;
  // Makes the key `name` below `parent` in the batch; its new (negative) id.
  KeyId MakeChild(KeyId parent, std::string_view name, std::string_view class_name,
                  bool is_volatile);
};

// The batch open on the calling thread that writes `store` (binding an unbound batch to it), or
// null: no batch is open, or the open one writes another database.
WriteBatch* BatchFor(const std::shared_ptr<Store>& store);

// The batch open on the calling thread, or null.
WriteBatch* OpenBatch();

}  // namespace platform::registry
