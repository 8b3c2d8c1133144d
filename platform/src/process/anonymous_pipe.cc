// Anonymous pipes: CreatePipe makes a pipe2 pair, each end a handle whose descriptor a child can
// take as a standard handle.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/out_of_memory.h"
#include "core/syscall_table.h"
#include "file/io_object.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"

namespace platform {
namespace {

// Turns a kernel pipe into two handle objects that answer reads and writes with Win32 results.
// CreatePipe opens the pair, gives each descriptor to a PipeEnd that owns it, and inserts both as
// handles with the inheritance the attributes ask for. Both ends share one class, so only the
// descriptor sets the direction: reading from the write end fails in the system call.
class PipeEnd : public IoObject {
 public:
  explicit PipeEnd(int fd) : fd_(fd) {}
  BOOL Read(void* buffer, DWORD to_read, DWORD* read, OVERLAPPED*) override {
    for (;;) {
      ssize_t got = sys::Read(fd_.get(), buffer, to_read);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return FailWithErrno(errno);
      if (read) *read = static_cast<DWORD>(got);
      // Zero bytes for a nonzero request means that no write end is open any more, which Win32
      // reports as a broken pipe. A zero-byte request also gets 0 but succeeds.
      if (got == 0 && to_read > 0) return Fail(ERROR_BROKEN_PIPE);
      return TRUE;
    }
  }
  BOOL Write(const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED*) override {
    DWORD done = 0;
    // One write may take only part of the buffer, so this repeats until all is in the pipe; on an
    // error `written` still reports the bytes already sent.
    while (done < to_write) {
      ssize_t put = sys::Write(fd_.get(), static_cast<const char*>(buffer) + done, to_write - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        if (written) *written = done;
        return Fail(errno == EPIPE ? ERROR_NO_DATA : Win32FromErrno(errno));
      }
      done += static_cast<DWORD>(put);
    }
    if (written) *written = done;
    return TRUE;
  }
  BOOL Flush() override { return TRUE; }
  int Fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace
}  // namespace platform

BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes,
                DWORD size) {
  if (!read_pipe || !write_pipe) return platform::Fail(ERROR_INVALID_PARAMETER);
  return platform::OrOutOfMemory<BOOL>(FALSE, [&]() -> BOOL {
    int fds[2];
    if (platform::sys::Pipe2(fds, O_CLOEXEC) != 0) return platform::FailWithErrno(errno);
    platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto reader = std::make_shared<platform::PipeEnd>(read_end.Release());
    auto writer = std::make_shared<platform::PipeEnd>(write_end.Release());
    bool inherit = attributes && attributes->bInheritHandle;
    HANDLE r = platform::InsertHandle(reader, inherit);
    if (!r) return FALSE;
    HANDLE w = platform::InsertHandle(writer, inherit);
    // The caller gets both handles or neither: the outputs are not stored until both inserts
    // succeed.
    if (!w) {
      CloseHandle(r);
      return FALSE;
    }
    *read_pipe = r;
    *write_pipe = w;
    return TRUE;
  });
}
