// Operations on files and directories by name: delete, copy, move, make and remove directories,
// attributes, and temporary file names. The read-only attribute is the owner's write permission,
// and it is honoured for every caller (the superuser included), as Win32 does.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/syscall_table.h"
#include "file/directory_security.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/file.h"

namespace sys = platform::sys;

namespace platform {
namespace {

// Carries out Win32 operations that name files by path. Each entry point converts its names with
// ToPosixPath, examines the file with stat or lstat where Win32 rules are stricter than POSIX,
// makes the system call and turns errno into a last error. Deleting and moving also ask
// DeleteSharingConflict about opens in this process. MoveFileA falls back on CopyFileA between
// file systems, and the attribute calls share AttributesFromStat, which takes the hidden flag from
// the last part of the name.
std::string LastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Tests regular files only, so a directory without owner write permission does not count as
// read-only.
bool IsReadOnlyFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

// Copies the contents and times of `from` to `to`; the caller removes `to` on failure.
bool CopyContents(int from, int to, const struct stat& source) {
  std::vector<char> buffer(1 << 17);
  for (;;) {
    ssize_t n = sys::Read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWithErrno(errno);
    if (n == 0) break;
    // One read may take several writes, so the inner loop goes on until the whole block is out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = sys::Write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return FailWithErrno(errno);
      done += w;
    }
  }
  // Set after the last write, which would otherwise bring the modification time back to now.
  struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (sys::Futimens(to, times) != 0) return FailWithErrno(errno);
  // Comes last and clears every write bit: a source of 0464 gives 0444. The open descriptor stays
  // usable after the change.
  if (IsReadOnlyFile(source) && sys::Fchmod(to, source.st_mode & 07555) != 0)
    return FailWithErrno(errno);
  return true;
}

std::atomic<unsigned> g_next_temp_number{0};

// Supplies a starting point for the search in GetTempFileNameA. The exchange lets one caller seed
// the counter, from the clock and the process id so that processes tend to start apart. The number
// need not be unique, as the exclusive create decides who gets a name.
unsigned NextTempNumberStart() {
  static std::atomic<bool> seeded{false};
  if (!seeded.exchange(true)) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    g_next_temp_number.store(static_cast<unsigned>(now.tv_nsec / 1000) ^
                             (static_cast<unsigned>(::getpid()) << 4));
  }
  return g_next_temp_number.fetch_add(1);
}

}  // namespace

// A regular file named ".profile" with mode 0444 gives READONLY | HIDDEN. The names "." and ".."
// are not hidden, and an empty name, which LastComponent returns for "/", is accepted.
DWORD AttributesFromStat(const struct stat& st, const std::string& name) {
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    if (!S_ISREG(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (!name.empty() && name[0] == '.' && name != "." && name != "..")
    attributes |= FILE_ATTRIBUTE_HIDDEN;
  // FILE_ATTRIBUTE_NORMAL stands for the absence of the others, so it is returned only when none
  // was set.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Counts in units of 100 ns: 1 s and 500 ns after 1970 add 10000000 + 5 ticks. Times before 1970
// also work, since the unsigned product wraps and the sum then subtracts.
FILETIME FileTimeFromTimespec(const struct timespec& time) {
  constexpr unsigned long long kEpochDifference = 116444736000000000ull;  // 1601 to 1970
  unsigned long long ticks = kEpochDifference +
                             static_cast<unsigned long long>(time.tv_sec) * 10000000ull +
                             static_cast<unsigned long long>(time.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace platform

BOOL DeleteFileA(LPCSTR file_name) {
  std::string path;
  if (!platform::ToPosixPath(file_name, &path)) return FALSE;
  struct stat st {};
  // lstat looks at a symbolic link itself, which is also what unlink removes.
  if (sys::Lstat(path.c_str(), &st) != 0) return platform::FailWithPathErrno(errno, path);
  // unlink asks for permission on the directory and not on the file, so the read-only rule has to
  // be applied here.
  if (S_ISDIR(st.st_mode) || platform::IsReadOnlyFile(st))
    return platform::Fail(ERROR_ACCESS_DENIED);
  if (DWORD conflict = platform::DeleteSharingConflict(st.st_dev, st.st_ino))
    return platform::Fail(conflict);
  if (sys::Unlink(path.c_str()) != 0) return platform::FailWithPathErrno(errno, path);
  return TRUE;
}

BOOL CopyFileA(LPCSTR existing_file, LPCSTR new_file, BOOL fail_if_exists) {
  std::string from, to;
  if (!platform::ToPosixPath(existing_file, &from) || !platform::ToPosixPath(new_file, &to))
    return FALSE;
  platform::UniqueFd source(sys::Open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return platform::FailWithPathErrno(errno, from);
  struct stat st {};
  if (sys::Fstat(source.get(), &st) != 0) return platform::FailWithErrno(errno);
  if (S_ISDIR(st.st_mode)) return platform::Fail(ERROR_ACCESS_DENIED);
  struct stat target {};
  if (!fail_if_exists && sys::Stat(to.c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode) || platform::IsReadOnlyFile(target))
      return platform::Fail(ERROR_ACCESS_DENIED);
    // Opening with O_TRUNC would empty the source if both names lead to one file. Comparing device
    // and inode also catches hard and symbolic links.
    if (target.st_dev == st.st_dev && target.st_ino == st.st_ino)
      return platform::Fail(ERROR_SHARING_VIOLATION);
  }
  // With fail_if_exists, O_EXCL makes the check and the creation a single step, so the lookup
  // above is not needed.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
  platform::UniqueFd destination(sys::Open(to.c_str(), flags, 0666));
  if (!destination.valid()) return platform::FailWithPathErrno(errno, to);
  if (!platform::CopyContents(source.get(), destination.get(), st)) {
    // Saved so that removing the unfinished copy cannot change the error the caller sees.
    DWORD error = GetLastError();
    sys::Unlink(to.c_str());
    return platform::Fail(error);
  }
  return TRUE;
}

BOOL MoveFileA(LPCSTR existing_file, LPCSTR new_file) {
  std::string from, to;
  if (!platform::ToPosixPath(existing_file, &from) || !platform::ToPosixPath(new_file, &to))
    return FALSE;
  struct stat st {};
  if (sys::Lstat(from.c_str(), &st) != 0) return platform::FailWithPathErrno(errno, from);
  if (DWORD conflict = platform::DeleteSharingConflict(st.st_dev, st.st_ino))
    return platform::Fail(conflict);
  // RENAME_NOREPLACE keeps an existing target, which plain rename would silently replace.
  if (sys::Renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return TRUE;
  int error = errno;
  if (error == EINVAL) {  // a file system without RENAME_NOREPLACE
    struct stat target {};
    if (sys::Lstat(to.c_str(), &target) == 0) return platform::Fail(ERROR_ALREADY_EXISTS);
    if (sys::Rename(from.c_str(), to.c_str()) == 0) return TRUE;
    // The error of the plain rename takes over, so the cases below serve both attempts.
    error = errno;
  }
  if (error == EEXIST) return platform::Fail(ERROR_ALREADY_EXISTS);
  if (error == EXDEV) {
    if (S_ISDIR(st.st_mode)) return platform::Fail(ERROR_NOT_SAME_DEVICE);
    // CopyFileA converts names itself, so it gets the caller's originals. TRUE keeps the rule that
    // a move does not replace, and the source is removed only after a complete copy.
    if (!CopyFileA(existing_file, new_file, TRUE)) return FALSE;
    if (sys::Unlink(from.c_str()) != 0) return platform::FailWithErrno(errno);
    return TRUE;
  }
  // The source was found by lstat a moment ago, so ENOENT is taken to concern the target's path.
  return platform::FailWithPathErrno(error, error == ENOENT ? to : from);
}

BOOL CreateDirectoryA(LPCSTR path_name, LPSECURITY_ATTRIBUTES security) {
  std::string path;
  if (!platform::ToPosixPath(path_name, &path)) return FALSE;
  mode_t mode = 0777;
  bool secured = security && security->lpSecurityDescriptor;
  // The descriptor is read before anything is created, so one that cannot be read leaves no
  // directory behind. Security attributes without a descriptor count as no security.
  if (secured && !platform::DirectoryModeFromDescriptor(security->lpSecurityDescriptor, &mode))
    return FALSE;
  // A secured directory is made private first and then given its mode, so that neither the umask
  // nor a moment of wider access comes between.
  if (sys::Mkdir(path.c_str(), secured ? 0700 : 0777) != 0)
    return platform::FailWithPathErrno(errno, path, platform::ErrnoContext::kPath);
  if (secured && sys::Chmod(path.c_str(), mode) != 0) {
    // Kept because rmdir may overwrite errno while the new directory is being taken away again.
    int error = errno;
    sys::Rmdir(path.c_str());
    return platform::FailWithErrno(error);
  }
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path_name) {
  std::string path;
  if (!platform::ToPosixPath(path_name, &path)) return FALSE;
  struct stat st {};
  if (sys::Lstat(path.c_str(), &st) != 0) return platform::FailWithPathErrno(errno, path);
  // As lstat does not follow links, a symbolic link to a directory is refused here too.
  if (!S_ISDIR(st.st_mode)) return platform::Fail(ERROR_DIRECTORY);
  if (sys::Rmdir(path.c_str()) != 0) {
    // POSIX lets rmdir report a directory that still has entries as EEXIST.
    if (errno == EEXIST) return platform::Fail(ERROR_DIR_NOT_EMPTY);
    return platform::FailWithPathErrno(errno, path);
  }
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR file_name) {
  std::string path;
  if (!platform::ToPosixPath(file_name, &path)) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) {
    platform::FailWithPathErrno(errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  // stat follows links but the name is the caller's, so a link is hidden by its own name while the
  // other attributes are its target's.
  return platform::AttributesFromStat(st, platform::LastComponent(path));
}

BOOL GetFileAttributesExA(LPCSTR file_name, GET_FILEEX_INFO_LEVELS level, LPVOID data) {
  if (level != GetFileExInfoStandard || !data) return platform::Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!platform::ToPosixPath(file_name, &path)) return FALSE;
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) return platform::FailWithPathErrno(errno, path);
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  facts.dwFileAttributes = platform::AttributesFromStat(st, platform::LastComponent(path));
  // struct stat has no birth time; st_ctim is the last status change, so a chmod moves the
  // reported creation time.
  facts.ftCreationTime = platform::FileTimeFromTimespec(st.st_ctim);
  facts.ftLastAccessTime = platform::FileTimeFromTimespec(st.st_atim);
  facts.ftLastWriteTime = platform::FileTimeFromTimespec(st.st_mtim);
  // Directories keep the zero size set when facts was initialised.
  if (!S_ISDIR(st.st_mode)) {
    unsigned long long size = static_cast<unsigned long long>(st.st_size);
    facts.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    facts.nFileSizeLow = static_cast<DWORD>(size);
  }
  // The result is built locally and copied at the end, so a failure leaves the caller's buffer
  // untouched.
  std::memcpy(data, &facts, sizeof facts);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileAttributesA(LPCSTR file_name, DWORD attributes) {
  std::string path;
  if (!platform::ToPosixPath(file_name, &path)) return FALSE;
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) return platform::FailWithPathErrno(errno, path);
  // The read-only attribute is not applied to directories; the call succeeds and changes nothing.
  if (S_ISDIR(st.st_mode)) return TRUE;
  mode_t mode = st.st_mode & 07777;
  // Setting the attribute clears all three write bits, while clearing it restores only the
  // owner's: 0664 becomes 0444 and then 0644. Other attribute bits have no effect.
  mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  // An unchanged mode skips chmod, so a caller who does not own the file still succeeds when
  // nothing needs changing.
  if (wanted != mode && sys::Chmod(path.c_str(), wanted) != 0)
    return platform::FailWithErrno(errno);
  return TRUE;
}

UINT GetTempFileNameA(LPCSTR path_name, LPCSTR prefix, UINT unique, LPSTR temp_file_name) {
  if (!path_name || !temp_file_name) return platform::FailWith(ERROR_INVALID_PARAMETER, 0);
  std::string directory(path_name);
  // Leaves room for a separator, 3 prefix characters, 4 digits, ".TMP" and the terminator, 13 in
  // all. With MAX_PATH at 260, a directory of 246 gives at most 259 bytes.
  if (directory.size() > MAX_PATH - 14) return platform::FailWith(ERROR_BUFFER_OVERFLOW, 0);
  std::string posix_directory;
  if (!platform::ToPosixPath(path_name, &posix_directory)) return 0;
  struct stat st {};
  if (sys::Stat(posix_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return platform::FailWith(ERROR_DIRECTORY, 0);
  std::string stem = directory;
  // The separator follows the caller's style: a backslash if the path has backslashes and no
  // slash, otherwise a slash.
  if (!stem.empty() && stem.back() != '\\' && stem.back() != '/')
    stem +=
        (stem.find('\\') != std::string::npos && stem.find('/') == std::string::npos) ? '\\' : '/';
  std::string lead = prefix ? std::string(prefix).substr(0, 3) : std::string();
  stem += lead;
  // Both callers keep the number within 16 bits, so it has at most four digits and fits the
  // buffer. Stem "/tmp/abc" and 0x1A give "/tmp/abc1A.TMP".
  auto name_for = [&](unsigned number) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%X", number);
    return stem + digits + ".TMP";
  };
  if (unique != 0) {
    // A number from the caller is cut to 16 bits, so 0x12345 becomes 0x2345. The name is only
    // composed; no file is created or looked for.
    unique &= 0xFFFF;
    std::string name = name_for(unique);
    std::memcpy(temp_file_name, name.c_str(), name.size() + 1);
    return unique;
  }
  unsigned start = platform::NextTempNumberStart();
  for (unsigned attempt = 0; attempt < 0x10000; ++attempt) {
    unsigned number = (start + attempt) & 0xFFFF;
    // Zero is the failure result, so it cannot serve as a number. From 0xFFFF the search skips it
    // and goes on at 1.
    if (number == 0) continue;
    std::string name = name_for(number);
    std::string posix;
    if (!platform::ToPosixPath(name.c_str(), &posix)) return 0;
    // O_EXCL claims the name against other threads and processes. The descriptor closes on return
    // and the empty file stays to hold the name.
    platform::UniqueFd fd(sys::Open(posix.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) {
      // Later callers start after this number, as the next free one is likely there.
      platform::g_next_temp_number.store(number + 1);
      std::memcpy(temp_file_name, name.c_str(), name.size() + 1);
      return number;
    }
    // Only a name already taken is worth another try; other errors would meet the next number as
    // well.
    if (errno != EEXIST) {
      platform::FailWithPathErrno(errno, posix);
      return 0;
    }
  }
  return platform::FailWith(ERROR_FILE_EXISTS, 0);
}
