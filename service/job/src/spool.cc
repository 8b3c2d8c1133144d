// Spool directories and their spool keys (see spool.h).
#include "job/spool.h"

#include <atomic>
#include <set>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/time.h"
#include "platform/token.h"
#include "queue/name_key.h"
#include "queue/registry_values.h"
#include "spool_pool.h"

namespace job {
namespace {

constexpr DWORD kDirNameBuffer = 260;
// The numbers of GetTempFileNameA's names (0 is not one).
constexpr DWORD kTempNumbers = 0x10000;
// Where the next new directory's number is tried first (seeded apart for each process).
std::atomic<DWORD> g_next_number{(GetTickCount() ^ (GetCurrentProcessId() << 8)) % kTempNumbers};

constexpr DWORD kListDirectory = 0x0001;
constexpr DWORD kTraverse = 0x0020;
constexpr DWORD kReadAttributes = 0x0080;
// What a job's owner may do in its spool directory and with the files there: read, never write.
constexpr DWORD kOwnerReading =
    kListDirectory | kTraverse | kReadAttributes | GENERIC_READ | GENERIC_EXECUTE;
constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The service's own account SID in *sid.
bool ServiceSid(std::vector<BYTE>* sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE user[256];
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  if (!ok) return false;
  PSID service = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  sid->assign(static_cast<BYTE*>(service), static_cast<BYTE*>(service) + GetLengthSid(service));
  return true;
}

struct Grant {
  PSID sid;
  DWORD mask;
  BYTE flags;
};

// A descriptor whose DACL grants the service's own account `service_mask` (everything, and
// inherited, unless told) and each of `others` its rights, kept in *storage.
PSECURITY_DESCRIPTOR DescriptorGranting(const std::vector<Grant>& others,
                                        std::vector<BYTE>* storage, std::vector<BYTE>* service,
                                        DWORD service_mask = GENERIC_ALL,
                                        BYTE service_flags = kInherited) {
  if (!ServiceSid(service)) return nullptr;
  constexpr DWORD kAclSize = 512;
  storage->assign(SECURITY_DESCRIPTOR_MIN_LENGTH + kAclSize, 0);
  PSECURITY_DESCRIPTOR sd = storage->data();
  PACL acl = reinterpret_cast<PACL>(storage->data() + SECURITY_DESCRIPTOR_MIN_LENGTH);
  bool ok = InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) &&
            InitializeAcl(acl, kAclSize, ACL_REVISION) &&
            AddAccessAllowedAceEx(acl, ACL_REVISION, service_flags, service_mask, service->data());
  for (const Grant& grant : others)
    ok = ok && AddAccessAllowedAceEx(acl, ACL_REVISION, grant.flags, grant.mask, grant.sid);
  ok = ok && SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE);
  return ok ? sd : nullptr;
}

// The spool root's descriptor: the service, and everyone's passage (no listing, no adding).
PSECURITY_DESCRIPTOR RootDescriptor(std::vector<BYTE>* storage, std::vector<BYTE>* service,
                                    std::vector<BYTE>* everyone) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID made = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &made))
    return nullptr;
  everyone->assign(static_cast<BYTE*>(made), static_cast<BYTE*>(made) + GetLengthSid(made));
  FreeSid(made);
  return DescriptorGranting({{everyone->data(), kTraverse, 0}}, storage, service);
}

// The SID of the local account `account` ("DOMAIN\\name") in `sid`; LookupAccountNameA's error.
bool AccountSid(const char* account, BYTE* sid, DWORD size) {
  char domain[256];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  return LookupAccountNameA(nullptr, account, sid, &size, domain, &domain_size, &use);
}

std::string SpoolKeyOf(const char* job_id) { return std::string(kSpoolKey) + "\\" + job_id; }

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes the directory `path` (without its trailing backslash); true when it exists afterwards.
bool MakeDirectory(const std::string& path) {
  if (MakePrivateDirectory(path)) return true;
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

bool MakePrivateDirectory(const std::string& path) {
  std::vector<BYTE> storage, service;
  PSECURITY_DESCRIPTOR sd = DescriptorGranting({}, &storage, &service);
  if (!sd) return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  return CreateDirectoryA(path.c_str(), &attributes);
}

bool MakeEmptyFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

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

  // A new name: GetTempFileNameA's form for the next free number, taken by making the directory
  // itself (a temporary file made and deleted for each job would cost the file system an inode
  // allocated and freed per submission).
  DWORD error = ERROR_FILE_EXISTS;
  for (DWORD attempt = 0; attempt < kTempNumbers; ++attempt) {
    UINT number = static_cast<UINT>(g_next_number.fetch_add(1) % kTempNumbers);
    if (number == 0) continue;
    char temp[MAX_PATH] = {};
    if (!GetTempFileNameA(root.c_str(), "JOB", number, temp)) {
      error = GetLastError();
      break;
    }
    std::string name = LastComponent(temp);
    // The same form as a directory found again: the root, a backslash and the name.
    std::string made_path = root + "\\" + name;
    result = regval::WriteString(key, "DirName", name.c_str());
    if (result != ERROR_SUCCESS) {
      error = static_cast<DWORD>(result);
      break;
    }
    // A ready directory of the pool when there is one, else one made now.
    bool made = TakeReadyDirectory(made_path);
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) made = MakePrivateDirectory(made_path);
    if (made) {
      *path = made_path + "\\";
      RegCloseKey(key);
      return TRUE;
    }
    error = GetLastError();
    // The directory must be there: without it the job could not hold its files.
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  RegCloseKey(key);
  return platform::Fail(error);
}

BOOL CreateSpoolRoot(const std::string& root) {
  std::vector<BYTE> storage, service, everyone;
  PSECURITY_DESCRIPTOR sd = RootDescriptor(&storage, &service, &everyone);
  if (!sd) return FALSE;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  if (CreateDirectoryA(root.c_str(), &attributes)) return TRUE;
  if (!IsDirectory(root)) return FALSE;
  // A root made before (or by hand) is narrowed to the same access.
  SetFileSecurityA(root.c_str(), DACL_SECURITY_INFORMATION, sd);
  return TRUE;
}

BOOL CreateSpoolFile(const std::string& path, const char* account) {
  if (!account || !*account || path.empty()) return platform::Fail(ERROR_INVALID_PARAMETER);
  BYTE owner[SECURITY_MAX_SID_SIZE];
  if (!AccountSid(account, owner, sizeof owner)) return FALSE;
  bool made = TakeReadyFile(path) || MakeEmptyFile(path);
  // A file left there (in a directory found again) goes: the new one is for this owner alone.
  if (!made && (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)) {
    if (!DeleteFileA(path.c_str())) return FALSE;
    made = TakeReadyFile(path) || MakeEmptyFile(path);
  }
  if (!made) return FALSE;
  // What a file made in the granted directory would inherit, as the file's own: the service
  // reads and writes it, the owner reads it (no one executes a script file itself).
  std::vector<BYTE> storage, service;
  PSECURITY_DESCRIPTOR sd = DescriptorGranting({{owner, GENERIC_READ, 0}}, &storage, &service,
                                               GENERIC_READ | GENERIC_WRITE, 0);
  if (sd && SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd)) return TRUE;
  DWORD error = sd ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
  // Without ACLs the file keeps its mode, in a directory only the service (and, where the file
  // system has ACLs, the owner) may enter.
  if (error == ERROR_NOT_SUPPORTED) return platform::Fail(error);
  DeleteFileA(path.c_str());
  return platform::Fail(error);
}

BOOL GrantSpoolDirectory(const std::string& path, const char* account) {
  if (!account || !*account || path.empty()) return platform::Fail(ERROR_INVALID_PARAMETER);
  BYTE owner[SECURITY_MAX_SID_SIZE];
  if (!AccountSid(account, owner, sizeof owner)) return FALSE;
  std::vector<BYTE> storage, service;
  PSECURITY_DESCRIPTOR sd =
      DescriptorGranting({{owner, kOwnerReading, kInherited}}, &storage, &service);
  if (!sd) return FALSE;
  std::string directory = path;
  if (directory.size() > 1 && (directory.back() == '\\' || directory.back() == '/'))
    directory.pop_back();
  return SetFileSecurityA(directory.c_str(), DACL_SECURITY_INFORMATION, sd);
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
