// Private: starting a service's process. The process gets the instance root, the service's name,
// the instance lock and one end of a socket pair (its controller channel) through its environment;
// the starter sends the start arguments and waits for the dispatcher's hello.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "scm/service_database.h"

namespace platform {

struct ServiceProcess {
  pid_t pid = -1;
  UniqueFd channel;  // the starter's end; the dispatcher has said hello on it
};

// Splits a Win32 command line ("program" args...) and finds the program (a drive prefix maps
// through the drive map, '\' separates like '/', a bare name is looked up on PATH).
bool ResolveCommandLine(const std::string& command_line, std::vector<std::string>* argv);

// Starts the process of `config` holding `lock_fd` (the instance lock). Detached processes run in
// a session of their own and are not children of the caller (their output goes to
// <root>/services/<name>.log); otherwise the process is a child in a new session that shares the
// caller's standard output and error. False with the last error; a process that started but did
// not connect in time is killed.
bool SpawnService(const ServiceConfig& config, const std::vector<std::string>& arguments,
                  bool detached, int lock_fd, ServiceProcess* process);

}  // namespace platform
