// Private: the instance's host table, <root>/hosts, which says how this instance reaches the pipes
// of other computers: another instance on this machine (its instance root; the pipe is that
// root's local socket) or a network address (TCP, both ends proving who they are with a
// credential of the cluster's credential service). Also the table's options (the credential
// service's socket).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char kHostTableFile[] = "hosts";
inline constexpr const char kDefaultMungeSocket[] = "/run/munge/munge.socket.2";
inline constexpr uint16_t kDefaultPipePort = 4141;

enum class HostKind { kInstance, kTcp };

struct HostEntry {
  std::string name;  // as the table writes it; compared without regard to case
  HostKind kind = HostKind::kInstance;
  std::string root;     // kInstance: the other instance's root
  std::string address;  // kTcp: the IPv4 address (dotted) the name resolved to
  uint16_t port = kDefaultPipePort;
  uint32_t service_uid = 0;  // the account that computer's batch service runs as
};

// The entry for `name`, or false (no table, no such name, or a table that others could have
// written: a file not owned by root or this process's account, or writable by its group or
// others, is not trusted and counts as absent). The table is read again when it changes, with the
// process's own file credentials.
// `root` is the instance root whose table is meant (the process's own, or the root of the pipe a
// server instance serves).
bool FindHost(const std::string& root, const std::string& name, HostEntry* entry);

// The TCP entry whose address is `ipv4` (dotted), or false.
bool FindHostByAddress(const std::string& root, const std::string& ipv4, HostEntry* entry);

// Every entry, in the table's order.
std::vector<HostEntry> HostEntries(const std::string& root);

// The credential service's socket: the table's option "munge-socket", else the default.
std::string MungeSocketPath(const std::string& root);

}  // namespace platform
