// The registry calls on key handles: predefined keys resolve to the instance in force at each
// call; opened keys are objects in the handle table holding their database and key id, with the
// access they were opened with and the places of their running enumerations.
#include "registry/registry_keys.h"

#include <algorithm>
#include <cstring>

#include "core/out_of_memory.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "security/token_internal.h"

namespace platform::registry {
namespace {

// The predefined key values, as HKEY_LOCAL_MACHINE and HKEY_USERS spell them.
constexpr ULONG_PTR kMachineValue = static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002u));
// The cast through the 32-bit LONG sign-extends the value where ULONG_PTR is 64 bits wide, giving
// 0xFFFFFFFF80000003. Without it the comparison with a caller's HKEY_USERS would fail there.
constexpr ULONG_PTR kUsersValue = static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003u));

// These five bits are ways of asking, not rights on a key. The calls test a handle's access
// against KEY_ rights only, so MapAccess must turn these into such rights before the access is
// stored.
constexpr ACCESS_MASK kGenericRead = 0x80000000u;
constexpr ACCESS_MASK kGenericWrite = 0x40000000u;
constexpr ACCESS_MASK kGenericExecute = 0x20000000u;
constexpr ACCESS_MASK kGenericAll = 0x10000000u;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000u;

ACCESS_MASK MapAccess(ACCESS_MASK desired) {
  ACCESS_MASK access =
      desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
  if (desired & kGenericRead) access |= KEY_READ;
  if (desired & kGenericWrite) access |= KEY_WRITE;
  if (desired & kGenericExecute) access |= KEY_EXECUTE;
  // For MAXIMUM_ALLOWED this is only the upper bound; GrantedAccess then cuts it down to what the
  // token has.
  if (desired & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
  return access;
}

// The rights the calling thread's token has on every key. Keys carry no descriptor of their own;
// they all have the registry's: all access for the registry's own account (the process's user),
// SYSTEM and Administrators, reading for everyone else. A thread that does not impersonate runs
// as the registry's own account. The check is made when a key is opened: a handle keeps the
// access it was granted, whoever uses it later.
ACCESS_MASK ThreadKeyAccess() {
  // No impersonation token means the process's own account, so the common case ends here without
  // looking at a token's contents.
  std::shared_ptr<TokenObject> token = ThreadImpersonationToken();
  if (!token) return KEY_ALL_ACCESS;
  static const BYTE kSystem[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  static const BYTE kAdministrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  DWORD saved = GetLastError();  // the registry calls leave it alone
  TokenData data = token->Snapshot();
  bool all = data.user == ProcessToken()->Snapshot().user || TokenHasSid(data, kSystem, false) ||
             TokenHasSid(data, kAdministrators, false);
  SetLastError(saved);
  return all ? KEY_ALL_ACCESS : KEY_READ;
}

// The instance in use and those used before it, all guarded by `lock`. `current` is valid only
// together with `root`, the path it was opened for.
struct Instances {
  std::mutex lock;
  std::string root;
  std::shared_ptr<Instance> current;
  // By root path. The pointers are weak so that this map keeps no database open; an instance is
  // found here only while something else, such as a key handle, still holds it.
  std::map<std::string, std::weak_ptr<Instance>> earlier;
};

Instances& AllInstances() {
  static Instances* instances = new Instances;  // never destroyed: handles outlive static order
  return *instances;
}

// Win32 leaves the last error alone in the registry calls; the handle table sets it on a miss.
class KeepLastError {
 public:
  // Saves on entry and restores on every way out of the scope, so it must be declared before the
  // handle table call it covers.
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

// Copies a name into a caller's buffer of *size characters; the length without NUL goes back.
DWORD CopyName(const std::string& text, LPSTR buffer, LPDWORD size) {
  // The NUL must fit too: "abc" needs *size of at least 4, and 3 goes back. On ERROR_MORE_DATA
  // neither the buffer nor *size is touched, so a caller that wants to report the needed length
  // sets it itself.
  if (*size < text.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Splits a 64-bit time into the two halves of a FILETIME; callers may pass null when they don't
// want the time.
void SetFiletime(PFILETIME out, uint64_t value) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(value);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Where RegQueryValueExA and RegEnumValueA put a value's type and data.
struct DataOut {
  LPDWORD type;
  LPBYTE data;
  LPDWORD size;
  // The callback returns nothing to the store, so a buffer that is too small is noted here and the
  // call returns it once the store itself has succeeded.
  DWORD result = ERROR_SUCCESS;
};

// Called with a value's type and bytes, by the store or directly for a value held in a batch.
// `context` must be a DataOut.
void PutData(void* context, DWORD type, const BYTE* data, DWORD size) {
  DataOut& out = *static_cast<DataOut*>(context);
  if (out.type) *out.type = type;
  // With no size pointer only the type was wanted; the callers have already refused a data buffer
  // without a size.
  if (!out.size) return;
  if (out.data) {
    // Nothing is copied in part, but the size below is still set: a 10-byte value and a 4-byte
    // buffer give ERROR_MORE_DATA with *size 10. With no buffer at all the result stays
    // ERROR_SUCCESS and *size is 10 too.
    if (*out.size < size) {
      out.result = ERROR_MORE_DATA;
    } else if (size) {
      std::memcpy(out.data, data, size);
    }
  }
  *out.size = size;
}

// HKEY_USERS lists its own subkeys and the mounted hives together, in one name order.
DWORD UsersChildren(const Target& target, std::vector<KeyRecord>* children) {
  DWORD error = target.store->Children(kUsersRoot, children);
  if (error != ERROR_SUCCESS) return error;
  {
    // Held only while the mounts are copied; RegLoadKeyA and RegUnLoadKeyA change the map under
    // the same lock.
    std::lock_guard<std::mutex> guard(target.instance->mounts_lock);
    for (const auto& [fold, mount] : target.instance->mounts) {
      KeyRecord record;
      record.name = mount.name;
      record.fold = fold;
      children->push_back(std::move(record));
    }
  }
  // The mounts were appended after the database's keys, so the joined list is sorted again by
  // folded name. An index into it means the same entry on the next call as long as no key or mount
  // comes or goes.
  std::sort(children->begin(), children->end(),
            [](const KeyRecord& a, const KeyRecord& b) { return a.fold < b.fold; });
  return ERROR_SUCCESS;
}

// The calling thread's batch when it writes the target's database.
WriteBatch* BatchOf(const Target& target) {
  // Unlike BatchFor, this never binds an unbound batch: a read must not decide which database the
  // batch writes.
  WriteBatch* batch = OpenBatch();
  return batch && batch->store.get() == target.store ? batch : nullptr;
}

// Follows `names` from the target without creating anything; keys the thread's batch made are
// found too (their ids are below 0).
DWORD Walk(const Target& target, const std::vector<std::string_view>& names, KeyId* key) {
  // Looks in the database first and in the batch for the rest. For A\B\C where only A is stored
  // and the batch made B as -1 and C as -2, FindPath stops with i at 1 and `at` on A; the loop
  // then finds -1 below A and -2 below -1.
  WriteBatch* batch = BatchOf(target);
  KeyId at = target.id;
  size_t i = 0;
  // An id below 0 has no record in the database, so a walk that starts there goes straight to the
  // batch.
  if (at > 0 && !names.empty()) {
    DWORD error = target.store->FindPath(at, names, &i, &at);
    // With a batch open, a name missing from the database is not final: the walk goes on from the
    // last key found. Other errors end it.
    if (error != ERROR_SUCCESS && !(error == ERROR_FILE_NOT_FOUND && batch)) return error;
  }
  // The rest are keys the batch made, or none.
  for (; i < names.size(); ++i) {
    // MadeChild answers 0 for a name the batch did not make, which also stands for having no
    // batch.
    KeyId next = batch ? batch->MadeChild(at, names[i]) : 0;
    if (!next) return ERROR_FILE_NOT_FOUND;
    at = next;
  }
  // With no names nothing has looked the key up yet, and it may have been deleted since its handle
  // was opened.
  if (names.empty() && at > 0) {
    DWORD error = target.store->KeyExists(at);
    if (error != ERROR_SUCCESS) return error;
  }
  *key = at;
  return ERROR_SUCCESS;
}

// RegCreateKeyExA inside a batch: keys that exist are found in the database or the batch, the
// rest are made in the batch.
void BatchCreatePath(WriteBatch& batch, const Target& target,
                     const std::vector<std::string_view>& names, std::string_view class_name,
                     bool is_volatile, KeyId* key, bool* created, DWORD* error) {
  *error = ERROR_SUCCESS;
  *created = false;
  KeyId at = target.id;
  size_t i = 0;
  if (at > 0 && !names.empty()) {
    // ERROR_FILE_NOT_FOUND is the normal case here: `i` and `at` tell how far the path exists, and
    // the loop goes on from there.
    DWORD found = target.store->FindPath(at, names, &i, &at);
    if (found != ERROR_SUCCESS && found != ERROR_FILE_NOT_FOUND) {
      *error = found;
      return;
    }
  }
  for (; i < names.size(); ++i) {
    // Asking the batch first gives a path created twice in one batch the same id both times.
    KeyId next = batch.MadeChild(at, names[i]);
    if (!next) {
      // Only the last key gets the class; those made on the way to it get an empty one, while the
      // volatile option goes to all of them. A key just made has no children yet, so once one is
      // made all after it are too, and `created` tells about the last key.
      next = batch.MakeChild(at, names[i], i + 1 == names.size() ? class_name : std::string_view(),
                             is_volatile);
      *created = true;
    }
    at = next;
  }
  *key = at;
}

}  // namespace

// Gives the instance for the root in force now: the current one if the root is unchanged, an
// earlier one that is still held, or else a newly opened one.
DWORD CurrentInstance(std::shared_ptr<Instance>* instance) {
  std::string root = InstanceRoot();
  Instances& all = AllInstances();
  // Held across Store::Open as well, so two threads that meet a new root together end up sharing
  // one Instance instead of opening the database twice.
  std::lock_guard<std::mutex> guard(all.lock);
  if (all.current && all.root == root) {
    *instance = all.current;
    return ERROR_SUCCESS;
  }
  std::shared_ptr<Instance> found;
  auto it = all.earlier.find(root);
  // lock() gives null if the last holder has gone, and the root is then opened again. Reusing a
  // live instance keeps its mounted hives in view, since those belong to the Instance.
  if (it != all.earlier.end()) found = it->second.lock();
  if (!found) {
    found = std::make_shared<Instance>();
    DWORD error = Store::Open(root + "/registry.db", Store::Kind::kInstance, &found->store);
    // Returns before `all` is changed, so a failed open leaves the former instance current.
    if (error != ERROR_SUCCESS) return error;
  }
  // The instance left behind lives on while its handles are open.
  if (all.current) all.earlier[all.root] = all.current;
  // Drops entries nobody holds. `current` still points at the instance being left, so its entry
  // survives this pass; if nothing else holds it, a later switch removes it.
  for (auto e = all.earlier.begin(); e != all.earlier.end();)
    e = e->second.expired() ? all.earlier.erase(e) : std::next(e);
  all.current = found;
  all.root = root;
  *instance = found;
  return ERROR_SUCCESS;
}

KeyObject::KeyObject(std::shared_ptr<Instance> instance_in, std::shared_ptr<Store> store_in,
                     KeyId id_in, size_t depth_in, ACCESS_MASK access_in)
    : instance(std::move(instance_in)),
      store(std::move(store_in)),
      id(id_in),
      depth(depth_in),
      access(access_in) {
  // Counts this object on its store for as long as it lives; RegUnLoadKeyA refuses to unmount a
  // hive while the count is above 0. The destructor must take back exactly this one.
  store->open_handles.fetch_add(1);
}

KeyObject::~KeyObject() { store->open_handles.fetch_sub(1); }

// Turns a key into the instance, store, id and access that the calls work with. The raw pointers
// in the target stay valid because it also holds a reference, to the instance for a predefined key
// or to the key object for a handle.
DWORD Resolve(HKEY key, Target* target) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(key);
  // Predefined keys are values, not entries in the handle table, so they must be recognised before
  // the lookup.
  if (value == kMachineValue || value == kUsersValue) {
    DWORD error = CurrentInstance(&target->instance_hold);
    if (error != ERROR_SUCCESS) return error;
    target->instance = target->instance_hold.get();
    target->store = target->instance->store.get();
    target->id = value == kMachineValue ? kMachineRoot : kUsersRoot;
    // A predefined key was never opened and carries no grant, so its access is worked out from the
    // calling thread's token at each call.
    target->access = ThreadKeyAccess();
    return ERROR_SUCCESS;
  }
  std::shared_ptr<KernelObject> object;
  {
    KeepLastError keep;
    object = LookupHandle(reinterpret_cast<HANDLE>(key));
  }
  // The table holds other kinds of object too; this check is what makes the static cast below
  // valid.
  if (!object || !dynamic_cast<KeyObject*>(object.get())) return ERROR_INVALID_HANDLE;
  target->object = std::static_pointer_cast<KeyObject>(std::move(object));
  target->instance = target->object->instance.get();
  target->store = target->object->store.get();
  target->id = target->object->id;
  if (const std::shared_ptr<PendingKey>& pending = target->object->pending) {
    // A key of a write batch: its real id after the commit; before, only the batch's own thread
    // reaches it.
    KeyId real = pending->real.load();
    // Committed: from here on the key is like any other in the database, for every thread.
    if (real > 0) {
      target->id = real;
    } else {
      WriteBatch* batch = OpenBatch();
      // Ids below 0 repeat from batch to batch, so the id alone proves nothing: the first key of
      // every batch is -1. Comparing the records makes sure that this thread's open batch is the
      // one that made the key.
      if (real != PendingKey::kOpen || !batch || batch->Pending(target->id) != pending)
        return ERROR_KEY_DELETED;
    }
  }
  target->depth = target->object->depth;
  // The access granted at opening, not the calling thread's present rights.
  target->access = target->object->access;
  return ERROR_SUCCESS;
}

// Cuts a path at its backslashes. The names are views into `path`, so the caller's string must
// outlive them. A null or empty path gives no names, meaning the key itself.
DWORD SplitPath(LPCSTR path, bool for_create, std::vector<std::string_view>* names) {
  names->clear();
  if (!path) return ERROR_SUCCESS;
  std::string_view rest(path);
  // Opening and deleting put up with one leading backslash; creating does not.
  if (!rest.empty() && rest.front() == '\\') {
    if (for_create) return ERROR_BAD_PATHNAME;
    rest.remove_prefix(1);
  }
  // A single trailing backslash is accepted, since the rest is then empty and the loop ends:
  // "Soft\App\" gives Soft and App. Two in a row, as in "Soft\\App", leave an empty name and fail.
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view name = rest.substr(0, cut);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    names->push_back(name);
    // Needed before the step below: npos + 1 is 0, so nothing would be removed and the loop would
    // not end.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

// Redirects a path below HKEY_USERS into a mounted hive when its first name is one. Call it after
// SplitPath and before any walk, since the store's own lookup knows nothing of mounts.
void EnterMount(Target* target, std::vector<std::string_view>* names) {
  if (names->empty() || !target->IsUsersRoot()) return;
  std::lock_guard<std::mutex> guard(target->instance->mounts_lock);
  auto it = target->instance->mounts.find(Fold(names->front()));
  if (it == target->instance->mounts.end()) return;
  // The target takes its own reference, so the hive stays open for this call even if another
  // thread unmounts it once the lock is released.
  target->hive_hold = it->second.hive;
  target->store = target->hive_hold.get();
  // The mount's name is used up and the hive's root stands in for it, one level below HKEY_USERS.
  // For names H, A with H mounted, A is left and its handle gets depth 1 + 1 = 2. The target's
  // access and object remain those of the key the call was given.
  target->id = kHiveRoot;
  target->depth = 1;
  names->erase(names->begin());
}

namespace {

// The access a key opened now with `desired` gets: ERROR_ACCESS_DENIED when the thread's token
// lacks a right asked for (MAXIMUM_ALLOWED asks for what the token has).
DWORD GrantedAccess(ACCESS_MASK desired, ACCESS_MASK* granted) {
  // For a token that may only read, MAXIMUM_ALLOWED maps to KEY_ALL_ACCESS and is cut to KEY_READ,
  // which succeeds; GENERIC_WRITE maps to KEY_WRITE, whose right to set values lies outside
  // KEY_READ, so it is denied.
  ACCESS_MASK allowed = ThreadKeyAccess();
  *granted = MapAccess(desired);
  if (desired & kMaximumAllowed) *granted &= allowed;
  return (*granted & ~allowed) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

}  // namespace

// The one place where key handles are made, so every opened key passes the access check here.
// *result is written only on success.
DWORD MakeHandle(const Target& from, KeyId id, size_t depth, ACCESS_MASK access, HKEY* result,
                 std::shared_ptr<PendingKey> pending) {
  ACCESS_MASK granted = 0;
  DWORD error = GrantedAccess(access, &granted);
  if (error != ERROR_SUCCESS) return error;
  auto object =
      std::make_shared<KeyObject>(from.InstanceRef(), from.StoreRef(), id, depth, granted);
  if (id < 0) {
    WriteBatch* batch = OpenBatch();
    // A key not yet committed needs its PendingKey, or the handle could never learn the real id.
    // Without one passed in, the thread's open batch supplies it.
    object->pending = pending ? std::move(pending) : batch ? batch->Pending(id) : nullptr;
    if (!object->pending) return ERROR_KEY_DELETED;
  }
  HANDLE handle;
  {
    KeepLastError keep;
    // The object now belongs to the handle table; if the insert fails, its destructor takes it off
    // the store's handle count again.
    handle = InsertHandle(std::move(object));
  }
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

}  // namespace platform::registry

using namespace platform::registry;

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result,
                     LPDWORD disposition) {
  return platform::RegistryOrOutOfMemory([&]() -> LONG {
    // The result is cleared before anything else is checked, so every later failure leaves the
    // caller a null key.
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (reserved != 0 || (options & ~REG_OPTION_VOLATILE) != 0) return ERROR_INVALID_PARAMETER;
    Target target;
    DWORD error = Resolve(key, &target);
    if (error != ERROR_SUCCESS) return error;
    std::vector<std::string_view> names;
    error = SplitPath(sub_key, true, &names);
    if (error != ERROR_SUCCESS) return error;
    EnterMount(&target, &names);
    ACCESS_MASK granted = 0;
    // MakeHandle checks again, but only after the key exists; a refusal there would leave a new
    // key behind.
    error = GrantedAccess(desired, &granted);  // before anything is made
    if (error != ERROR_SUCCESS) return error;
    KeyId id = 0;
    bool created = false;
    // Both the handle's grant and the thread's present token must allow creating, so a thread that
    // impersonates a lesser user cannot make keys through a handle opened with more.
    if (names.empty() || !(target.access & ThreadKeyAccess() & KEY_CREATE_SUB_KEY)) {
      // Without the right to create, the call can still open a key that is there.
      error = Walk(target, names, &id);
      if (error == ERROR_FILE_NOT_FOUND) error = ERROR_ACCESS_DENIED;
    } else if (target.depth + names.size() > kMaxKeyDepth) {
      // No key is made deeper than the limit; one that is there already still opens.
      error = Walk(target, names, &id);
      if (error == ERROR_FILE_NOT_FOUND) error = ERROR_INVALID_PARAMETER;
    } else if (WriteBatch* batch = BatchFor(target.StoreRef())) {
      // BatchFor may have bound the batch just now. The keys stay out of the database until the
      // commit, yet the caller gets a handle to the last one at once.
      BatchCreatePath(*batch, target, names, class_name ? class_name : "",
                      (options & REG_OPTION_VOLATILE) != 0, &id, &created, &error);
    } else {
      error = target.store->CreatePath(target.id, names, class_name ? class_name : "",
                                       (options & REG_OPTION_VOLATILE) != 0, &id, &created);
    }
    if (error != ERROR_SUCCESS) return error;
    // Passes `desired`, not `granted`, because MakeHandle does its own mapping.
    error = MakeHandle(target, id, target.depth + names.size(), desired, result);
    if (error != ERROR_SUCCESS) return error;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  return platform::RegistryOrOutOfMemory([&]() -> LONG {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options != 0) return ERROR_INVALID_PARAMETER;
    Target target;
    DWORD error = Resolve(key, &target);
    if (error != ERROR_SUCCESS) return error;
    std::vector<std::string_view> names;
    error = SplitPath(sub_key, false, &names);
    if (error != ERROR_SUCCESS) return error;
    EnterMount(&target, &names);
    KeyId id = 0;
    // Walk comes before the access check in MakeHandle, so a missing key is reported as not found
    // even to a thread that would be denied.
    error = Walk(target, names, &id);
    if (error != ERROR_SUCCESS) return error;
    return MakeHandle(target, id, target.depth + names.size(), desired, result);
  });
}

LONG RegCloseKey(HKEY key) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(key);
  // Predefined keys have no handle to close, so closing one succeeds and changes nothing.
  if (value == kMachineValue || value == kUsersValue) return ERROR_SUCCESS;
  KeepLastError keep;
  // CloseHandle would close any kind of handle; this check keeps a file or process handle passed
  // by mistake open.
  if (!platform::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key)))
    return ERROR_INVALID_HANDLE;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
  // Null data is fine with size 0, which stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  std::string_view value_name = name ? name : "";
  if (value_name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // In a batch, success means only that the write was recorded; the store's errors come out of the
  // commit. An id below 0 always ends here, because Resolve passes one only while the batch that
  // made the key is open.
  if (WriteBatch* batch = BatchFor(target.StoreRef())) {
    batch->PutValue(target.id, value_name, type, data, size, false);
    return ERROR_SUCCESS;
  }
  return target.store->SetValue(target.id, value_name, type, data, size);
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  DataOut out{type, data, size};
  if (WriteBatch* batch = BatchOf(target)) {
    const BatchOp* op = nullptr;
    // The batch's last op on the value hides what the database has: a set answers with its own
    // data, a delete answers that there is no such value.
    if (batch->FindValue(target.id, name ? name : "", &op)) {
      if (op->kind != BatchOp::Kind::kSetValue) return ERROR_FILE_NOT_FOUND;
      PutData(&out, op->type, reinterpret_cast<const BYTE*>(op->data.data()),
              static_cast<DWORD>(op->data.size()));
      return out.result;
    }
  }
  // A key the batch made has no values beyond those the batch wrote.
  if (target.id < 0) return ERROR_FILE_NOT_FOUND;
  error = target.store->GetValue(target.id, name ? name : "", PutData, &out);
  // The store's error comes first; `out.result` matters only if the value was found and handed to
  // PutData.
  return error != ERROR_SUCCESS ? error : out.result;
}

namespace platform {

LONG QueryRegistryValues(HKEY key, std::vector<RegistryValue>* values) {
  if (!values) return ERROR_INVALID_PARAMETER;
  registry::Target target;
  DWORD error = registry::Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  for (const RegistryValue& value : *values)
    if (value.name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  return target.store->ReadValues(target.id, values);
}

LONG UpdateRegistryValues(HKEY key, std::vector<RegistryValue>* values,
                          const std::function<LONG(std::vector<RegistryValue>&)>& update) {
  if (!values || !update) return ERROR_INVALID_PARAMETER;
  registry::Target target;
  DWORD error = registry::Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  // Comparing with the whole mask demands both rights; a plain test for non-zero would pass with
  // either one.
  if ((target.access & (KEY_QUERY_VALUE | KEY_SET_VALUE)) != (KEY_QUERY_VALUE | KEY_SET_VALUE))
    return ERROR_ACCESS_DENIED;
  for (const RegistryValue& value : *values)
    if (value.name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  // Taken before the callback runs, since the callback gets the vector to change.
  size_t count = values->size();
  return target.store->UpdateValues(target.id, values, [&](std::vector<RegistryValue>& current) {
    LONG result = update(current);
    // The names are the caller's; entries may be changed but not added or removed.
    if (result == ERROR_SUCCESS && current.size() != count) return DWORD{ERROR_INVALID_PARAMETER};
    // Both returns must be DWORD: the lambda declares no return type, and its returns have to
    // agree.
    return static_cast<DWORD>(result);
  });
}

}  // namespace platform

LONG RegDeleteValueA(HKEY key, LPCSTR name) {
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (WriteBatch* batch = BatchFor(target.StoreRef())) {
    // Win32's answer for a value that is not there, from the batch or the database.
    const BatchOp* op = nullptr;
    // The batch's op decides if there is one, so a value set earlier in the batch can be deleted
    // and one already deleted is reported missing. Otherwise the database is asked, with a
    // callback that ignores the data as only the result counts.
    bool present = batch->FindValue(target.id, name ? name : "", &op)
                       ? op->kind == BatchOp::Kind::kSetValue
                       : target.id > 0 &&
                             target.store->GetValue(
                                 target.id, name ? name : "",
                                 [](void*, DWORD, const BYTE*, DWORD) {}, nullptr) == ERROR_SUCCESS;
    if (!present) return ERROR_FILE_NOT_FOUND;
    batch->PutValue(target.id, name ? name : "", REG_NONE, nullptr, 0, true);
    return ERROR_SUCCESS;
  }
  return target.store->DeleteValue(target.id, name ? name : "");
}

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  if (!sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  std::vector<std::string_view> names;
  error = SplitPath(sub_key, false, &names);
  if (error != ERROR_SUCCESS) return error;
  // A lone backslash passes the first check but splits into no names.
  if (names.empty()) return ERROR_INVALID_PARAMETER;
  EnterMount(&target, &names);
  if (names.empty()) return ERROR_ACCESS_DENIED;  // the root of a hive goes with RegUnLoadKeyA
  KeyId id = 0;
  error = Walk(target, names, &id);
  if (error != ERROR_SUCCESS) return error;
  if (WriteBatch* batch = BatchFor(target.StoreRef())) {
    // Subkeys are found at the commit, which then fails as a whole (ERROR_ACCESS_DENIED).
    BatchOp op;
    op.kind = BatchOp::Kind::kDeleteKey;
    op.key = id;
    batch->ops.push_back(std::move(op));
    // Later writes must not be merged into ops from before the deletion. With a set at 0 and this
    // deletion at 1, merge_from becomes 2, and a new set of the same value is appended at 2
    // instead of rewriting 0.
    batch->merge_from = batch->ops.size();
    // Forgets the name of a key the batch itself made, so that creating it again gives a new id
    // and not the deleted one.
    for (auto it = batch->children.begin(); it != batch->children.end();)
      it = it->second == id ? batch->children.erase(it) : std::next(it);
    return ERROR_SUCCESS;
  }
  // The handle's enumeration place is passed along only when the deleted key lies directly below
  // the handle's own key. The store is compared because EnterMount may have moved the target into
  // a hive and left one name.
  if (target.object && names.size() == 1 && target.store == target.object->store.get()) {
    std::lock_guard<std::mutex> guard(target.object->lock);
    return target.store->DeleteKey(id, target.object->id, &target.object->sub_keys);
  }
  return target.store->DeleteKey(id, 0, nullptr);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPSTR class_name, LPDWORD class_size, PFILETIME last_write) {
  if (!name || !name_size || reserved || (class_name && !class_size))
    return ERROR_INVALID_PARAMETER;
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  KeyRecord record;
  // Mounted hives are not in the store, so the joined list is built afresh at every call, and no
  // place is kept between calls.
  if (target.IsUsersRoot()) {
    std::vector<KeyRecord> children;
    error = UsersChildren(target, &children);
    if (error != ERROR_SUCCESS) return error;
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    record = std::move(children[index]);
  } else if (target.object) {
    // The place kept in the handle is shared by all threads that use it, and RegDeleteKeyA works
    // on it under this lock too.
    std::lock_guard<std::mutex> guard(target.object->lock);
    error = target.store->EnumKey(target.id, index, &target.object->sub_keys, &record);
  } else {
    error = target.store->EnumKey(target.id, index, nullptr, &record);
  }
  if (error != ERROR_SUCCESS) return error;
  // Both sizes are checked before either name is copied, so ERROR_MORE_DATA leaves the caller's
  // buffers and sizes as they were, and the copies below cannot fail.
  if (record.name.size() + 1 > *name_size) return ERROR_MORE_DATA;
  if (class_name && record.class_name.size() + 1 > *class_size) return ERROR_MORE_DATA;
  CopyName(record.name, name, name_size);
  if (class_name) CopyName(record.class_name, class_name, class_size);
  SetFiletime(last_write, record.written);
  return ERROR_SUCCESS;
}

namespace {

struct EnumValueOut {
  DataOut data;
  // Points at the string the call also hands to EnumValue, which must hold the name by the time
  // the callback runs.
  const std::string* name;
  LPSTR name_buffer;
  LPDWORD name_size;
};

void PutEnumValue(void* context, DWORD type, const BYTE* data, DWORD size) {
  EnumValueOut& out = *static_cast<EnumValueOut*>(context);
  // The name goes first: if it does not fit, type and data are left alone. If only the data does
  // not fit, the name has been copied and the needed data size is set.
  if (CopyName(*out.name, out.name_buffer, out.name_size) != ERROR_SUCCESS) {
    out.data.result = ERROR_MORE_DATA;
    return;
  }
  PutData(&out.data, type, data, size);
}

}  // namespace

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size) {
  if (!name || !name_size || reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::string value_name;
  EnumValueOut out{{type, data, data_size}, &value_name, name, name_size};
  error = target.store->EnumValue(target.id, index, &value_name, PutEnumValue, &out);
  return error != ERROR_SUCCESS ? error : out.data.result;
}

namespace {

void PutNamedValue(void* context, std::string name, DWORD type, const BYTE* data, DWORD size) {
  auto* values = static_cast<std::vector<platform::StoredRegistryValue>*>(context);
  // The bytes are kept by length, so NULs inside the data survive; null data gives an empty string
  // whatever the size.
  values->push_back(
      {std::move(name), type, std::string(reinterpret_cast<const char*>(data), data ? size : 0)});
}

}  // namespace

LONG platform::ReadRegistrySubkeyNames(HKEY key, std::vector<std::string>* names) {
  if (!names) return ERROR_INVALID_PARAMETER;
  // Cleared before the key is looked at, so a failed call leaves no names from an earlier one.
  names->clear();
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::vector<KeyRecord> children;
  error = target.IsUsersRoot() ? UsersChildren(target, &children)
                               : target.store->Children(target.id, &children);
  if (error != ERROR_SUCCESS) return error;
  names->reserve(children.size());
  for (KeyRecord& record : children) names->push_back(std::move(record.name));
  return ERROR_SUCCESS;
}

LONG platform::ReadAllRegistryValues(HKEY key, std::vector<StoredRegistryValue>* values) {
  if (!values) return ERROR_INVALID_PARAMETER;
  // PutNamedValue only appends, so old entries must go first.
  values->clear();
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return target.store->AllValues(target.id, PutNamedValue, values);
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD reserved,
                      LPDWORD sub_keys, LPDWORD max_sub_key_length, LPDWORD max_class_length,
                      LPDWORD values, LPDWORD max_value_name_length, LPDWORD max_value_length,
                      LPDWORD security_descriptor_size, PFILETIME last_write) {
  if (reserved || (class_name && !class_size)) return ERROR_INVALID_PARAMETER;
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  KeyFacts facts;
  error = target.store->QueryInfo(target.id, &facts);
  if (error != ERROR_SUCCESS) return error;
  // Counts the mounts in, to agree with RegEnumKeyExA: two stored subkeys and one hive make 3, and
  // a hive's name can raise the longest length.
  if (target.IsUsersRoot()) {
    std::lock_guard<std::mutex> guard(target.instance->mounts_lock);
    for (const auto& [fold, mount] : target.instance->mounts) {
      ++facts.sub_keys;
      facts.max_sub_key_length =
          std::max(facts.max_sub_key_length, static_cast<DWORD>(mount.name.size()));
    }
  }
  if (class_name) {
    // A buffer that is too small ends the call with the class length, without its NUL, in
    // *class_size; none of the outputs below are written then.
    error = CopyName(facts.class_name, class_name, class_size);
    if (error != ERROR_SUCCESS) {
      *class_size = static_cast<DWORD>(facts.class_name.size());
      return error;
    }
  } else if (class_size) {
    *class_size = static_cast<DWORD>(facts.class_name.size());
  }
  if (sub_keys) *sub_keys = facts.sub_keys;
  if (max_sub_key_length) *max_sub_key_length = facts.max_sub_key_length;
  if (max_class_length) *max_class_length = facts.max_class_length;
  if (values) *values = facts.values;
  if (max_value_name_length) *max_value_name_length = facts.max_value_name_length;
  if (max_value_length) *max_value_length = facts.max_value_length;
  // Keys carry no descriptor of their own, so the size is 0.
  if (security_descriptor_size) *security_descriptor_size = 0;
  SetFiletime(last_write, facts.written);
  return ERROR_SUCCESS;
}

LONG RegConnectRegistryA(LPCSTR machine, HKEY key, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(key);
  // Only the two predefined roots can be connected to; an opened key is refused even if it stands
  // for one of them.
  if (value != kMachineValue && value != kUsersValue) return ERROR_INVALID_HANDLE;
  std::string_view name = machine ? machine : "";
  if (name.substr(0, 2) == "\\\\") name.remove_prefix(2);
  // Only this computer can be reached: an empty name or its own, with or without the leading
  // backslashes and compared folded.
  if (!name.empty() && Fold(name) != Fold(platform::ComputerNameSetting()))
    return ERROR_BAD_NETPATH;
  Target target;
  DWORD error = Resolve(key, &target);
  if (error != ERROR_SUCCESS) return error;
  // Asking for MAXIMUM_ALLOWED gives whatever the thread's token has, so the access check cannot
  // refuse. The handle stays with the instance in force now, while a predefined key is resolved
  // anew at each call.
  return MakeHandle(target, target.id, target.depth, platform::registry::kMaximumAllowed, result);
}
