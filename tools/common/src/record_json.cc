// Names and JSON forms of the server, queue and job records.
#include "tools/record_json.h"

#include <cstdio>

#include "tools/descriptor_text.h"

namespace tools {

namespace {

// Turns server, queue and job records into JSON with readable names beside the raw codes. The name
// functions map a code through a small table and fall back to its decimal number, so an unknown
// code still shows. The JSON functions build on them, on IsoTime for times and on DescriptorJson
// for descriptors; for queues and jobs the level decides whether the longer set of members is
// added.
std::string Named(DWORD value, std::initializer_list<std::pair<DWORD, const char*>> names) {
  for (const auto& [number, name] : names)
    if (number == value) return name;
  return std::to_string(value);
}

// Read in both directions, by JobStateName and JobStateFromName, so the two cannot drift apart. No
// entry uses 0, which leaves it free to mean an unknown name.
constexpr std::pair<DWORD, const char*> kJobStates[] = {
    {1, "queued"},  {2, "running"}, {3, "held"},     {4, "waiting"},
    {5, "exiting"}, {6, "routing"}, {7, "arriving"}, {8, "recurring"},
};

// A text that is not set becomes an empty string, not null.
nlohmann::json Text(const JobText& text) { return text ? *text : std::string(); }

// Times count 100 ns units, so 15000000 gives 1.5.
double Seconds(ULONGLONG time) { return static_cast<double>(time) / 1e7; }

}  // namespace

std::string QueueTypeName(DWORD type) {
  return Named(type, {{kQueueTypeBatch, "batch"}, {kQueueTypeRouting, "routing"}});
}
// One state value carries two codes, admission in the low byte and run in the next: 0x0101 is
// "unset" in both. The masks keep other bits out of the comparison.
std::string AdmissionName(DWORD state) {
  return Named(state & 0xFF,
               {{1, "unset"}, {kAdmissionOpen, "open"}, {kAdmissionClosed, "closed"}});
}
std::string RunName(DWORD state) {
  return Named((state >> 8) & 0xFF, {{1, "unset"},
                                     {kRunStarted, "started"},
                                     {kRunStopped, "stopped"},
                                     {kRunStopping, "stopping"}});
}
// These are the Win32 priority class values, which do not rise with priority: idle is 64, above
// normal's 32.
std::string RunPriorityName(DWORD limit) {
  return Named(limit, {{32, "normal"}, {64, "idle"}, {128, "high"}, {256, "realtime"}});
}
std::string ServerStateName(DWORD state) {
  return Named(state, {{1, "starting"}, {2, "running"}, {3, "stopping"}, {4, "stopped"}});
}

std::string JobStateName(DWORD state) {
  for (const auto& [number, name] : kJobStates)
    if (number == state) return name;
  return std::to_string(state);
}

// The match is exact and case-sensitive, and the decimal fallback of JobStateName is not read
// back.
DWORD JobStateFromName(const std::string& name) {
  for (const auto& [number, known] : kJobStates)
    if (name == known) return number;
  return 0;
}

std::string IsoTime(ULONGLONG filetime) {
  // 100 ns units since 1601-01-01 to seconds since 1970-01-01.
  constexpr ULONGLONG kEpochDifference = 11644473600ull;
  // Both sides are made signed before subtracting, because a time before 1970 gives a negative
  // result. Fractions of a second are dropped.
  long long seconds =
      static_cast<long long>(filetime / 10000000ull) - static_cast<long long>(kEpochDifference);
  // Division rounds down, not toward zero, so the rest of the day is never negative: -1 second
  // gives day -1 and rest 86399, which is 23:59:59.
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  long long rest = seconds - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  long long z = days + 719468;
  // The calendar repeats every 400 years, or 146097 days, counted here from 1 March of year 0. For
  // 1970-01-01 z is 719468, so era is 4 and doe, the day within it, is 135080.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365: (135080 - 92 + 3 - 0) / 365 =
  // 369, so year becomes 1969.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years start in March here, which puts the leap day last and lets one formula fit the month
  // lengths. Day 306 gives mp 10, day 1 and month 1.
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 becomes 1970.
  if (month <= 2) ++year;
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day,
                rest / 3600, rest % 3600 / 60, rest % 60);
  return text;
}

// Bytes that are not a valid descriptor give a null text, but their hex is still shown. An empty
// descriptor gives two empty strings.
nlohmann::json DescriptorJson(const std::vector<BYTE>& descriptor) {
  std::string text, problem;
  nlohmann::json out;
  out["text"] = DescriptorText(descriptor, &text, &problem) ? nlohmann::json(text) : nullptr;
  out["hex"] = HexText(descriptor);
  return out;
}

nlohmann::json QueueJson(const BatchQueueInfo& q, DWORD level) {
  nlohmann::json out = {
      {"name", q.name},
      {"description", q.description},
      {"type", QueueTypeName(q.type)},
      {"type_code", q.type},
      {"state_code", q.state},
      {"admission", AdmissionName(q.state)},
      {"run", RunName(q.state)},
      {"priority", q.priority},
      {"jobs", q.jobCount},
  };
  if (level < kQueueLevelFull) return out;
  out["default_priority"] = q.defaultPriority;
  out["run_priority_limit"] = q.runPriorityLimit;
  out["run_limit"] = q.runLimit;
  out["size_limit"] = q.sizeLimit;
  out["affinity"] = q.affinity;
  // The flag decides, so a default shell that is set but empty stays distinct from none.
  out["default_shell"] = q.hasDefaultShell ? nlohmann::json(q.defaultShell) : nullptr;
  out["shells"] = q.shells;
  out["descriptor"] = DescriptorJson(q.descriptor);
  out["system_time_seconds"] = Seconds(q.systemTime);
  out["user_time_seconds"] = Seconds(q.userTime);
  return out;
}

nlohmann::json ServerJson(const BatchServerInfo& s) {
  return {
      {"state", ServerStateName(s.state)},
      {"state_code", s.state},
      {"debug", s.debug},
      {"default_queue",
       s.defaultQueue.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.defaultQueue)},
      {"account_file", s.accountFile},
      {"descriptor", DescriptorJson(s.descriptor)},
  };
}

nlohmann::json JobJson(const BatchJobInfo& job, DWORD level) {
  nlohmann::json out = {
      {"id", Text(job.id)},        {"owner", Text(job.owner)},
      {"name", Text(job.jobName)}, {"state", JobStateName(job.state)},
      {"state_code", job.state},   {"priority", job.priority},
      {"size", job.size},
  };
  if (level < kJobLevelFull) return out;
  // Created as an array so that a job without holds shows [] and not null. Both holds can be set
  // at once, and holds_code keeps the raw bits.
  nlohmann::json holds = nlohmann::json::array();
  if (job.holds & kJobHoldUser) holds.push_back("user");
  if (job.holds & kJobHoldOperator) holds.push_back("operator");
  out["queue"] = Text(job.queue);
  out["run_priority"] = RunPriorityName(job.runPriority);
  out["restartable"] = job.restartable != 0;
  out["holds"] = holds;
  out["holds_code"] = job.holds;
  out["origin"] = job.origin;
  out["flags"] = job.flags;
  out["size_limit"] = job.sizeLimit;
  out["recurrence"] = job.recurrence;
  out["script"] = Text(job.script);
  out["working_directory"] = Text(job.workingDirectory);
  out["standard_output"] = Text(job.standardOut);
  out["standard_error"] = Text(job.standardError);
  out["shell"] = Text(job.shell);
  out["log_message"] = Text(job.logMessage);
  out["accounting"] = Text(job.accounting);
  out["environment"] = job.environment;
  out["in_files"] = job.inFiles;
  out["out_files"] = job.outFiles;
  out["mail_names"] = job.mailNames;
  // Zero means no start time; IsoTime would turn it into a date in 1601.
  out["start_time"] = job.startTime ? nlohmann::json(IsoTime(job.startTime)) : nullptr;
  out["kernel_time_seconds"] = Seconds(job.kernelTime);
  out["user_time_seconds"] = Seconds(job.userTime);
  return out;
}

nlohmann::json JobReasonJson(const BatchJobReason& reason) {
  return {
      {"code", reason.code},
      {"text", reason.text},
      {"time", reason.time ? nlohmann::json(IsoTime(reason.time)) : nullptr},
  };
}

}  // namespace tools
