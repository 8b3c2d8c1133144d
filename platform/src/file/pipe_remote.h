// Private: pipes of other computers. A client's CreateFileA of \\HOST\pipe\NAME finds HOST in the
// host table: for another instance on this machine it connects to that instance's pipe socket and
// names its own computer in a hello; over TCP both ends prove who they are with credentials of the
// cluster's credential service, bound to the connection by two fresh nonces. The server's side of
// both runs on the first read from a connected instance (ServePeerHandshake).
#pragma once

#include <cstdint>
#include <string>

#include "core/unique_fd.h"
#include "platform/types.h"

namespace platform {

// Who is at the far end of a connected server instance.
struct PipePeer {
  bool tcp = false;            // the connection came over TCP
  std::string address;         // tcp: the client's dotted IPv4 address
  bool remote = false;         // an account of another computer (remote pipe)
  bool authenticated = false;  // remote: its identity was proven (otherwise not yet known)
  std::string host;            // remote: that computer's name, as the host table writes it
  uint32_t uid = 0;            // the account's uid (local: the connecting process's)
  bool peer_server = false;    // remote: the account is that computer's batch service
};

// The server's side of a new connection, before any request byte is taken: over TCP the whole
// handshake (refusing with ERROR_ACCESS_DENIED a client that does not prove an identity of a
// computer in the host table); over the local socket a hello from another instance's service
// (taken only from the account the host table names as that computer's service; from any other
// account it is read and ignored). `peer` holds the local credentials on entry and the identity
// on success. False with the last error when the connection must fail.
// `root` is the instance root of the pipe served (its host table decides).
bool ServePeerHandshake(int fd, const std::string& root, const std::string& pipe_name,
                        PipePeer* peer);

// CreateFileA of `pipe_name` on computer `host`, which is not this one. ERROR_BAD_NETPATH for a
// host the table does not name or that cannot be reached, ERROR_FILE_NOT_FOUND when no server
// serves the pipe there, ERROR_ACCESS_DENIED when either end's proof of identity fails.
HANDLE OpenRemotePipeClient(const std::string& host, const std::string& pipe_name,
                            DWORD desired_access, bool inheritable);

// WaitNamedPipeA for a pipe of another computer.
BOOL WaitRemotePipe(const std::string& host, const std::string& pipe_name);

// The TCP listening socket for `pipe_name` when the instance's settings ask for one (setting
// "pipeport", address "pipeaddress", default every address, for the pipe named by "pipetcpname",
// default BatchPipe); invalid without. False with the last error when it is asked for and cannot
// be opened.
bool OpenTcpListener(const std::string& pipe_name, UniqueFd* listener);

}  // namespace platform
