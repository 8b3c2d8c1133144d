// qadmin's output: the queue table, a queue's and the server's attributes as text, and the same
// as JSON. Pure functions of the records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qclient/admin_records.h"
#include "tools/record_json.h"

namespace qadmin {

// The names of the record values (tools/record_json.h).
using tools::AdmissionName;
using tools::QueueTypeName;
using tools::RunName;
using tools::RunPriorityName;
using tools::ServerStateName;
// A processor time in seconds with three decimals ("12.345").
std::string Seconds(ULONGLONG time);

// The table of queues (a heading and one line each), or "-- no queues --".
std::string QueueTable(const std::vector<BatchQueueInfo>& queues);
// Every attribute of a level-2 record, one "name: value" line each.
std::string QueueDetails(const BatchQueueInfo& queue);
std::string ServerDetails(const BatchServerInfo& server);

// JSON objects: the shared forms of tools/record_json.h.
using tools::DescriptorJson;
using tools::QueueJson;
using tools::ServerJson;

}  // namespace qadmin
