// The names and the JSON form of the batch server's records as every command (and the web page
// that reuses them) shows them: the server record, queue records and job records with the reason
// a job is not running. Pure functions of the records.
//
// Queue members: name, description, type ("batch", "routing"), type_code, state_code, admission,
// run, priority, jobs; at level 2 also default_priority, run_priority_limit, run_limit, size_limit,
// affinity, default_shell (null when none), shells, descriptor ({"text", "hex"}),
// system_time_seconds, user_time_seconds. Server members: state, state_code, debug,
// default_queue (null when none), account_file, descriptor.
// Job members: id, owner, name, state ("queued", "running", "held", "waiting", "exiting",
// "routing", "arriving", "recurring"), state_code, priority, size; at level 2 also queue,
// run_priority, restartable, holds (["user", "operator"]), holds_code, origin, flags, size_limit,
// recurrence, script, working_directory, standard_output, standard_error, shell, log_message,
// accounting, environment, in_files, out_files, mail_names, start_time (ISO 8601 UTC, null for at
// once), kernel_time_seconds, user_time_seconds. A reason adds "reason": {code, text, time}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qclient/admin_records.h"
#include "qclient/job_records.h"

namespace tools {

// "batch", "routing", or the number.
std::string QueueTypeName(DWORD type);
// "open", "closed", "unset", or the number; of the state's low byte.
std::string AdmissionName(DWORD state);
// "started", "stopped", "stopping", "unset", or the number; of the state's second byte.
std::string RunName(DWORD state);
// "normal", "idle", "high", "realtime", or the number.
std::string RunPriorityName(DWORD limit);
// "starting", "running", "stopping", "stopped", or the number.
std::string ServerStateName(DWORD state);
// "queued", "running", "held", "waiting", "exiting", "routing", "arriving", "recurring", or the
// number.
std::string JobStateName(DWORD state);
// The job state a name stands for (the names above); 0 for any other word.
DWORD JobStateFromName(const std::string& name);
// A FILETIME (UTC) as "YYYY-MM-DDTHH:MM:SSZ".
std::string IsoTime(ULONGLONG filetime);

nlohmann::json DescriptorJson(const std::vector<BYTE>& descriptor);
nlohmann::json QueueJson(const BatchQueueInfo& queue, DWORD level);
nlohmann::json ServerJson(const BatchServerInfo& server);
nlohmann::json JobJson(const BatchJobInfo& job, DWORD level);
nlohmann::json JobReasonJson(const BatchJobReason& reason);

}  // namespace tools
