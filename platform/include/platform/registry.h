// The registry: a tree of keys holding typed values, kept durably in the instance's database.
// Every call returns a Win32 error code (ERROR_SUCCESS on success) and leaves the thread's last
// error alone. Every call may be made from any thread; a key handle may be shared by threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef ACCESS_MASK REGSAM;

// The predefined keys. They need no opening and closing them does nothing.
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// Value types. Data is kept exactly as given; the type is a label the caller reads back.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Access rights of a key handle.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE 0x00020019u
#define KEY_ALL_ACCESS 0x000F003Fu

// Options of RegCreateKeyExA.
#define REG_OPTION_RESERVED 0x00000000u
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_OPTION_CREATE_LINK 0x00000002u
#define REG_OPTION_BACKUP_RESTORE 0x00000004u

// Dispositions of RegCreateKeyExA.
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Limits on names, in characters without the terminating NUL.
#define REG_MAX_KEY_NAME 255u
#define REG_MAX_VALUE_NAME 16383u
// How many levels of keys a tree may have below its predefined key.
#define REG_MAX_KEY_DEPTH 512u

// Opens `sub_key` (one or more names separated by backslashes, created where missing) under `key`.
// An empty or null `sub_key` opens `key` itself again. `reserved` must be 0. `options` is
// REG_OPTION_NON_VOLATILE or REG_OPTION_VOLATILE (a volatile key and its subkeys, which must be
// volatile too, are gone after the machine restarts). `class_name` is stored with a key created
// new. On success *result is a new handle with `desired` access, to be closed with RegCloseKey, and
// *disposition (when not null) tells REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// Errors: ERROR_INVALID_HANDLE (bad key), ERROR_KEY_DELETED (key was deleted), ERROR_ACCESS_DENIED
// (a new key is needed and the handle lacks KEY_CREATE_SUB_KEY), ERROR_BAD_PATHNAME (a name that
// starts with a backslash or has an empty part), ERROR_INVALID_PARAMETER (reserved, options, a
// name longer than REG_MAX_KEY_NAME, a new key deeper than REG_MAX_KEY_DEPTH levels below
// HKEY_LOCAL_MACHINE or HKEY_USERS), ERROR_CHILD_MUST_BE_VOLATILE, and storage errors
// (ERROR_REGISTRY_IO_FAILED, ERROR_DISK_FULL, ERROR_REGISTRY_CORRUPT).
LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result,
                     LPDWORD disposition);

// Opens an existing `sub_key` under `key` (a leading backslash is ignored; null or empty opens
// `key` itself again). `options` must be 0. ERROR_FILE_NOT_FOUND when a name on the way is missing.
LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result);

// Closes a handle from RegCreateKeyExA, RegOpenKeyExA or RegConnectRegistryA. The predefined keys
// close harmlessly; a handle closed before gives ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY key);

// Stores value `name` (null or empty: the key's unnamed value) of `type` with `size` bytes of
// `data` as one committed transaction: when the call returns ERROR_SUCCESS the value survives a
// crash of the process (see the "registrysync" setting for power loss). A null `data` with a
// non-zero size is ERROR_NOACCESS; size 0 stores a value with no data. Needs KEY_SET_VALUE.
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);

// Reads value `name`. `reserved` must be null. *type (when not null) receives the type. With a
// null `data`, *size receives the data size. With a buffer, *size is its size on entry and the
// data size on return; a buffer that is too small gives ERROR_MORE_DATA with the needed size in
// *size. A missing value gives ERROR_FILE_NOT_FOUND. Needs KEY_QUERY_VALUE.
LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);

// Removes value `name`; ERROR_FILE_NOT_FOUND when it does not exist. Needs KEY_SET_VALUE.
LONG RegDeleteValueA(HKEY key, LPCSTR name);

// Deletes `sub_key` under `key` with its values. A key that has subkeys is refused with
// ERROR_ACCESS_DENIED; handles still open to the deleted key fail with ERROR_KEY_DELETED.
LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key);

// The subkey at `index` (from 0) in name order, ignoring case. *name_size is the buffer size in
// characters on entry and the name length without its NUL on return; a short buffer gives
// ERROR_MORE_DATA. `class_name`/`class_size` work the same way and may be null; so may
// `last_write`. ERROR_NO_MORE_ITEMS after the last subkey. Deleting the key just returned and
// asking again for the same index gives the next key. Needs KEY_ENUMERATE_SUB_KEYS.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPSTR class_name, LPDWORD class_size, PFILETIME last_write);

// The value at `index` (from 0) in the order the values were first written. The name buffer works
// as in RegEnumKeyExA, the type and data as in RegQueryValueExA. ERROR_NO_MORE_ITEMS after the
// last. Needs KEY_QUERY_VALUE.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size);

// Facts about a key; every out pointer may be null. Lengths are in characters without the NUL
// (the longest value data in bytes). Keys carry no security descriptor: its size is 0.
LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD reserved,
                      LPDWORD sub_keys, LPDWORD max_sub_key_length, LPDWORD max_class_length,
                      LPDWORD values, LPDWORD max_value_name_length, LPDWORD max_value_length,
                      LPDWORD security_descriptor_size, PFILETIME last_write);

// A handle to `key` (HKEY_LOCAL_MACHINE or HKEY_USERS) of computer `machine`. Null, empty or this
// computer's name (with or without a leading "\\") is the local registry; any other computer is
// refused with ERROR_BAD_NETPATH, as remote administration does not exist yet.
LONG RegConnectRegistryA(LPCSTR machine, HKEY key, PHKEY result);

// Mounts the hive file `file` (a registry database of its own, made empty when it does not exist)
// as `sub_key` (one name) under HKEY_USERS, for this process. The caller's token must have
// SeRestorePrivilege enabled (else ERROR_PRIVILEGE_NOT_HELD). ERROR_ALREADY_EXISTS when that name
// is taken, ERROR_NOT_REGISTRY_FILE for a file that is not a hive.
LONG RegLoadKeyA(HKEY key, LPCSTR sub_key, LPCSTR file);

// Unmounts the hive `sub_key` under HKEY_USERS (SeRestorePrivilege needed as for loading).
// ERROR_ACCESS_DENIED while handles to keys in it
// are still open; ERROR_FILE_NOT_FOUND when no hive of that name is loaded.
LONG RegUnLoadKeyA(HKEY key, LPCSTR sub_key);

namespace platform {

// One value of a key in QueryRegistryValues and UpdateRegistryValues.
struct RegistryValue {
  std::string name;        // given by the caller
  bool present = false;    // whether the value exists
  DWORD type = REG_NONE;   // its type when present
  std::vector<BYTE> data;  // its data when present
};

// Reads the values named in `values` of `key` as one state of the registry: no change made by
// anyone (this or another process) falls between the reads. Fills present, type and data of each
// entry (a missing value is not an error). Needs KEY_QUERY_VALUE.
LONG QueryRegistryValues(HKEY key, std::vector<RegistryValue>* values);

// Changes several values of `key` in one transaction, read-modify-write: the values named in
// `values` are read inside a write transaction of the registry and handed to `update`, which may
// change them (type and data) or drop them (present false); when it returns ERROR_SUCCESS every
// entry is written back (dropped ones deleted) and the transaction commits, so all the changes
// survive a crash together or none does. Any other result of `update` rolls everything back and is
// returned. Writers of the registry, in every process, wait for each other, so two callers never
// both base a change on the same reading. `update` runs with the registry's write lock held: it
// may read the registry (it sees what was committed before this transaction) but must not write
// it. Needs KEY_QUERY_VALUE and KEY_SET_VALUE.
LONG UpdateRegistryValues(HKEY key, std::vector<RegistryValue>* values,
                          const std::function<LONG(std::vector<RegistryValue>&)>& update);

// Checks the instance's registry database (SQLite's integrity and foreign-key checks). Returns
// ERROR_SUCCESS when it is sound; otherwise the error, with the findings in *problems.
LONG CheckRegistryIntegrity(std::string* problems);

// One value of a key, as ReadAllRegistryValues hands it out.
struct StoredRegistryValue {
  std::string name;
  DWORD type;
  std::string data;
};

// Every value of `key` at once, in name order ignoring case, read in one step: for loaders that
// take a whole key, where a query per value would cost a read of the database each. Needs
// KEY_QUERY_VALUE; ERROR_KEY_DELETED for a deleted key.
LONG ReadAllRegistryValues(HKEY key, std::vector<StoredRegistryValue>* values);

// The names of every subkey of `key`, in enumeration order, read in one step: for loaders that
// walk a key of many subkeys. Needs KEY_ENUMERATE_SUB_KEYS.
LONG ReadRegistrySubkeyNames(HKEY key, std::vector<std::string>* names);

// Write batches: a request's registry writes committed as one transaction.
//
// BeginRegistryBatch opens a batch on the calling thread (or nests in the open one). Until the
// outermost commit or abandon, the thread's RegCreateKeyExA, RegSetValueExA, RegDeleteValueA and
// RegDeleteKeyA on the instance's registry (the database of its first write) are checked (handle,
// access, names) and kept in the batch instead of being written: they return ERROR_SUCCESS and
// nothing reaches the database. The thread's own RegOpenKeyExA, RegCreateKeyExA and
// RegQueryValueExA see the batch's keys and values; its enumerations, QueryRegistryValues and
// ReadAllRegistryValues, and every other thread see the committed state only. A key the batch
// makes exists for other threads from the commit on; before it, their calls on a handle to it
// fail as on a deleted key. UpdateRegistryValues and writes to another database (a loaded hive)
// are not batched: they commit at once.
//
// CommitRegistryBatch applies the batch's writes in order as one transaction, committed together
// with the transactions other threads queue at the same time (one commit for all of them); when
// it returns ERROR_SUCCESS every write is durable as `registrysync` says, otherwise none is (the
// first failing write's error: ERROR_KEY_DELETED for a key deleted meanwhile, a storage error;
// ERROR_CANCELLED when a nested batch was abandoned). A nested commit only closes its level.
// ERROR_INVALID_FUNCTION when no batch is open. Handles to keys the batch made stop working when
// the commit fails (ERROR_KEY_DELETED).
//
// AbandonRegistryBatch drops the batch's writes (a nested abandon makes the outer commit fail).
LONG BeginRegistryBatch();
LONG CommitRegistryBatch();
void AbandonRegistryBatch();
bool IsRegistryBatchOpen();

// Opens a batch for its scope: Commit() commits it; leaving the scope without a commit abandons.
class RegistryBatch {
 public:
  RegistryBatch() { BeginRegistryBatch(); }
  ~RegistryBatch() {
    if (open_) AbandonRegistryBatch();
  }
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;
  LONG Commit() {
    if (!open_) return ERROR_INVALID_FUNCTION;
    open_ = false;
    return CommitRegistryBatch();
  }
  void Abandon() {
    if (open_) AbandonRegistryBatch();
    open_ = false;
  }

 private:
  bool open_ = true;
};

}  // namespace platform

#pragma GCC visibility pop
