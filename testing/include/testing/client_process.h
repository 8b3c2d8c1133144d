// Test helper: a pipe client that is a process of another local account, so that a server in the
// test process sees a real peer of that account. The platform has no call yet that starts a
// process as an account, so the helper forks and switches the child's credentials itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform_test {

// How a client process ended: its exit code.
inline constexpr int kClientServed = 0, kClientFailed = 1, kClientRefused = 2;

// Starts a process running as uid/gid without supplementary groups that connects to the pipe's
// Unix socket at `socket_path`, writes `request` and reads as many bytes as `reply` holds. It exits
// with kClientServed when they are `reply`, with kClientRefused when the socket refused the
// connection for want of permission, and with kClientFailed otherwise. Returns the child's process
// id, or -1 when fork failed. The child makes only system calls (the test process has other
// threads); call WaitForClient once for every child started.
pid_t StartClientAs(uid_t uid, gid_t gid, const std::string& socket_path,
                    const std::string& request, const std::string& reply);

// Waits for the client and returns its exit code, or -1 when it did not exit normally.
int WaitForClient(pid_t child);

}  // namespace platform_test
