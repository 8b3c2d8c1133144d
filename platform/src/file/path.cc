// Path translation: Win32 names (either separator, drive letters through the drive map, UNC
// network names) to the POSIX paths they stand for, GetFullPathNameA, and the ENOENT reading that
// tells a missing file from a missing directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/syscall_table.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/instance.h"

namespace sys = platform::sys;

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Components of `text` with "." dropped and ".." taking one component back (never above the start).
std::vector<std::string> NormalizedComponents(const std::string& text) {
  // "a/./b//../c" becomes "a", "c": the empty part between doubled separators and the "." are
  // dropped, and ".." removes "b".
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (current.empty() || current == ".") {
    } else if (current == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(current);
    }
    current.clear();
  };
  for (char c : text) {
    if (IsSeparator(c))
      flush();
    else
      current += c;
  }
  // The last component has no separator behind it, so it has to be flushed here.
  flush();
  return parts;
}

// Puts separators only between parts, so callers add any leading or trailing one themselves. No
// parts give an empty string.
std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The tests run left to right and stop at the first mismatch, so a shorter string is never read
// past its terminating null.
bool HasLongPathPrefix(const char* path) {
  return IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == '?' && IsSeparator(path[3]);
}

}  // namespace

bool ParseNetworkName(const char* path, NetworkName* name) {
  // `\\?\C:\x` also begins with two separators but names a local path, so it is not taken for a
  // host called "?".
  if (!IsSeparator(path[0]) || !IsSeparator(path[1]) || HasLongPathPrefix(path)) return false;
  *name = NetworkName();
  const char* p = path + 2;
  std::string host;
  while (*p && !IsSeparator(*p)) host += *p++;
  name->host = host;
  // A bare `\\HOST` is still a network name, with only `host` filled in and `local` left false.
  if (!*p) return true;
  ++p;
  std::string share;
  while (*p && !IsSeparator(*p)) share += *p++;
  // `p` is at the separator after the share, so p[1] is the first character of the pipe name.
  // `\\HOST\pipe\` names no pipe and leaves `is_pipe` false. Later separators stay part of the
  // name.
  if (EqualsIgnoringCase(share, "pipe") && *p && p[1]) {
    name->is_pipe = true;
    name->pipe_name = p + 1;
  }
  name->local = host == "." || EqualsIgnoringCase(host, ComputerNameSetting());
  return true;
}

// Translates only the spelling: "." and ".." are left in the result, and a relative name stays
// relative. `posix` is written only on success.
bool ToPosixPath(const char* path, std::string* posix) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  if (HasLongPathPrefix(path)) path += 4;
  if (!*path) return Fail(ERROR_PATH_NOT_FOUND);
  // Network names have no POSIX path, and "//tmp/x" counts as one as well, so a caller that
  // accepts pipes has to try ParseNetworkName first.
  if (IsSeparator(path[0]) && IsSeparator(path[1])) return Fail(ERROR_BAD_NETPATH);
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.size() >= 2 && text[1] == ':') {
    unsigned char letter = static_cast<unsigned char>(text[0]);
    if (!std::isalpha(letter)) return Fail(ERROR_INVALID_NAME);
    std::string root = "/";
    auto map = DriveMap();
    auto it = map.find(static_cast<char>(std::toupper(letter)));
    // A drive that is unmapped, or mapped to nothing, stands for "/". With D mapped to /data,
    // `d:\logs\a.txt` becomes "/data/logs/a.txt".
    if (it != map.end() && !it->second.empty()) root = it->second;
    // All separators after the colon are skipped and one is supplied below, so "C:x" and `C:\x`
    // give the same path.
    size_t rest = 2;
    while (rest < text.size() && text[rest] == '/') ++rest;
    if (root.back() != '/') root += '/';
    *posix = root + text.substr(rest);
    return true;
  }
  *posix = std::move(text);
  return true;
}

DWORD Win32FromPathErrno(int error_number, const std::string& posix_path, ErrnoContext context) {
  if (error_number != ENOENT) return Win32FromErrno(error_number, context);
  // Trailing slashes go first, so that "/a/b/" has the parent "/a" and not "/a/b". A name without
  // a slash is looked for in ".", and "/x" has the parent "/".
  std::string parent = posix_path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos)
    parent = ".";
  else
    parent.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  if (sys::Stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

BOOL FailWithPathErrno(int error_number, const std::string& posix_path, ErrnoContext context) {
  return Fail(Win32FromPathErrno(error_number, posix_path, context));
}

}  // namespace platform

// Works on the text alone, apart from asking for the current directory: the file need not exist
// and the drive map is not consulted. Drive and network names come out with backslashes, other
// names with slashes.
DWORD GetFullPathNameA(LPCSTR file_name, DWORD buffer_length, LPSTR buffer, LPSTR* file_part) {
  using platform::IsSeparator;
  if (!file_name) return platform::FailWith(ERROR_INVALID_PARAMETER, 0);
  if (!*file_name) return platform::FailWith(ERROR_PATH_NOT_FOUND, 0);
  std::string name(file_name);
  std::string result;
  char separator = '/';
  if (IsSeparator(name[0]) && IsSeparator(name[1])) {
    separator = '\\';
    result = "\\\\" + platform::Join(platform::NormalizedComponents(name.substr(2)), '\\');
  } else if (name.size() >= 2 && name[1] == ':') {
    separator = '\\';
    // The drive letter keeps its case and the path is taken from the drive's root: "c:/a/../b"
    // gives `c:\b`, and "c:b" gives the same.
    result = name.substr(0, 2) + "\\" +
             platform::Join(platform::NormalizedComponents(name.substr(2)), '\\');
  } else {
    std::string absolute = name;
    if (!IsSeparator(name[0])) {
      std::vector<char> cwd(4096);
      if (!sys::Getcwd(cwd.data(), cwd.size()))
        return platform::FailWith(platform::Win32FromErrno(errno), 0);
      absolute = std::string(cwd.data()) + "/" + name;
    }
    result = "/" + platform::Join(platform::NormalizedComponents(absolute), '/');
  }
  // Normalizing loses a trailing separator, so it is put back if the caller wrote one. A result
  // that is just the root already ends in one and is not doubled.
  if (IsSeparator(name.back()) && !IsSeparator(result.back())) result += separator;
  // The two returns count differently: for "/tmp/a" a short or null buffer gives 7, the size
  // needed with the null, and success gives 6. In the first case neither `buffer` nor `file_part`
  // is written.
  if (result.size() + 1 > buffer_length || !buffer) return static_cast<DWORD>(result.size() + 1);
  std::memcpy(buffer, result.c_str(), result.size() + 1);
  if (file_part) {
    // Each form built above contains a separator, so the search always finds one. For "/tmp/a" it
    // is at 4 and `file_part` points at "a"; a result ending in a separator has no file part and
    // gives null.
    size_t last = result.find_last_of("\\/");
    *file_part = (last + 1 < result.size()) ? buffer + last + 1 : nullptr;
  }
  return static_cast<DWORD>(result.size());
}
