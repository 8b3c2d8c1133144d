// Directory listings with Win32 wildcard patterns. FindFirstFileA reads the whole directory at
// once and keeps the matching entries in name order, so that the caller may delete what it lists
// while it goes on listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/kernel_object.h"
#include "core/syscall_table.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"

namespace sys = platform::sys;

namespace platform {
namespace {

char Fold(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// `*` matches any run of characters; `?` one character, or none at the end of the name or in front
// of a dot; a `.` that ends the pattern, or a final `.*`, also matches the end of a name without a
// further dot.
bool Match(const char* pattern, const char* name) {
  for (;;) {
    char p = *pattern;
    if (p == '\0') return *name == '\0';
    if (p == '*') {
      while (*pattern == '*') ++pattern;
      if (!*pattern) return true;
      for (const char* rest = name;; ++rest) {
        if (Match(pattern, rest)) return true;
        if (!*rest) return false;
      }
    }
    if (p == '?') {
      if (*name == '\0' || *name == '.') {
        ++pattern;  // matches nothing here
        continue;
      }
      ++pattern;
      ++name;
      continue;
    }
    if (p == '.' && *name == '\0' &&
        (pattern[1] == '\0' || (pattern[1] == '*' && pattern[2] == '\0')))
      return true;
    if (Fold(p) != Fold(*name)) return false;
    ++pattern;
    ++name;
  }
}

struct Entry {
  std::string name;
  struct stat st;
};

class FindObject : public KernelObject {
 public:
  std::mutex lock;
  std::vector<Entry> entries;
  size_t next = 0;
};

void Fill(const Entry& entry, WIN32_FIND_DATAA* data) {
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = AttributesFromStat(entry.st, entry.name);
  data->ftCreationTime = FileTimeFromTimespec(entry.st.st_ctim);
  data->ftLastAccessTime = FileTimeFromTimespec(entry.st.st_atim);
  data->ftLastWriteTime = FileTimeFromTimespec(entry.st.st_mtim);
  if (!S_ISDIR(entry.st.st_mode)) {
    unsigned long long size = static_cast<unsigned long long>(entry.st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
  }
  std::strncpy(data->cFileName, entry.name.c_str(), MAX_PATH - 1);
}

bool NameOrder(const Entry& a, const Entry& b) {
  auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
  if (rank(a.name) != rank(b.name)) return rank(a.name) < rank(b.name);
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [](char x, char y) { return Fold(x) < Fold(y); });
}

}  // namespace
}  // namespace platform

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA find_data) {
  if (!pattern || !find_data)
    return platform::FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string path;
  if (!platform::ToPosixPath(pattern, &path)) return INVALID_HANDLE_VALUE;
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string wildcard = slash == std::string::npos ? path : path.substr(slash + 1);
  if (wildcard.empty()) return platform::FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);

  DIR* dir = sys::Opendir(directory.c_str());
  if (!dir) {
    platform::Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                       : platform::Win32FromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<platform::FindObject>();
  while (struct dirent* entry = ::readdir(dir)) {
    if (!platform::Match(wildcard.c_str(), entry->d_name)) continue;
    platform::Entry found{entry->d_name, {}};
    // An entry that vanished between the listing and its status is left out.
    if (::fstatat(::dirfd(dir), entry->d_name, &found.st, 0) != 0 &&
        ::fstatat(::dirfd(dir), entry->d_name, &found.st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    find->entries.push_back(std::move(found));
  }
  ::closedir(dir);
  if (find->entries.empty()) return platform::FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::sort(find->entries.begin(), find->entries.end(), platform::NameOrder);
  platform::Fill(find->entries[0], find_data);
  find->next = 1;
  HANDLE handle = platform::InsertHandle(find);
  if (!handle) return INVALID_HANDLE_VALUE;
  return handle;
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA find_data) {
  auto find = platform::LookupHandleAs<platform::FindObject>(handle);
  if (!find) return FALSE;
  if (!find_data) return platform::Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(find->lock);
  if (find->next >= find->entries.size()) return platform::Fail(ERROR_NO_MORE_FILES);
  platform::Fill(find->entries[find->next++], find_data);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  if (!platform::LookupHandleAs<platform::FindObject>(handle)) return FALSE;
  return CloseHandle(handle);
}
