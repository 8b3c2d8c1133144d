// The thread's last-error value and the single errno-to-Win32 translation table.
#include "platform/error.h"

#include <cerrno>

namespace {
// Keeps one error code per thread and converts errno values into the Win32 codes stored there.
// Being thread_local, the value needs no lock, and a failure on one thread cannot overwrite
// another's. FailWithErrno joins the two halves by translating and then storing, while
// Win32FromErrno alone leaves the stored value unchanged.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

namespace platform {

// The context separates cases where one errno has several Win32 meanings: ENOENT becomes
// ERROR_PATH_NOT_FOUND for kPath and ERROR_FILE_NOT_FOUND otherwise. Values without a case end as
// ERROR_GEN_FAILURE, so a nonzero errno never turns into ERROR_SUCCESS.
DWORD Win32FromErrno(int e, ErrnoContext context) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return context == ErrnoContext::kPath ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return context == ErrnoContext::kFile ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EISDIR:
      return ERROR_ACCESS_DENIED;  // Win32 refuses to open a directory as a file this way
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_BUSY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case ECONNREFUSED:
      return ERROR_PIPE_BUSY;
    case EAGAIN:
      // The file and path contexts break out of this inner switch only, and so reach ERROR_NO_DATA
      // below it. On Linux EWOULDBLOCK equals EAGAIN and lands here too.
      switch (context) {
        case ErrnoContext::kThread:
          return ERROR_MAX_THRDS_REACHED;
        case ErrnoContext::kProcess:
          return ERROR_NO_PROC_SLOTS;
        case ErrnoContext::kObject:
          return ERROR_RETRY;
        case ErrnoContext::kFile:
        case ErrnoContext::kPath:
          break;
      }
      return ERROR_NO_DATA;
    case ETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    case EIO:
      return ERROR_GEN_FAILURE;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ESPIPE:
      return ERROR_SEEK;
    case ECHILD:
      return ERROR_WAIT_NO_CHILDREN;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case E2BIG:
      return ERROR_BAD_ENVIRONMENT;
    case EFBIG:
      return ERROR_DISK_FULL;
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Always returns FALSE, so a BOOL function can return the call directly. Taking errno as an
// argument captures it before later calls can change it.
BOOL FailWithErrno(int error_number, ErrnoContext context) {
  SetLastError(Win32FromErrno(error_number, context));
  return FALSE;
}

}  // namespace platform
