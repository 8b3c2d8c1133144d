// The copy of a client's file into the service's own tree: the source is opened while the
// connection thread impersonates the pipe's client, so the client can hand over only a file it
// may read itself; the destination is written as the service. A ClientFile keeps the source open
// from the submission's check to its copy, so that the file is opened as the client once.

#include "admin/submit_job.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/token.h"
#include "qclient/protocol.h"

namespace admin {

namespace {

// Closes a handle, or unmaps a view, when the copy leaves.
struct HandleCloser {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~HandleCloser() {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
struct ViewCloser {
  LPVOID view = nullptr;
  ~ViewCloser() {
    if (view) UnmapViewOfFile(view);
  }
};

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Opens `source` for reading as the calling thread is now (impersonating). Only a regular file
// is opened: opening a FIFO for reading would wait for a writer. The attributes are read with the
// thread's impersonated identity; a path they cannot be read for is left to the open, which gives
// the platform's error for it.
HANDLE OpenRegularFile(const char* source) {
  DWORD attributes = GetFileAttributesA(source);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_DIRECTORY))) {
    SetLastError(BATCH_ERR_BAD_SCRIPT);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// `source` opened for reading while impersonating the pipe's client; INVALID_HANDLE_VALUE with
// the last error otherwise (the thread is reverted either way).
HANDLE OpenAsClient(HANDLE pipe, const char* source) {
  if (!ImpersonateNamedPipeClient(pipe)) return INVALID_HANDLE_VALUE;
  HANDLE file = OpenRegularFile(source);
  DWORD error = GetLastError();
  RevertToSelf();
  SetLastError(error);
  return file;
}

// Whether an open file is below 4 GiB; FALSE with BATCH_ERR_BAD_SCRIPT or the size's error.
BOOL IsBelowFourGiB(HANDLE file, DWORD* size) {
  DWORD size_high = 0;
  *size = GetFileSize(file, &size_high);
  if (*size == INVALID_FILE_SIZE && GetLastError() != 0) return FALSE;
  if (size_high != 0) return FailWith(BATCH_ERR_BAD_SCRIPT);
  return TRUE;
}

}  // namespace

ClientFile::~ClientFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

DWORD ClientFile::Open(HANDLE pipe, const char* path) {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = path ? OpenAsClient(pipe, path) : INVALID_HANDLE_VALUE;
  if (handle_ != INVALID_HANDLE_VALUE && IsBelowFourGiB(handle_, &size_)) return 0;
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  return BATCH_ERR_BAD_SCRIPT;
}

BOOL ClientFile::CopyTo(const char* destination, DWORD disposition) {
  if (!destination) return FailWith(ERROR_INVALID_PARAMETER);
  if (handle_ == INVALID_HANDLE_VALUE) return FailWith(ERROR_INVALID_HANDLE);
  const DWORD size = size_;
  HandleCloser output;
  output.handle = CreateFileA(destination, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output.handle == INVALID_HANDLE_VALUE) return FALSE;
  bool written = false;
  DWORD error = 0;
  {
    HandleCloser mapping;
    mapping.handle = CreateFileMappingA(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ViewCloser view;
    if (mapping.handle) view.view = MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, 0);
    DWORD count = 0;
    written =
        view.view && WriteFile(output.handle, view.view, size, &count, nullptr) && count == size;
    if (!written) error = GetLastError();
    if (!written && error == 0) error = ERROR_WRITE_FAULT;
  }
  if (written) return TRUE;
  CloseHandle(output.handle);
  output.handle = INVALID_HANDLE_VALUE;
  DeleteFileA(destination);
  return FailWith(error);
}

DWORD CheckClientScript(HANDLE pipe, const char* path) {
  ClientFile file;
  return file.Open(pipe, path);
}

BOOL CopyFileAsClient(HANDLE pipe, const char* source, const char* destination,
                      BOOL fail_if_exists) {
  if (!source || !destination) return FailWith(ERROR_INVALID_PARAMETER);
  HandleCloser input;
  input.handle = OpenAsClient(pipe, source);
  if (input.handle == INVALID_HANDLE_VALUE) return FALSE;
  DWORD size = 0;
  if (!IsBelowFourGiB(input.handle, &size)) return FALSE;
  ClientFile file;
  file.handle_ = input.handle;
  file.size_ = size;
  input.handle = INVALID_HANDLE_VALUE;
  return file.CopyTo(destination, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS);
}

}  // namespace admin
