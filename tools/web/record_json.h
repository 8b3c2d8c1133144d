// JSON objects of the server, queue and job records as the listings give them, in the members the
// commands' --json output uses. Pure functions of qclient's records; a job's environment, log
// message and file lists are never part of them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "qclient/admin_records.h"
#include "qclient/job_records.h"

namespace qweb {

// "starting", "running", "stopping", "stopped", or the number.
std::string ServerStateName(DWORD state);
// "queued", "running", "held", "waiting", "exiting", "routing", "arriving", "recurring", or the
// number.
std::string JobStateName(DWORD state);
// Every job state name, in the order of their numbers (1 to 8).
const std::vector<std::string>& JobStateNames();

// state, state_code, default_queue (null when none). The debug mask, the account file and the
// descriptor are left out: the page shows what needs no right.
nlohmann::json ServerJson(const BatchServerInfo& server);
// name, description, type, type_code, state_code, admission, run, priority, jobs, run_limit.
nlohmann::json QueueJson(const BatchQueueInfo& queue);
// id, owner, name, priority, size, state, state_code: the level-1 record (a missing text is null).
nlohmann::json JobJson(const BatchJobInfo& job);

}  // namespace qweb
