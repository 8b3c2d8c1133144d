// File mappings: a mapping object holds its own descriptor of the file (so it outlives the file's
// handle, as on Win32) and its size; each view is one mmap, recorded so that UnmapViewOfFile can
// find its length and refuse addresses that are not views.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/kernel_object.h"
#include "core/syscall_table.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/file.h"

namespace sys = platform::sys;

namespace platform {
namespace {

// Builds Win32 file mappings on mmap. CreateFileMappingA settles the size and gives a
// MappingObject its own descriptor, either a duplicate of the file's or a new memfd when no file
// is given. MapViewOfFile checks the requested range and access against that object, maps it and
// records the address and length in the view table. UnmapViewOfFile needs only that record, so a
// view can outlive the mapping handle it came from.
constexpr unsigned long long kAllocationGranularity = 65536;

// The size and writability are fixed at creation; later views are checked against them and not
// against the file's current state.
class MappingObject : public KernelObject {
 public:
  MappingObject(UniqueFd fd, unsigned long long size, bool writable)
      : fd(std::move(fd)), size(size), writable(writable) {}
  UniqueFd fd;
  unsigned long long size;
  bool writable;
};

// Maps each view's start address to its length, which munmap needs but UnmapViewOfFile is not
// given. The lock guards the map only, not the mapped memory.
struct ViewTable {
  std::mutex lock;
  std::map<const void*, size_t> views;
};

ViewTable& Views() {
  static ViewTable* table = new ViewTable;
  return *table;
}

// The access a file handle was opened with, found by asking its descriptor.
bool DescriptorAllows(int fd, bool write) {
  int flags = sys::Fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int mode = flags & O_ACCMODE;
  // An O_PATH descriptor has access bits that can read as O_RDONLY, yet it cannot be mapped, so it
  // is refused separately.
  if (flags & O_PATH) return false;
  // Writing calls for O_RDWR because mmap needs a readable descriptor even for a writable shared
  // view; O_WRONLY is not enough.
  return write ? mode == O_RDWR : (mode == O_RDONLY || mode == O_RDWR);
}

}  // namespace
}  // namespace platform

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCSTR name) {
  if (name) return platform::FailWith(ERROR_NOT_SUPPORTED, nullptr);
  // Only the low byte holds the page protection; higher bits are ignored.
  DWORD page = protect & 0xFF;
  if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY)
    return platform::FailWith(ERROR_INVALID_PARAMETER, nullptr);
  bool writable = page == PAGE_READWRITE;
  unsigned long long size =
      (static_cast<unsigned long long>(maximum_size_high) << 32) | maximum_size_low;
  platform::UniqueFd fd;
  if (file == INVALID_HANDLE_VALUE) {
    // Without a file there is no length to fall back on, so the caller must give one.
    if (size == 0) return platform::FailWith(ERROR_INVALID_PARAMETER, nullptr);
    // The memfd serves as the backing file, so MapViewOfFile treats both kinds of mapping alike.
    // It starts empty and is given its length next.
    fd.Reset(sys::MemfdCreate("mapping", MFD_CLOEXEC));
    if (!fd.valid()) return platform::FailWith(platform::Win32FromErrno(errno), nullptr);
    if (sys::Ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      return platform::FailWith(platform::Win32FromErrno(errno), nullptr);
    writable = true;
  } else {
    auto object = platform::LookupHandleAs<platform::IoObject>(file);
    if (!object) return nullptr;
    struct stat st {};
    if (object->Fd() < 0 || sys::Fstat(object->Fd(), &st) != 0 || !S_ISREG(st.st_mode))
      return platform::FailWith(ERROR_INVALID_HANDLE, nullptr);
    // Checked before the file may be extended. PAGE_WRITECOPY asks only for reading, since its
    // changes do not reach the file.
    if (!platform::DescriptorAllows(object->Fd(), writable))
      return platform::FailWith(ERROR_ACCESS_DENIED, nullptr);
    unsigned long long file_size = static_cast<unsigned long long>(st.st_size);
    // Zero means the whole file as it is now, and an empty file cannot be mapped that way. A
    // larger size than the file's extends it, which only a writable mapping may do; a smaller one
    // leaves the file alone.
    if (size == 0) {
      if (file_size == 0) return platform::FailWith(ERROR_FILE_INVALID, nullptr);
      size = file_size;
    } else if (size > file_size) {
      if (!writable) return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY, nullptr);
      if (sys::Ftruncate(object->Fd(), static_cast<off_t>(size)) != 0)
        return platform::FailWith(platform::Win32FromErrno(errno), nullptr);
    }
    // The duplicate stays open when the caller closes the file handle.
    fd.Reset(sys::Fcntl(object->Fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return platform::FailWith(platform::Win32FromErrno(errno), nullptr);
  }
  auto mapping = std::make_shared<platform::MappingObject>(std::move(fd), size, writable);
  HANDLE handle = platform::InsertHandle(mapping, security != nullptr && security->bInheritHandle);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

LPVOID MapViewOfFile(HANDLE mapping_handle, DWORD desired_access, DWORD offset_high,
                     DWORD offset_low, SIZE_T bytes) {
  auto mapping = platform::LookupHandleAs<platform::MappingObject>(mapping_handle);
  if (!mapping) return nullptr;
  unsigned long long offset = (static_cast<unsigned long long>(offset_high) << 32) | offset_low;
  // Offsets must be multiples of 64 KB, not just of the page size: 65536 passes while 4096 fails.
  if (offset % platform::kAllocationGranularity != 0)
    return platform::FailWith(ERROR_MAPPED_ALIGNMENT, nullptr);
  bool write = (desired_access & FILE_MAP_WRITE) != 0;
  // Compared for equality because FILE_MAP_ALL_ACCESS also contains the copy bit and must still
  // give a shared view.
  bool copy = desired_access == FILE_MAP_COPY;
  if (write && !copy && !mapping->writable) return platform::FailWith(ERROR_ACCESS_DENIED, nullptr);
  // Comes before the subtraction below, which would wrap for an offset past the end.
  if (offset > mapping->size || (offset == mapping->size && bytes == 0))
    return platform::FailWith(ERROR_ACCESS_DENIED, nullptr);
  // Zero bytes means up to the end: a mapping of 100000 at offset 65536 gives a view of 34464.
  // Asking for 40000 there would end at 105536 and is refused.
  unsigned long long length = bytes ? bytes : mapping->size - offset;
  if (offset + length > mapping->size) return platform::FailWith(ERROR_ACCESS_DENIED, nullptr);
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  // A private mapping keeps writes in this process's own pages, so a copy view can be writable
  // over a read-only descriptor.
  int flags = copy ? MAP_PRIVATE : MAP_SHARED;
  void* view =
      sys::Mmap(nullptr, length, prot, flags, mapping->fd.get(), static_cast<off_t>(offset));
  if (view == MAP_FAILED) return platform::FailWith(platform::Win32FromErrno(errno), nullptr);
  auto& table = platform::Views();
  std::lock_guard<std::mutex> guard(table.lock);
  table.views[view] = static_cast<size_t>(length);
  return view;
}

BOOL UnmapViewOfFile(LPCVOID base_address) {
  size_t length;
  {
    auto& table = platform::Views();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.views.find(base_address);
    if (it == table.views.end()) return platform::Fail(ERROR_INVALID_ADDRESS);
    length = it->second;
    // Erased before munmap. Once unmapped, the address may be given to a new view in another
    // thread, and erasing afterwards would drop that view's record.
    table.views.erase(it);
  }
  if (sys::Munmap(const_cast<void*>(base_address), length) != 0)
    return platform::FailWithErrno(errno);
  return TRUE;
}
