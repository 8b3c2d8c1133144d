// Hives: registry database files of their own that a process mounts under HKEY_USERS of its
// instance with RegLoadKeyA and removes with RegUnLoadKeyA; and the integrity check.
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/security.h"
#include "platform/token.h"
#include "registry/registry_keys.h"

namespace platform::registry {
namespace {

// The users root of the key given to the hive calls: HKEY_USERS or a handle to it.
DWORD UsersTarget(HKEY key, Target* target) {
  DWORD error = Resolve(key, target);
  if (error != ERROR_SUCCESS) return error;
  return target->IsUsersRoot() ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD HiveName(LPCSTR sub_key, std::string_view* name) {
  if (!sub_key || !*sub_key) return ERROR_INVALID_PARAMETER;
  *name = sub_key;
  if (name->find('\\') != std::string_view::npos || name->size() > REG_MAX_KEY_NAME)
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Loading and unloading hives needs the restore privilege enabled in the caller's token (the
// thread's when it impersonates, else the process's). The last error is left as it was.
bool HoldsRestorePrivilege() {
  DWORD saved = GetLastError();
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    SetLastError(saved);
    return false;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::vector<BYTE> buffer(size + sizeof(TOKEN_PRIVILEGES));
  bool ok = false;
  if (GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &size)) {
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      LUID_AND_ATTRIBUTES entry;
      std::memcpy(&entry, &privileges->Privileges[i], sizeof entry);
      if (entry.Luid.LowPart == SE_RESTORE_PRIVILEGE && entry.Luid.HighPart == 0)
        ok = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  CloseHandle(token);
  SetLastError(saved);
  return ok;
}

// The POSIX path of a hive file name: a drive prefix goes through the drive map, backslashes
// separate as slashes do.
std::string HivePath(std::string_view file) {
  std::string path;
  if (file.size() >= 2 && file[1] == ':' && std::isalpha(static_cast<unsigned char>(file[0]))) {
    auto drives = DriveMap();
    auto it = drives.find(static_cast<char>(std::toupper(static_cast<unsigned char>(file[0]))));
    path = it != drives.end() ? it->second : "/";
    file.remove_prefix(2);
  }
  for (char c : file) path += c == '\\' ? '/' : c;
  return path;
}

}  // namespace
}  // namespace platform::registry

using namespace platform::registry;

LONG RegLoadKeyA(HKEY key, LPCSTR sub_key, LPCSTR file) {
  Target target;
  DWORD error = UsersTarget(key, &target);
  if (error != ERROR_SUCCESS) return error;
  std::string_view name;
  error = HiveName(sub_key, &name);
  if (error != ERROR_SUCCESS) return error;
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  if (!HoldsRestorePrivilege()) return ERROR_PRIVILEGE_NOT_HELD;
  std::string fold = Fold(name);
  {
    std::lock_guard<std::mutex> guard(target.instance->mounts_lock);
    if (target.instance->mounts.count(fold)) return ERROR_ALREADY_EXISTS;
  }
  KeyId existing = 0;
  error = target.store->FindChild(kUsersRoot, name, &existing);
  if (error == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
  if (error != ERROR_FILE_NOT_FOUND) return error;
  std::shared_ptr<Store> hive;
  error = Store::Open(HivePath(file), Store::Kind::kHive, &hive);
  if (error != ERROR_SUCCESS) return error;
  std::lock_guard<std::mutex> guard(target.instance->mounts_lock);
  auto [it, added] = target.instance->mounts.emplace(fold, Mount{std::string(name), hive});
  return added ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

LONG RegUnLoadKeyA(HKEY key, LPCSTR sub_key) {
  Target target;
  DWORD error = UsersTarget(key, &target);
  if (error != ERROR_SUCCESS) return error;
  std::string_view name;
  error = HiveName(sub_key, &name);
  if (error != ERROR_SUCCESS) return error;
  if (!HoldsRestorePrivilege()) return ERROR_PRIVILEGE_NOT_HELD;
  std::lock_guard<std::mutex> guard(target.instance->mounts_lock);
  auto it = target.instance->mounts.find(Fold(name));
  if (it == target.instance->mounts.end()) return ERROR_FILE_NOT_FOUND;
  if (it->second.hive->open_handles.load() > 0) return ERROR_ACCESS_DENIED;
  target.instance->mounts.erase(it);
  return ERROR_SUCCESS;
}

LONG platform::CheckRegistryIntegrity(std::string* problems) {
  std::string ignored;
  if (!problems) problems = &ignored;
  std::shared_ptr<Instance> instance;
  DWORD error = CurrentInstance(&instance);
  if (error != ERROR_SUCCESS) return error;
  return instance->store->IntegrityCheck(problems);
}
