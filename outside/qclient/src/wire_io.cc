// ReadAll and WriteAll over ReadFile and WriteFile.
#include "qclient/wire_io.h"

#include "platform/file.h"

// One ReadFile may hand over fewer bytes than asked, hence the loop. A read of zero bytes ends it
// with TRUE, so the caller must compare got with wanted.
BOOL ReadAll(HANDLE pipe, void* buffer, DWORD wanted, DWORD* got) {
  BYTE* bytes = static_cast<BYTE*>(buffer);
  DWORD total = 0;
  BOOL result = TRUE;
  while (total < wanted) {
    DWORD chunk = 0;
    result = ReadFile(pipe, bytes + total, wanted - total, &chunk, nullptr);
    if (!result || chunk == 0) break;
    total += chunk;
  }
  if (got) *got = total;
  return result;
}

// As in ReadAll, written is set even on failure, and TRUE alone does not prove that all count
// bytes went out.
BOOL WriteAll(HANDLE pipe, const void* buffer, DWORD count, DWORD* written) {
  const BYTE* bytes = static_cast<const BYTE*>(buffer);
  DWORD total = 0;
  BOOL result = TRUE;
  while (total < count) {
    DWORD chunk = 0;
    result = WriteFile(pipe, bytes + total, count - total, &chunk, nullptr);
    if (!result || chunk == 0) break;
    total += chunk;
  }
  if (written) *written = total;
  return result;
}
