// qweb: the read-only web status page of a batch server, with its JSON documents, for browsers
// on this computer (or others, when asked for).
#include <cstdio>

#include "account_check.h"
#include "command_line.h"
#include "http_server.h"
#include "platform/sync.h"
#include "qclient/job_calls.h"
#include "snapshot.h"
#include "tools/command.h"

int main(int argc, char** argv) {
  const tools::CommandInfo info{"qweb", qweb::kUsage};
  return tools::RunCommand(info, argc, argv, [](tools::Arguments& arguments) -> int {
    qweb::WebOptions options = qweb::ParseOptions(arguments);
    if (qweb::RunsAsSuperuser())
      throw tools::CommandFailure("refusing to run as root",
                                  "run qweb as an ordinary account of its own (useradd --system "
                                  "qweb; runuser -u qweb -- qweb ...)");
    qweb::SnapshotCache cache([host = options.host] { return qweb::ReadSnapshot(host); },
                              std::chrono::milliseconds(options.cache_ms));
    qweb::WebServer server([&cache] { return cache.Current(); });
    server.SetReasonLookup([host = options.host](const std::string& id, BatchJobReason* reason) {
      return BatchGetJobReason(id.c_str(), host.empty() ? nullptr : host.c_str(), reason) == 0;
    });
    std::string problem;
    if (!server.Start(options.listen, &problem))
      throw tools::CommandFailure("start the web server", problem);
    qweb::ListenAddress bound = options.listen;
    bound.port = server.port();
    std::printf("qweb: serving http://%s/\n", bound.Text().c_str());
    std::fflush(stdout);
    // The server's own threads answer; this one only waits. SIGTERM or SIGINT ends the process:
    // nothing is kept that would need saving.
    for (;;) Sleep(INFINITE);
  });
}
