// The JSON members of the server, queue and job records.
#include "record_json.h"

#include <initializer_list>
#include <utility>

namespace qweb {

namespace {

std::string Named(DWORD value, std::initializer_list<std::pair<DWORD, const char*>> names) {
  for (const auto& [number, name] : names)
    if (number == value) return name;
  return std::to_string(value);
}

nlohmann::json Text(const JobText& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string ServerStateName(DWORD state) {
  return Named(state, {{1, "starting"}, {2, "running"}, {3, "stopping"}, {4, "stopped"}});
}

const std::vector<std::string>& JobStateNames() {
  static const std::vector<std::string> names = {"queued",  "running", "held",     "waiting",
                                                 "exiting", "routing", "arriving", "recurring"};
  return names;
}

std::string JobStateName(DWORD state) {
  const auto& names = JobStateNames();
  return state >= 1 && state <= names.size() ? names[state - 1] : std::to_string(state);
}

nlohmann::json ServerJson(const BatchServerInfo& s) {
  return {
      {"state", ServerStateName(s.state)},
      {"state_code", s.state},
      {"default_queue",
       s.defaultQueue.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.defaultQueue)},
  };
}

nlohmann::json QueueJson(const BatchQueueInfo& q) {
  return {
      {"name", q.name},
      {"description", q.description},
      {"type", Named(q.type, {{kQueueTypeBatch, "batch"}, {kQueueTypeRouting, "routing"}})},
      {"type_code", q.type},
      {"state_code", q.state},
      {"admission", Named(q.state & 0xFF,
                          {{1, "unset"}, {kAdmissionOpen, "open"}, {kAdmissionClosed, "closed"}})},
      {"run", Named((q.state >> 8) & 0xFF, {{1, "unset"},
                                            {kRunStarted, "started"},
                                            {kRunStopped, "stopped"},
                                            {kRunStopping, "stopping"}})},
      {"priority", q.priority},
      {"jobs", q.jobCount},
      {"run_limit", q.runLimit},
  };
}

nlohmann::json JobJson(const BatchJobInfo& job) {
  return {
      {"id", Text(job.id)},       {"owner", Text(job.owner)}, {"name", Text(job.jobName)},
      {"priority", job.priority}, {"size", job.size},         {"state", JobStateName(job.state)},
      {"state_code", job.state},
  };
}

}  // namespace qweb
