// The job commands' output: the table of jobs, one job in full with the reason it is not running,
// and which jobs a listing keeps (by owner and state). Pure functions of the records.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qclient/job_records.h"

namespace qjobs {

// Which jobs a listing shows: all when both are empty.
struct JobFilter {
  std::string owner;       // "HOST\user" (host ignoring case), or "user" of any host
  std::set<DWORD> states;  // job states (1 to 8)
};

bool Keeps(const JobFilter& filter, const BatchJobInfo& job);

// The table of jobs (a heading and one line each: job, owner, name, state, priority, and with
// `with_queue` the queue), or "-- no jobs --".
std::string JobTable(const std::vector<BatchJobInfo>& jobs, bool with_queue);

// Every field of a level-2 record, one "name: value" line each, with the reason when there is
// one.
std::string JobDetails(const BatchJobInfo& job, const std::optional<BatchJobReason>& reason);

// A FILETIME (UTC) in local time, "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(ULONGLONG filetime);

}  // namespace qjobs
