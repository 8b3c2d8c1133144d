// The page's JSON members of the server, queue and job records: the commands' own encoding
// (tools/record_json.h), keeping only what needs no access right to read.
#include "record_json.h"

#include "tools/record_json.h"

namespace qweb {

std::string ServerStateName(DWORD state) { return tools::ServerStateName(state); }

const std::vector<std::string>& JobStateNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (DWORD state = 1; state <= 8; ++state) all.push_back(tools::JobStateName(state));
    return all;
  }();
  return names;
}

std::string JobStateName(DWORD state) { return tools::JobStateName(state); }

nlohmann::json ServerJson(const BatchServerInfo& server) {
  nlohmann::json out = tools::ServerJson(server);
  // The debug mask, the account file and the descriptor are the administrators'.
  out.erase("debug");
  out.erase("account_file");
  out.erase("descriptor");
  return out;
}

nlohmann::json QueueJson(const BatchQueueInfo& queue) {
  nlohmann::json out = tools::QueueJson(queue, 1);
  out["run_limit"] = queue.runLimit;  // of the level-2 record, the one setting the page shows
  return out;
}

nlohmann::json JobJson(const BatchJobInfo& job) { return tools::JobJson(job, 1); }

}  // namespace qweb
