// e2e_fault_service: the service qarden with a control socket through which a test arms and
// disarms faults of the platform's system-call table in the running service. The tests make it the
// program of JOBHALL in their instance; it is never installed.
//
// The socket is <instance root>/faults.sock (root only). One request a connection, one line each
// way:
//   arm CALL ERROR NTH COUNT [PATH]  ->  "ok" or "refused"   (a fault for every thread of the
//                                         service; PATH limits it to files whose path holds it)
//   stall CALL MS NTH COUNT [PATH]   ->  the same, the calls waiting MS milliseconds and then
//                                         going on instead of failing
//   disarm CALL                      ->  the number of calls it made fail
//   injected CALL                    ->  the same, leaving the fault armed
// The socket's own calls are made directly, not through the table, so faults never reach it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "host/service_entry.h"
#include "platform/instance.h"
#include "platform/test_faults.h"

namespace {

namespace faults = platform::test_only;

std::string Answer(const std::string& request) {
  std::istringstream words(request);
  std::string verb, call, path;
  words >> verb >> call;
  if (verb == "arm" || verb == "stall") {
    faults::SystemCallFault fault;
    fault.call = call.c_str();
    long value = 0;
    if (!(words >> value >> fault.nth >> fault.count)) return "refused";
    if (verb == "arm")
      fault.error = static_cast<int>(value);
    else
      fault.stall_ms = static_cast<unsigned>(value);
    if (words >> path) fault.path = path.c_str();
    fault.threads = faults::FaultThreads::kAnyThread;
    return faults::ArmSystemCallFault(fault) ? "ok" : "refused";
  }
  if (verb == "disarm") return std::to_string(faults::DisarmSystemCallFault(call.c_str()));
  if (verb == "injected") return std::to_string(faults::SystemCallFaultsInjected(call.c_str()));
  return "refused";
}

void Serve(int listener) {
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::string request;
    char c;
    while (::read(client, &c, 1) == 1 && c != '\n') request += c;
    std::string reply = Answer(request) + "\n";
    ssize_t ignored = ::write(client, reply.data(), reply.size());
    (void)ignored;
    ::close(client);
  }
}

void StartControl() {
  std::string path = platform::InstanceRoot() + "/faults.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, path.c_str());
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 8) != 0) {
    std::perror("e2e_fault_service: control socket");
    ::close(listener);
    return;
  }
  std::thread(Serve, listener).detach();
}

}  // namespace

int main(int, char**, char**) {
  StartControl();
  return ServiceProcessMain();
}
