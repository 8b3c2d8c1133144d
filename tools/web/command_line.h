// qweb's command line: where to listen, which batch server to show and how long a reading of it
// is kept. A non-loopback address is refused unless --allow-remote asks for it.
#pragma once

#include <string>

#include "http_server.h"
#include "tools/command.h"

namespace qweb {

inline constexpr char kUsage[] =
    "usage: qweb [--listen ADDRESS:PORT] [--allow-remote] [--host SERVER] [--cache-ms MS]\n"
    "\n"
    "Serves a read-only status page of the batch server and its JSON documents under /api/.\n"
    "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:8088; ADDRESS is IPv4,\n"
    "                         localhost or [IPv6], PORT 0 takes a free port)\n"
    "  --allow-remote         allow an address other than loopback (other computers may read\n"
    "                         the queues and jobs then)\n"
    "  --host SERVER          the batch server to show (default: this computer's)\n"
    "  --cache-ms MS          how long one reading of the server is shown before the next\n"
    "                         (default 1000, at most 60000)\n"
    "It runs as an ordinary account of its own and refuses to run as root. The instance root\n"
    "is QARDEN_ROOT's (default /var/lib/qarden).\n";

struct WebOptions {
  ListenAddress listen;
  std::string host;
  unsigned cache_ms = 1000;
};

// Takes the options; throws tools::UsageProblem naming the bad argument.
WebOptions ParseOptions(tools::Arguments& arguments);

}  // namespace qweb
