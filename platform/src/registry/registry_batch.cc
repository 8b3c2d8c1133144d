// The registry's write batches: one per thread, opened, nested, committed through the store's
// group commit, or abandoned. A batch's keys get their real ids when it commits; handles to them
// find those through their PendingKey.
#include "registry/registry_batch.h"

#include "platform/registry.h"

namespace platform::registry {
namespace {

// Null while the thread has no batch open. Being thread-local it needs no lock; what handles on
// other threads may read is the atomic id in each PendingKey.
thread_local std::unique_ptr<WriteBatch> t_batch;

// Gives every key of the batch its final answer. A null `made`, a list too short or an id not
// above 0 all end as kGone, so no record is left at kOpen once its batch is over.
void Settle(WriteBatch& batch, const std::vector<KeyId>* made) {
  for (size_t i = 0; i < batch.keys.size(); ++i)
    batch.keys[i]->real.store(made && i < made->size() && (*made)[i] > 0 ? (*made)[i]
                                                                         : PendingKey::kGone);
}

}  // namespace

std::shared_ptr<PendingKey> WriteBatch::Pending(KeyId id) const {
  if (id >= 0) return nullptr;
  // The inverse of MakeChild's numbering: -1 is index 0, -3 is index 2.
  size_t index = static_cast<size_t>(-id - 1);
  return index < keys.size() ? keys[index] : nullptr;
}

void WriteBatch::PutValue(KeyId key, std::string_view name, DWORD type, const BYTE* data,
                          DWORD size, bool remove) {
  std::pair<KeyId, std::string> place{key, Fold(name)};
  auto it = values.find(place);
  if (it != values.end() && it->second >= merge_from) {
    // The same end as both ops in their order: a set keeps the name the value was made with.
    BatchOp& earlier = ops[it->second];
    // A set after a delete makes the value anew, so it takes this write's spelling.
    if (earlier.kind == BatchOp::Kind::kDeleteValue) earlier.name = std::string(name);
    earlier.kind = remove ? BatchOp::Kind::kDeleteValue : BatchOp::Kind::kSetValue;
    earlier.type = type;
    earlier.data.clear();
    if (!remove && size) earlier.data.assign(reinterpret_cast<const char*>(data), size);
    return;
  }
  BatchOp op;
  op.kind = remove ? BatchOp::Kind::kDeleteValue : BatchOp::Kind::kSetValue;
  op.key = key;
  op.name = std::string(name);
  op.type = type;
  if (!remove && size) op.data.assign(reinterpret_cast<const char*>(data), size);
  // The index is read before the push, so it is the new op's own. It also replaces the index of an
  // op from before merge_from, so FindValue sees the latest write.
  values[std::move(place)] = ops.size();
  ops.push_back(std::move(op));
}

bool WriteBatch::FindValue(KeyId key, std::string_view name, const BatchOp** op) const {
  auto it = values.find({key, Fold(name)});
  if (it == values.end()) return false;
  *op = &ops[it->second];
  return true;
}

KeyId WriteBatch::MadeChild(KeyId parent, std::string_view name) const {
  auto it = children.find({parent, Fold(name)});
  return it == children.end() ? 0 : it->second;
}

KeyId WriteBatch::MakeChild(KeyId parent, std::string_view name, std::string_view class_name,
                            bool is_volatile) {
  // Ids run down from -1, apart from the database's (above 0) and from 0, which means none: with
  // two keys made, the next is -3. `keys` must grow by one for each id.
  KeyId id = -static_cast<KeyId>(keys.size()) - 1;
  keys.push_back(std::make_shared<PendingKey>());
  BatchOp op;
  op.kind = BatchOp::Kind::kCreateKey;
  op.key = parent;
  op.made = id;
  op.name = std::string(name);
  op.data = std::string(class_name);
  op.is_volatile = is_volatile;
  ops.push_back(std::move(op));
  children[{parent, Fold(name)}] = id;
  return id;
}

WriteBatch* BatchFor(const std::shared_ptr<Store>& store) {
  WriteBatch* batch = t_batch.get();
  if (!batch || !store) return nullptr;
  // The first write binds the batch for good; writes to another database then get null here and go
  // straight to their store.
  if (!batch->store) batch->store = store;
  return batch->store == store ? batch : nullptr;
}

WriteBatch* OpenBatch() { return t_batch.get(); }

}  // namespace platform::registry

namespace platform {

using registry::WriteBatch;

LONG BeginRegistryBatch() {
  if (!registry::t_batch) registry::t_batch = std::make_unique<WriteBatch>();
  ++registry::t_batch->depth;
  return ERROR_SUCCESS;
}

LONG CommitRegistryBatch() {
  WriteBatch* open = registry::t_batch.get();
  if (!open) return ERROR_INVALID_FUNCTION;
  if (--open->depth > 0) return ERROR_SUCCESS;
  // Taken off the thread first, so whatever the commit returns, the next begin starts a fresh
  // batch.
  std::unique_ptr<WriteBatch> batch = std::move(registry::t_batch);
  if (batch->failed) {
    registry::Settle(*batch, nullptr);
    return ERROR_CANCELLED;
  }
  if (batch->ops.empty() || !batch->store) return ERROR_SUCCESS;
  std::vector<registry::KeyId> made;
  DWORD error = batch->store->ApplyBatch(batch->ops, batch->keys.size(), &made);
  registry::Settle(*batch, error == ERROR_SUCCESS ? &made : nullptr);
  return static_cast<LONG>(error);
}

void AbandonRegistryBatch() {
  WriteBatch* open = registry::t_batch.get();
  if (!open) return;
  if (--open->depth > 0) {
    // Nested opens share one list of ops, so an inner abandon cannot drop just its own; it makes
    // the outermost commit return ERROR_CANCELLED.
    open->failed = true;
    return;
  }
  std::unique_ptr<WriteBatch> batch = std::move(registry::t_batch);
  registry::Settle(*batch, nullptr);
}

bool IsRegistryBatchOpen() { return registry::t_batch != nullptr; }

}  // namespace platform
