// qadmin's output: the queue table, a queue's and the server's attributes as text, and the same
// as JSON. Pure functions of the records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qclient/admin_records.h"

namespace qadmin {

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
// A processor time in seconds with three decimals ("12.345").
std::string Seconds(ULONGLONG time);

// The table of queues (a heading and one line each), or "-- no queues --".
std::string QueueTable(const std::vector<BatchQueueInfo>& queues);
// Every attribute of a level-2 record, one "name: value" line each.
std::string QueueDetails(const BatchQueueInfo& queue);
std::string ServerDetails(const BatchServerInfo& server);

// JSON objects: the members of the level (1 or 2) the record was read at.
nlohmann::json QueueJson(const BatchQueueInfo& queue, DWORD level);
nlohmann::json ServerJson(const BatchServerInfo& server);
// A descriptor as JSON: {"text": ..., "hex": ...}; "text" is null when the bytes do not form a
// descriptor.
nlohmann::json DescriptorJson(const std::vector<BYTE>& descriptor);

}  // namespace qadmin
