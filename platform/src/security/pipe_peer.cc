// GetNamedPipeClientSid: the peer credentials of a connected pipe instance as an account SID.
#include "platform/pipe_peer.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "file/io_object.h"
#include "file/pipe_remote.h"
#include "platform/error.h"
#include "security/account_internal.h"

namespace platform {

BOOL GetNamedPipeClientSid(HANDLE pipe, PSID sid, DWORD size, DWORD* needed) {
  PipePeer peer;
  if (!PipeClientPeer(pipe, &peer, /*require_read=*/false)) return FALSE;
  // A TCP client not yet proven is counted by its address.
  std::vector<BYTE> account = !peer.remote ? UnixUserSid(peer.uid)
                              : peer.authenticated
                                  ? NetworkAccountSid(peer.host, peer.uid)
                                  : NetworkAccountSid("tcp " + peer.address, 0xFFFFFFFFu);
  DWORD length = static_cast<DWORD>(account.size());
  // Set before the size test, so a call with a null sid still learns how large a buffer to bring.
  if (needed) *needed = length;
  if (!sid || size < length) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(sid, account.data(), length);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetNamedPipeClientIdentity(HANDLE pipe, PipeClientIdentity* identity) {
  if (!identity) return Fail(ERROR_INVALID_PARAMETER);
  PipePeer peer;
  if (!PipeClientPeer(pipe, &peer)) return FALSE;
  // An unproven remote client is refused here, while GetNamedPipeClientSid gives it a SID made
  // from its address: this result has no field to say that the identity is unproven.
  if (peer.remote && !peer.authenticated) return Fail(ERROR_CANNOT_IMPERSONATE);
  *identity = PipeClientIdentity{};
  // The host and uid of a remote client are meant to be read together, as the uid alone does not
  // tell which computer it belongs to.
  identity->remote = peer.remote;
  identity->peerServer = peer.peer_server;
  identity->uid = peer.uid;
  // A host name longer than the field is cut, and the terminator is kept.
  std::snprintf(identity->host, sizeof identity->host, "%s", peer.host.c_str());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
