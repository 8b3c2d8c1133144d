// File handles: CreateFileA (which hands pipe names to the pipe client), the calls that read,
// write and position an open file, and this process's table of share modes. An open file is one
// descriptor (close-on-exec; a child gets it only as an inherited standard handle) plus the rights
// and share mode it was opened with; its entry in the share table lives until its last handle
// closes.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "core/kernel_object.h"
#include "core/syscall_table.h"
#include "file/io_object.h"
#include "file/pipe_remote.h"
#include "platform/error.h"

namespace sys = platform::sys;

namespace platform {
namespace {

// Carries Win32 file calls over to POSIX descriptors. CreateFileA sends pipe names elsewhere,
// opens the path, checks what it got, wraps it in a FileObject, enters that in the share table,
// and only then truncates and hands out a handle. Later calls find the object through its handle:
// reading, writing and flushing work on an IoObject, while size and position calls want a
// FileObject. The share table, keyed by device and inode under its own lock, is the state that
// opens have in common; DeleteSharingConflict consults it for callers that delete or move by name.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
// FILE_APPEND_DATA alone counts as a write right, and CreateFileA then opens with O_APPEND.
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
// These matter to the share check only; DELETE by itself gives neither reading nor writing.
constexpr DWORD kDeleteRights = GENERIC_ALL | DELETE;

// One registered open. The owner is the FileObject's address, compared to find the entry again and
// not dereferenced; share says what this open lets others do.
struct Opener {
  const void* owner;
  bool read, write, del;
  DWORD share;
};

using FileKey = std::pair<unsigned long long, unsigned long long>;

// Device and inode form the key, so two hard links to one file meet in the same entry. The lock
// must be held for any use of the map.
struct ShareTable {
  std::mutex lock;
  std::map<FileKey, std::vector<Opener>> files;
};

// The table is never freed, so a FileObject destroyed during process exit can still remove its
// entry.
ShareTable& Shares() {
  static ShareTable* table = new ShareTable;
  return *table;
}

// An open for attributes alone takes part in no share check, either way.
bool Conflicts(const Opener& a, const Opener& b) {
  if (!(a.read || a.write || a.del) || !(b.read || b.write || b.del)) return false;
  // The test runs both ways: each side's rights must be allowed by the other's share mode. If a
  // reads and shares only FILE_SHARE_READ, a later b that writes conflicts, even when b itself
  // shares everything.
  return (a.read && !(b.share & FILE_SHARE_READ)) || (a.write && !(b.share & FILE_SHARE_WRITE)) ||
         (a.del && !(b.share & FILE_SHARE_DELETE)) || (b.read && !(a.share & FILE_SHARE_READ)) ||
         (b.write && !(a.share & FILE_SHARE_WRITE)) || (b.del && !(a.share & FILE_SHARE_DELETE));
}

// An open file, held by shared_ptr. Its share entry ends with Release, but its descriptor closes
// only when the object is destroyed, so a call still holding the object keeps a valid descriptor.
class FileObject : public IoObject {
 public:
  FileObject(UniqueFd fd, DWORD access, FileKey key, bool delete_on_close, std::string path)
      : fd_(std::move(fd)),
        can_read_(access & kReadRights),
        can_write_(access & kWriteRights),
        key_(key),
        delete_on_close_(delete_on_close),
        path_(std::move(path)) {}
  ~FileObject() override { Release(); }

  // Enters this open into the share table, or fails with ERROR_SHARING_VIOLATION.
  bool Register(DWORD access, DWORD share) {
    // Delete-on-close counts as a delete right, so it needs FILE_SHARE_DELETE from the other
    // openers even if DELETE was not asked for.
    Opener me{this, (access & kReadRights) != 0, (access & kWriteRights) != 0,
              (access & kDeleteRights) != 0 || delete_on_close_, share};
    ShareTable& table = Shares();
    // Checking and adding happen under one lock; otherwise two conflicting opens could both pass
    // the check.
    std::lock_guard<std::mutex> guard(table.lock);
    auto& openers = table.files[key_];
    for (const Opener& other : openers) {
      // registered_ stays false here, so the destructor neither touches the table nor unlinks the
      // file for an open that was refused.
      if (Conflicts(me, other)) return Fail(ERROR_SHARING_VIOLATION);
    }
    openers.push_back(me);
    registered_ = true;
    return true;
  }

  void OnLastHandleClosed() override { Release(); }

  BOOL Read(void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) override {
    if (!can_read_) return Fail(ERROR_ACCESS_DENIED);
    ssize_t n;
    // With an OVERLAPPED the read is positional and leaves the descriptor's own position alone. A
    // call interrupted by a signal is repeated.
    do {
      n = overlapped ? sys::Pread(fd_.get(), buffer, to_read, OverlappedOffset(overlapped))
                     : sys::Read(fd_.get(), buffer, to_read);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailWithErrno(errno);
    // End of file arrives here as n == 0 and is a success with a count of zero.
    Done(overlapped, read, static_cast<DWORD>(n));
    return TRUE;
  }

  BOOL Write(const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped) override {
    if (!can_write_) return Fail(ERROR_ACCESS_DENIED);
    const char* data = static_cast<const char*>(buffer);
    DWORD done = 0;
    off_t offset = overlapped ? OverlappedOffset(overlapped) : 0;
    // A short write is continued from where it stopped: 100 bytes with 60 taken leads to a second
    // call for 40 at offset + 60. A request for zero bytes skips the loop and succeeds.
    while (done < to_write) {
      ssize_t n = overlapped ? sys::Pwrite(fd_.get(), data + done, to_write - done, offset + done)
                             : sys::Write(fd_.get(), data + done, to_write - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The caller learns how much was written before the failure. Done only stores values, so
        // errno is still that of the write.
        Done(overlapped, written, done);
        return FailWithErrno(errno);
      }
      done += static_cast<DWORD>(n);
    }
    Done(overlapped, written, done);
    return TRUE;
  }

  BOOL Flush() override {
    if (!can_write_) return Fail(ERROR_ACCESS_DENIED);
    // fsync gives EINVAL for descriptors that cannot be synchronised, which counts as success.
    if (sys::Fsync(fd_.get()) != 0 && errno != EINVAL) return FailWithErrno(errno);
    return TRUE;
  }

  int Fd() const override { return fd_.get(); }

 private:
  static off_t OverlappedOffset(const OVERLAPPED* overlapped) {
    // The high half is widened before the shift, or its bits would be lost: OffsetHigh 1 and
    // Offset 0x10 give 0x100000010.
    return static_cast<off_t>((static_cast<unsigned long long>(overlapped->u.s.OffsetHigh) << 32) |
                              overlapped->u.s.Offset);
  }
  static void Done(OVERLAPPED* overlapped, DWORD* count, DWORD n) {
    if (count) *count = n;
    if (overlapped) {
      overlapped->Internal = 0;
      overlapped->InternalHigh = n;
    }
  }

  void Release() {
    // Release is reached from both OnLastHandleClosed and the destructor; the lock and the flag
    // let just the first call do the work. This lock is taken before the table's, and that order
    // must be kept.
    std::lock_guard<std::mutex> once(release_lock_);
    if (released_) return;
    released_ = true;
    if (!registered_) return;
    {
      ShareTable& table = Shares();
      std::lock_guard<std::mutex> guard(table.lock);
      auto it = table.files.find(key_);
      if (it != table.files.end()) {
        auto& openers = it->second;
        for (auto o = openers.begin(); o != openers.end(); ++o) {
          if (o->owner == this) {
            openers.erase(o);
            break;
          }
        }
        // Drops the key with its last opener, so the table does not grow with every file ever
        // opened.
        if (openers.empty()) table.files.erase(it);
      }
    }
    // Runs after the share entry is gone and outside the table lock, so other opens do not wait
    // for the file system. It removes whatever the stored path names at this moment.
    if (delete_on_close_) sys::Unlink(path_.c_str());
  }

  UniqueFd fd_;
  bool can_read_;
  bool can_write_;
  FileKey key_;
  bool delete_on_close_;
  std::string path_;
  bool registered_ = false;
  std::mutex release_lock_;
  bool released_ = false;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

}  // namespace

// Returns 0 when no open registered in this process stands in the way, otherwise the error to
// report. The answer describes the moment of the call, as the lock is released on return.
DWORD DeleteSharingConflict(unsigned long long device, unsigned long long inode) {
  ShareTable& table = Shares();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.files.find(FileKey(device, inode));
  if (it == table.files.end()) return 0;
  for (const Opener& other : it->second)
    if (!(other.share & FILE_SHARE_DELETE)) return ERROR_SHARING_VIOLATION;
  return 0;
}

}  // namespace platform

using platform::UniqueFd;

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
  if (!file_name) return platform::FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  bool inheritable = security && security->bInheritHandle;
  platform::NetworkName network;
  if (platform::ParseNetworkName(file_name, &network)) {
    if (network.is_pipe && network.local)
      return platform::OpenPipeClient(network.pipe_name, desired_access, inheritable);
    if (network.is_pipe)
      return platform::OpenRemotePipeClient(network.host, network.pipe_name, desired_access,
                                            inheritable);
    SetLastError(ERROR_BAD_NETPATH);
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  if (!platform::ToPosixPath(file_name, &path)) return INVALID_HANDLE_VALUE;

  bool read = desired_access & platform::kReadRights;
  bool write = desired_access & platform::kWriteRights;
  bool truncate = false;
  // Close-on-exec is set on the descriptor whatever the caller asked; inheritance is passed to
  // InsertHandle instead.
  int flags = O_CLOEXEC;
  if (read && write)
    flags |= O_RDWR;
  else if (write)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  // True only when FILE_APPEND_DATA is the sole write right, in which case each write must land at
  // the end of the file.
  if (write && !(desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
    flags |= O_APPEND;
  if (flags_and_attributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  // The mode affects only a file made by this call. A new 0444 file can still be written through
  // this handle, since the descriptor's access is settled at creation.
  mode_t mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  UniqueFd fd;
  bool existed = true;
  // Opens without O_CREAT; errno still describes the failure when this returns false.
  auto open_existing = [&](int extra) {
    fd.Reset(sys::Open(path.c_str(), flags | extra));
    return fd.valid();
  };
  switch (creation_disposition) {
    case CREATE_NEW:
      fd.Reset(sys::Open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
      existed = false;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Create exclusively first so that the caller learns whether the file was there.
      for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        fd.Reset(sys::Open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
        if (fd.valid()) {
          existed = false;
        } else if (errno == EEXIST) {
          // ENOENT means the file vanished between the two opens, so creation is tried again, up
          // to eight times in all. Other errors are final.
          if (!open_existing(0) && errno != ENOENT) break;
        } else {
          break;
        }
      }
      // Truncation is only noted here and done after the share check, so that a refused open
      // leaves the contents as they were.
      truncate = existed && creation_disposition == CREATE_ALWAYS;
      break;
    case OPEN_EXISTING:
      // An open for queries only needs no right to the contents.
      if (!open_existing(0) && errno == EACCES && !read && !write)
        fd.Reset(sys::Open(path.c_str(), O_PATH | O_CLOEXEC));
      break;
    case TRUNCATE_EXISTING:
      if (!write) return platform::FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
      open_existing(0);
      truncate = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (!fd.valid()) {
    platform::FailWithPathErrno(errno, path);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  // The opened descriptor is examined rather than the path, so the checks and the share key
  // concern the very file that was opened.
  if (sys::Fstat(fd.get(), &st) != 0)
    return platform::FailWith(platform::Win32FromErrno(errno), INVALID_HANDLE_VALUE);
  if (S_ISDIR(st.st_mode) && !(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS))
    return platform::FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // The read-only attribute holds for every caller, the superuser included.
  if (existed && (write || truncate) && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
    return platform::FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);

  auto file = std::make_shared<platform::FileObject>(
      std::move(fd), desired_access, platform::FileKey(st.st_dev, st.st_ino),
      (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0, path);
  // On failure the shared_ptr drops the object, which closes the descriptor.
  if (!file->Register(desired_access, share_mode)) return INVALID_HANDLE_VALUE;
  if (truncate) {
    // CREATE_ALWAYS may come without a write right. The descriptor is then read-only and ftruncate
    // would refuse it, so the path is used.
    int rc = write ? sys::Ftruncate(file->Fd(), 0) : sys::Truncate(path.c_str(), 0);
    if (rc != 0) return platform::FailWith(platform::Win32FromErrno(errno), INVALID_HANDLE_VALUE);
  }
  HANDLE handle = platform::InsertHandle(file, inheritable);
  if (!handle) return INVALID_HANDLE_VALUE;
  // Success also sets the last error, because these two dispositions tell the caller through it
  // whether the file was already there.
  SetLastError(
      existed && (creation_disposition == CREATE_ALWAYS || creation_disposition == OPEN_ALWAYS)
          ? ERROR_ALREADY_EXISTS
          : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
  // Cleared before any check, so each failure below leaves a count of zero.
  if (read) *read = 0;
  auto object = platform::LookupHandleAs<platform::IoObject>(file);
  if (!object) return FALSE;
  // A null buffer is accepted for zero bytes, but the count needs somewhere to go: the pointer or
  // the OVERLAPPED.
  if ((!buffer && to_read) || (!read && !overlapped))
    return platform::Fail(ERROR_INVALID_PARAMETER);
  return object->Read(buffer, to_read, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
               LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  auto object = platform::LookupHandleAs<platform::IoObject>(file);
  if (!object) return FALSE;
  if ((!buffer && to_write) || (!written && !overlapped))
    return platform::Fail(ERROR_INVALID_PARAMETER);
  return object->Write(buffer, to_write, written, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto object = platform::LookupHandleAs<platform::IoObject>(file);
  if (!object) return FALSE;
  return object->Flush();
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
  auto object = platform::LookupFile(file);
  if (!object) return INVALID_FILE_SIZE;
  struct stat st {};
  if (sys::Fstat(object->Fd(), &st) != 0)
    return platform::FailWith(platform::Win32FromErrno(errno), INVALID_FILE_SIZE);
  unsigned long long size = static_cast<unsigned long long>(st.st_size);
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  DWORD low = static_cast<DWORD>(size);
  // A size such as 0x1FFFFFFFF has a low half equal to the failure value, so the last error is
  // cleared to let the caller tell the two apart.
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method) {
  auto object = platform::LookupFile(file);
  if (!object) return INVALID_SET_FILE_POINTER;
  // With a high half, the low half is taken as unsigned so that its sign does not spill upwards:
  // high -1 and low 0xFFFFFFF0 make -16. Without one, distance is itself signed and is widened
  // with its sign.
  long long offset =
      distance_high
          ? static_cast<long long>(
                (static_cast<unsigned long long>(static_cast<ULONG>(*distance_high)) << 32) |
                static_cast<ULONG>(distance))
          : static_cast<long long>(distance);
  int whence;
  switch (move_method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return platform::FailWith(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  off_t position = sys::Lseek(object->Fd(), static_cast<off_t>(offset), whence);
  if (position < 0) {
    // Seeking before the start of the file comes back from lseek as EINVAL.
    platform::Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : platform::Win32FromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  unsigned long long now = static_cast<unsigned long long>(position);
  if (distance_high) *distance_high = static_cast<LONG>(now >> 32);
  DWORD low = static_cast<DWORD>(now);
  // As in GetFileSize, a valid low half may equal the failure value.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return low;
}

BOOL SetEndOfFile(HANDLE file) {
  auto object = platform::LookupFile(file);
  if (!object) return FALSE;
  // Moving by zero from the current position just reports it; that position becomes the new
  // length, cutting or extending the file.
  off_t position = sys::Lseek(object->Fd(), 0, SEEK_CUR);
  // ftruncate answers EBADF or EINVAL for a descriptor not open for writing, which is reported as
  // denied access.
  if (position < 0 || sys::Ftruncate(object->Fd(), position) != 0)
    return platform::FailWithErrno(errno == EBADF || errno == EINVAL ? EACCES : errno);
  return TRUE;
}
