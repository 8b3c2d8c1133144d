// Profiles: the profile-list entries that name each account's hive, the drive form of the paths
// they hold, the text form of SIDs, and the domain-controller query of a computer in no domain.
#include "platform/profile.h"

#include <sys/stat.h>

#include <cstring>

#include "core/syscall_table.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/memory.h"
#include "security/account_internal.h"
#include "security/token_internal.h"

namespace platform {

// Picks the drive whose root is the longest one holding the path. With D at "/srv/data/",
// "/srv/data/a/b" becomes "D:\a\b", and "/srv/data" itself becomes "D:\". Text that is not an
// absolute POSIX path is returned unchanged.
std::string DrivePathFromPosix(const std::string& posix) {
  if (posix.empty() || posix[0] != '/') return posix;
  auto map = DriveMap();
  char best = 0;
  size_t best_length = 0;
  // Runs C to Z, then A and B. Only a strictly longer root replaces the choice, so on a tie the
  // earlier letter wins and C is preferred.
  for (char letter = 'C';; letter = letter == 'Z' ? 'A' : static_cast<char>(letter + 1)) {
    auto it = map.find(letter);
    // A letter without a mapping, or with an empty one, counts as rooted at "/".
    std::string root = it != map.end() && !it->second.empty() ? it->second : "/";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The character after the root must be a slash, so a root of "/srv/data" does not hold
    // "/srv/data2/x".
    bool holds = root == "/" || posix == root ||
                 (posix.compare(0, root.size(), root) == 0 && posix[root.size()] == '/');
    // The root "/" counts as length 0, so the path keeps its leading slash: "/home/ann" on C
    // becomes "C:\home\ann".
    size_t length = root == "/" ? 0 : root.size();
    if (holds && (!best || length > best_length)) {
      best = letter;
      best_length = length;
    }
    if (letter == 'B') break;
  }
  if (!best) return posix;
  std::string rest = posix.substr(best_length);
  for (char& c : rest)
    if (c == '/') c = '\\';
  if (rest.empty()) rest = "\\";
  return std::string(1, best) + ":" + rest;
}

// Byte 0 is the revision, byte 1 the number of sub-authorities, bytes 2 to 7 the authority with
// its high byte first. The bytes 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0 give "S-1-5-18" on a
// little-endian host. An invalid SID gives an empty string.
std::string SidText(PSID sid) {
  if (!sid || !SidBytesValid(sid)) return "";
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  std::string text = "S-" + std::to_string(bytes[0]) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < bytes[1]; ++i) {
    DWORD part;
    // Copied rather than read through a pointer, since the SID need not be aligned for a DWORD.
    std::memcpy(&part, bytes + 8 + 4 * i, sizeof part);
    text += "-" + std::to_string(part);
  }
  return text;
}

LONG EnsureUserProfile(PSID sid, std::string* subkey) {
  std::string name = SidText(sid);
  if (name.empty()) return ERROR_INVALID_SID;
  // Set before the registry is touched, so the caller has the name even when a later step fails.
  if (subkey) *subkey = name;
  HKEY list = nullptr;
  LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, PROFILE_LIST_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &list, nullptr);
  if (error != ERROR_SUCCESS) return error;
  HKEY entry = nullptr;
  DWORD disposition = 0;
  error = RegCreateKeyExA(list, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry,
                          &disposition);
  RegCloseKey(list);
  if (error != ERROR_SUCCESS) return error;
  // An entry is complete once it names its hive: a later logon keeps it as it is (the
  // administrator may have moved the hive).
  DWORD size = 0;
  if (RegQueryValueExA(entry, PROFILE_IMAGE_PATH_VALUE, nullptr, nullptr, nullptr, &size) ==
      ERROR_SUCCESS) {
    RegCloseKey(entry);
    return ERROR_SUCCESS;
  }
  std::string folder = InstancePath("profiles");
  ProcessFileCredentials as_service;  // the folder is the service's, whoever the thread is
  // A folder that exists already is the normal case after the first profile.
  if (sys::Mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    RegCloseKey(entry);
    return static_cast<LONG>(Win32FromErrno(errno, ErrnoContext::kPath));
  }
  std::string hive = DrivePathFromPosix(folder + "/" + name + ".hive");
  // The SID goes in first and the hive path last, because the path marks the entry as complete. If
  // either write fails, the next call finds no path and fills the entry again.
  error = RegSetValueExA(entry, PROFILE_SID_VALUE, 0, REG_BINARY, static_cast<const BYTE*>(sid),
                         GetLengthSid(sid));
  if (error == ERROR_SUCCESS)
    error = RegSetValueExA(entry, PROFILE_IMAGE_PATH_VALUE, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(hive.c_str()),
                           static_cast<DWORD>(hive.size() + 1));
  RegCloseKey(entry);
  return error;
}

}  // namespace platform

// The answer is always a failure: a bad path for a server that is not this computer, otherwise no
// controller found. *buffer is null in both cases.
NET_API_STATUS NetGetDCName(LPCWSTR server, LPCWSTR, LPBYTE* buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (server && *server) {
    std::string name;
    const WCHAR* p = server;
    // The server may be given with or without its leading backslashes.
    if (p[0] == u'\\' && p[1] == u'\\') p += 2;
    for (; *p; ++p) {
      // The name is compared as bytes, so a unit beyond ASCII is refused rather than truncated
      // into a different character.
      if (*p > 0x7F) return ERROR_BAD_NETPATH;
      name += static_cast<char>(*p);
    }
    if (!platform::IsLocalSystemName(name.c_str())) return ERROR_BAD_NETPATH;
  }
  return NERR_DCNotFound;
}

// Null is accepted and succeeds, so the null buffer left by NetGetDCName can be passed straight
// in.
NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  if (buffer) LocalFree(buffer);
  return NERR_Success;
}
