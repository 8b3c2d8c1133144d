// Private: credentials of the cluster's credential service (MUNGE). A credential names the
// account (uid, gid) of the process that asked for it and the address of the host whose daemon
// made it, and carries a payload, all sealed with the key the cluster shares; the daemon that
// decodes it refuses one that is altered, expired, made with another key, or already decoded once.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// What a valid credential says.
struct CredentialFacts {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string origin;   // dotted IPv4 address of the host that made it; empty when unknown
  std::string payload;  // the bytes sealed in it
};

// Asks the daemon at `socket` for a credential of the calling process carrying `payload`. False
// with the last error: ERROR_BAD_NETPATH when the daemon cannot be reached, ERROR_ACCESS_DENIED
// for a credential it refuses to make.
bool EncodeCredential(const std::string& socket, const std::string& payload,
                      std::string* credential);

// Decodes `credential` with the daemon at `socket`. False with ERROR_ACCESS_DENIED for a
// credential that is invalid, made with another key, expired, rewound or replayed;
// ERROR_BAD_NETPATH when the daemon cannot be reached.
bool DecodeCredential(const std::string& socket, const std::string& credential,
                      CredentialFacts* facts);

}  // namespace platform
