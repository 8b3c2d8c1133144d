// GetNamedPipeClientSid: the peer credentials of a connected pipe instance as an account SID.
#include "platform/pipe_peer.h"

#include <sys/socket.h>

#include <cstring>

#include "file/io_object.h"
#include "platform/error.h"
#include "security/account_internal.h"

namespace platform {

BOOL GetNamedPipeClientSid(HANDLE pipe, PSID sid, DWORD size, DWORD* needed) {
  ucred peer{};
  if (!PipeClientCredentials(pipe, &peer, /*require_read=*/false)) return FALSE;
  std::vector<BYTE> account = UnixUserSid(peer.uid);
  DWORD length = static_cast<DWORD>(account.size());
  if (needed) *needed = length;
  if (!sid || size < length) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(sid, account.data(), length);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
