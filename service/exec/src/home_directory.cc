// The home directory of a job's owner: the logon record's, else a default under the system drive.
#include <string>

#include "exec/job_environment.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/nls.h"
#include "platform/profile.h"
#include "platform/system.h"

namespace exec {
namespace {

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory test alone would accept a missing
  // path.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

BOOL Copy(const std::string& text, char* buffer, size_t size) {
  // The extra 1 is for the terminating NUL: 16 characters need a size of 17.
  if (!buffer || text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return TRUE;
}

}  // namespace

BOOL GetHomeDirectory(const MSV1_0_INTERACTIVE_PROFILE* profile, char* buffer, size_t size) {
  if (profile && profile->HomeDirectory.Length > 0 && profile->HomeDirectory.Buffer) {
    // Length counts bytes, not characters, so 20 bytes are 10 characters; passing the count means
    // the text needs no terminator.
    int chars = profile->HomeDirectory.Length / sizeof(WCHAR);
    int need = WideCharToMultiByte(CP_ACP, 0, profile->HomeDirectory.Buffer, chars, nullptr, 0,
                                   nullptr, nullptr);
    std::string home(need > 0 ? need : 0, '\0');
    if (need > 0) {
      WideCharToMultiByte(CP_ACP, 0, profile->HomeDirectory.Buffer, chars, home.data(), need,
                          nullptr, nullptr);
    }
    return Copy(home, buffer, size);
  }
  if (!buffer || size < 17) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  UINT need = GetWindowsDirectoryA(nullptr, 0);
  std::string windows(need, '\0');
  // The first call's size includes the NUL, while a successful second call returns the length
  // without it; a result of `need` or more means the path did not fit.
  if (need == 0 || GetWindowsDirectoryA(windows.data(), need) >= need) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Cuts the string at its first NUL, dropping the terminator that was counted in its size.
  windows.assign(windows.c_str());
  if (!windows.empty() && windows[0] == '/') windows = platform::DrivePathFromPosix(windows);
  if (windows.size() < 3 || windows[1] != ':') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string root = windows.substr(0, 3);
  for (const std::string& candidate : {root + "users\\default", root + "users", root}) {
    if (IsDirectory(candidate)) return Copy(candidate, buffer, size);
  }
  SetLastError(ERROR_PATH_NOT_FOUND);
  return FALSE;
}

}  // namespace exec
