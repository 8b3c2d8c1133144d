// The JSON interface under /api/: which document each path gives, built from one snapshot. Pure
// functions; the HTTP side only carries the reply.
//
//   /api/status?queue=&owner=&state=   everything the page shows at once (what it polls)
//   /api/server                        the server record and its jobs counted by state
//   /api/queues                        every queue with its jobs counted by state
//   /api/queues/NAME                   one queue, its counts and its running and waiting jobs
//   /api/jobs?queue=&owner=&state=     the jobs that pass the filter, each with its queue
//   /api/jobs/ID                       one job's level-1 record with its queue
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "snapshot.h"

namespace qweb {

// The filter of a job list; an empty member lets every job pass. `queue` and `owner` compare
// without regard to case; `owner` matches the whole "HOST\user" or the user part alone; `state`
// is a state name or number.
struct JobFilter {
  std::string queue;
  std::string owner;
  std::string state;
};

// Whether `job` of queue `queue` passes `filter`.
bool Passes(const JobFilter& filter, const std::string& queue, const BatchJobInfo& job);

// How many matching jobs /api/status carries at most (the count of all that match is beside
// them); /api/jobs carries every one.
inline constexpr size_t kStatusJobLimit = 500;

struct ApiReply {
  int status = 200;  // HTTP status: 200, 404 (no such path, queue or job), 503 (the server
                     // cannot be reached or does not list jobs)
  nlohmann::json body;
};

// Asks the server why job `id` is not running; false when it cannot tell (an older server).
using ReasonLookup = std::function<bool(const std::string& id, BatchJobReason* reason)>;

// The reply for `path` (beginning "/api/") with the query's parameters. One job's document asks
// `reasons` (when given) why it is not running.
ApiReply Api(const Snapshot& snapshot, const std::string& path,
             const std::map<std::string, std::string>& query, const ReasonLookup& reasons = {});

}  // namespace qweb
