// Private: key handles and how a handle plus a path of names reaches a key in some database.
// An instance (one per instance root) is its registry database with the hives this process has
// mounted under its HKEY_USERS. A handle holds its instance and database, so it keeps working on
// the database it was opened in after the process has switched to another instance root.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel_object.h"
#include "platform/registry.h"
#include "registry/registry_batch.h"
#include "registry/registry_store.h"

namespace platform::registry {

struct Mount {
  std::string name;  // as given to RegLoadKeyA
  std::shared_ptr<Store> hive;
};

struct Instance {
  std::shared_ptr<Store> store;
  std::mutex mounts_lock;
  std::map<std::string, Mount> mounts;  // by folded name
};

// The instance of the instance root in force, opened on first use.
DWORD CurrentInstance(std::shared_ptr<Instance>* instance);

// How deep a key may be made (REG_MAX_KEY_DEPTH): its names below HKEY_LOCAL_MACHINE or
// HKEY_USERS (a mounted hive's root is at depth 1). Keys that are there deeper still open.
inline constexpr size_t kMaxKeyDepth = REG_MAX_KEY_DEPTH;

class KeyObject : public KernelObject {
 public:
  KeyObject(std::shared_ptr<Instance> instance, std::shared_ptr<Store> store, KeyId id,
            size_t depth, ACCESS_MASK access);
  ~KeyObject() override;

  const std::shared_ptr<Instance> instance;
  const std::shared_ptr<Store> store;
  const KeyId id;
  const size_t depth;  // see kMaxKeyDepth
  const ACCESS_MASK access;

  std::mutex lock;  // guards the enumeration cache
  EnumCache sub_keys;
  // A key made by a write batch (id < 0): its real id once the batch has committed.
  std::shared_ptr<PendingKey> pending;
};

// What a key handle (predefined or opened) stands for during one call. The raw pointers stay
// valid while the target holds the key object, the instance or the hive.
struct Target {
  std::shared_ptr<KeyObject> object;        // an opened key
  std::shared_ptr<Instance> instance_hold;  // a predefined key
  std::shared_ptr<Store> hive_hold;         // after entering a mounted hive
  Instance* instance = nullptr;
  Store* store = nullptr;
  KeyId id = 0;
  size_t depth = 0;
  ACCESS_MASK access = 0;

  std::shared_ptr<Instance> InstanceRef() const {
    return object ? object->instance : instance_hold;
  }
  std::shared_ptr<Store> StoreRef() const {
    return hive_hold ? hive_hold : object ? object->store : instance->store;
  }
  // HKEY_USERS of the instance, whose subkeys include the mounted hives.
  bool IsUsersRoot() const { return store == instance->store.get() && id == kUsersRoot; }
};

DWORD Resolve(HKEY key, Target* target);

// Splits a path of names at backslashes. A leading backslash is an error for creation and
// ignored otherwise; a trailing one is ignored; an empty name in between is ERROR_BAD_PATHNAME.
DWORD SplitPath(LPCSTR path, bool for_create, std::vector<std::string_view>* names);

// When `target` is HKEY_USERS and the first name is a mounted hive, moves the target into that
// hive's root (depth 1) and drops the name.
void EnterMount(Target* target, std::vector<std::string_view>* names);

// A new handle to key `id` (at `depth`) of the target's database with `access` (generic rights
// mapped); `pending` for a key the calling thread's batch made.
DWORD MakeHandle(const Target& from, KeyId id, size_t depth, ACCESS_MASK access, HKEY* result,
                 std::shared_ptr<PendingKey> pending = nullptr);

}  // namespace platform::registry
