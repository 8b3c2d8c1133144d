// The readiness notices a foreground supervisor of a service (`svcctl run`) gives the supervisor
// that started it (systemd's Type=notify): one datagram of "NAME=VALUE" lines to the Unix socket
// named by NOTIFY_SOCKET. Nothing is sent when the variable is absent, so svcctl runs the same
// without such a supervisor.
#pragma once

#include <string>

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

namespace platform {

class SupervisorNotify {
 public:
  // Takes NOTIFY_SOCKET from the environment and removes it, so that the service and the jobs it
  // starts do not inherit it. A name starting with '@' is in the abstract namespace.
  SupervisorNotify();
  SupervisorNotify(const SupervisorNotify&) = delete;
  SupervisorNotify& operator=(const SupervisorNotify&) = delete;

  // Whether a supervisor asked for notices.
  bool wanted() const { return !socket_.empty(); }

  // Sends `lines` ("READY=1\nSTATUS=running") as one datagram. False when none is wanted or the
  // send failed (the supervisor's own time-out then tells the administrator).
  bool Send(const std::string& lines) const;

 private:
  std::string socket_;
};

}  // namespace platform

#pragma GCC visibility pop
