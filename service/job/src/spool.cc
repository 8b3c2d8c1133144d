// Spool directories and their spool keys (see spool.h).
#include "job/spool.h"

#include <set>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/token.h"
#include "queue/name_key.h"
#include "queue/registry_values.h"

namespace job {
namespace {

constexpr DWORD kDirNameBuffer = 260;
constexpr DWORD kAttemptPauseMs = 500;

// A descriptor whose DACL grants the service's own account everything and, with `traverse`,
// everyone the passage through (no listing, no adding): the spool root gets that, a job's
// directory only the first. Kept in *storage.
PSECURITY_DESCRIPTOR ServiceOnlyDescriptor(bool traverse, std::vector<BYTE>* storage) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  BYTE user[256];
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  if (!ok) return nullptr;
  PSID service = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
    return nullptr;
  constexpr DWORD kAclSize = 256;
  storage->assign(SECURITY_DESCRIPTOR_MIN_LENGTH + kAclSize, 0);
  PSECURITY_DESCRIPTOR sd = storage->data();
  PACL acl = reinterpret_cast<PACL>(storage->data() + SECURITY_DESCRIPTOR_MIN_LENGTH);
  constexpr DWORD kTraverse = 0x0020;
  ok = InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) &&
       InitializeAcl(acl, kAclSize, ACL_REVISION) &&
       AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, service) &&
       (!traverse || AddAccessAllowedAce(acl, ACL_REVISION, kTraverse, everyone)) &&
       SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE);
  FreeSid(everyone);
  return ok ? sd : nullptr;
}

// Makes a directory that only the service may list and change (`traverse`: that others may pass).
bool MakePrivateDirectory(const std::string& path, bool traverse) {
  std::vector<BYTE> storage;
  PSECURITY_DESCRIPTOR sd = ServiceOnlyDescriptor(traverse, &storage);
  if (!sd) return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  return CreateDirectoryA(path.c_str(), &attributes);
}

std::string SpoolKeyOf(const char* job_id) { return std::string(kSpoolKey) + "\\" + job_id; }

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes the directory `path` (without its trailing backslash); true when it exists afterwards.
bool MakeDirectory(const std::string& path) {
  if (MakePrivateDirectory(path, false)) return true;
  DWORD error = GetLastError();
  if (IsDirectory(path)) return true;
  SetLastError(error ? error : ERROR_PATH_NOT_FOUND);
  return false;
}

std::string LastComponent(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Every DirName of the spool keys, as NameKeys; false when the spool key cannot be opened.
bool OwnedNames(std::set<std::string>* names) {
  HKEY spool = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSpoolKey, 0, KEY_READ, &spool) != ERROR_SUCCESS)
    return false;
  std::vector<char> name(128);
  for (DWORD index = 0;;) {
    DWORD size = static_cast<DWORD>(name.size() - 1);
    LONG result =
        RegEnumKeyExA(spool, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) {
      name.resize(name.size() * 2);
      continue;
    }
    if (result != ERROR_SUCCESS) break;
    ++index;
    HKEY job_key = nullptr;
    if (RegOpenKeyExA(spool, std::string(name.data(), size).c_str(), 0, KEY_QUERY_VALUE,
                      &job_key) != ERROR_SUCCESS)
      continue;
    std::string dir;
    bool present = false;
    if (regval::ReadString(job_key, "DirName", &dir, &present) && present)
      names->insert(queue::NameKey(dir.c_str()));
    RegCloseKey(job_key);
  }
  RegCloseKey(spool);
  return true;
}

}  // namespace

BOOL CreateSpoolDirectory(const char* job_id, std::string* path) {
  path->clear();
  BatchServer* server = TheServer();
  if (!job_id || !*job_id || !server || server->spool_root().empty())
    return platform::Fail(ERROR_INVALID_PARAMETER);
  const std::string root = server->spool_root();
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SpoolKeyOf(job_id).c_str(), 0,
                                const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, &disposition);
  if (result != ERROR_SUCCESS) return platform::Fail(static_cast<DWORD>(result));

  std::string dir;
  bool present = false;
  if (disposition == REG_OPENED_EXISTING_KEY &&
      regval::ReadString(key, "DirName", &dir, &present) && present && !dir.empty() &&
      dir.size() < kDirNameBuffer) {
    std::string found = root + "\\" + dir;
    bool made = MakeDirectory(found);
    DWORD error = GetLastError();
    RegCloseKey(key);
    if (!made) return platform::Fail(error);
    *path = found + "\\";
    return TRUE;
  }

  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) Sleep(kAttemptPauseMs);
    char temp[MAX_PATH] = {};
    if (!GetTempFileNameA(root.c_str(), "JOB", 0, temp)) {
      error = GetLastError();
      continue;
    }
    std::string name = LastComponent(temp);
    // The same form as a directory found again: the root, a backslash and the name.
    std::string made_path = root + "\\" + name;
    result = regval::WriteString(key, "DirName", name.c_str());
    DeleteFileA(temp);
    if (result != ERROR_SUCCESS) {
      error = static_cast<DWORD>(result);
      continue;
    }
    if (!MakePrivateDirectory(made_path, false)) {
      // The directory must be there: without it the job could not hold its files.
      error = GetLastError();
      continue;
    }
    *path = made_path + "\\";
    RegCloseKey(key);
    return TRUE;
  }
  RegCloseKey(key);
  return platform::Fail(error);
}

BOOL CreateSpoolRoot(const std::string& root) {
  if (MakePrivateDirectory(root, true)) return TRUE;
  return IsDirectory(root) ? TRUE : FALSE;
}

void DeleteSpoolKey(const char* job_id) {
  if (job_id && *job_id) RegDeleteKeyA(HKEY_LOCAL_MACHINE, SpoolKeyOf(job_id).c_str());
}

BOOL IsSpoolDirectoryOwned(const char* name) {
  std::set<std::string> names;
  if (!OwnedNames(&names)) return TRUE;
  return names.count(queue::NameKey(name)) ? TRUE : FALSE;
}

void DeleteDirectoryTree(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((path + "*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string entry = path + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        DeleteDirectoryTree(entry + "\\");
        continue;
      }
      if (DeleteFileA(entry.c_str())) continue;
      SetFileAttributesA(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileA(entry.c_str())) break;
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  std::string directory = path;
  if (!directory.empty() && (directory.back() == '\\' || directory.back() == '/'))
    directory.pop_back();
  RemoveDirectoryA(directory.c_str());
}

void CleanSpoolRoot(const std::string& root) {
  // The owners are read once for the whole sweep, not once for each directory.
  std::set<std::string> owned;
  if (!OwnedNames(&owned)) return;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((root + "\\JOB*.*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> unowned;
  do {
    std::string name = found.cFileName;
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name.empty() || name[0] == '.')
      continue;
    if (!owned.count(queue::NameKey(name.c_str()))) unowned.push_back(name);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  for (const std::string& name : unowned) {
    std::string path = root + "\\" + name + "\\";
    ReportEventText(kDebugHousekeeping, EVENTLOG_INFORMATION_TYPE, kEventSpoolDirectoryDeleted,
                    nullptr, 0, {path.c_str()}, nullptr);
    DeleteDirectoryTree(path);
  }
}

}  // namespace job
