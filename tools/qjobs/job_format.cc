// Text forms of job records.
#include "job_format.h"

#include <algorithm>
#include <cstdio>

#include "platform/system.h"
#include "platform/time.h"
#include "tools/record_json.h"

namespace qjobs {

namespace {

// Turns job records into the text that qstatus prints, and decides which records a listing keeps.
// Keeps tests one record against the filter, JobTable lays out a list in columns, and JobDetails
// writes one record as labelled lines with the small helpers here. The functions only build
// strings and hold no state. Texts in a record may be absent: the table and the filter treat such
// a text as empty, the details show "(none)".
std::string Field(const JobText& text) { return text ? *text : std::string(); }

// Pads the label so that values start at column 22: "job:" is 4 characters and gets 17 spaces. A
// label of 21 or more characters with its colon still gets one space.
std::string Line(const std::string& name, const std::string& value) {
  std::string line = name.empty() ? "" : name + ":";
  line.resize(std::max<size_t>(line.size() + 1, 21), ' ');
  return line + value + "\n";
}

// Absent and empty texts read the same.
std::string OrNone(const JobText& text) { return text && !text->empty() ? *text : "(none)"; }

std::string List(const std::vector<std::string>& entries) {
  if (entries.empty()) return "(none)";
  std::string out;
  for (const std::string& entry : entries) out += (out.empty() ? "" : ", ") + entry;
  return out;
}

// The value is a set of bits, so both holds together give "user, operator".
std::string HoldsText(DWORD holds) {
  if (holds == 0) return "none";
  std::string out;
  if (holds & kJobHoldUser) out = "user";
  if (holds & kJobHoldOperator) out += std::string(out.empty() ? "" : ", ") + "operator";
  return out;
}

// Takes units of 100 nanoseconds, 10000000 to the second, and cuts to milliseconds without
// rounding: 12345678 gives 1 and 2345678 / 10000 = 234, so "1.234".
std::string Seconds(ULONGLONG time) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu", time / 10000000ull,
                (time % 10000000ull) / 10000ull);
  return text;
}

bool SameText(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  // The casts matter since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool Keeps(const JobFilter& filter, const BatchJobInfo& job) {
  if (!filter.states.empty() && !filter.states.count(job.state)) return false;
  if (filter.owner.empty()) return true;
  const std::string owner = Field(job.owner);
  size_t mark = owner.find('\\');
  std::string host = mark == std::string::npos ? "" : owner.substr(0, mark);
  std::string user = mark == std::string::npos ? owner : owner.substr(mark + 1);
  size_t wanted_mark = filter.owner.find('\\');
  if (wanted_mark == std::string::npos) return user == filter.owner;
  return SameText(host, filter.owner.substr(0, wanted_mark)) &&
         user == filter.owner.substr(wanted_mark + 1);
}

std::string JobTable(const std::vector<BatchJobInfo>& jobs, bool with_queue) {
  if (jobs.empty()) return "-- no jobs --\n";
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"JOB", "OWNER", "NAME", "STATE", "PRIORITY"});
  // The heading and the rows must gain this column together, as `widths` is sized from the heading
  // and indexed by each row's cells.
  if (with_queue) rows.back().push_back("QUEUE");
  for (const BatchJobInfo& job : jobs) {
    rows.push_back({Field(job.id), Field(job.owner), Field(job.jobName),
                    tools::JobStateName(job.state), std::to_string(job.priority)});
    if (with_queue) rows.back().push_back(Field(job.queue));
  }
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two: a 3-character owner in a column 5 wide gets 4 spaces.
      // The last column gets none, so lines have no trailing spaces.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string LocalTimeText(ULONGLONG filetime) {
  // FILETIME holds the 64-bit time as two halves: the cast keeps the low 32 bits, the shift brings
  // down the high ones.
  FILETIME utc{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)}, local{};
  SYSTEMTIME at{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &at)) return "?";
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", at.wYear, at.wMonth, at.wDay,
                at.wHour, at.wMinute, at.wSecond);
  return text;
}

// Expects a record read at the full level. The reason is the only line that can be missing; the
// others are printed even when empty.
std::string JobDetails(const BatchJobInfo& job, const std::optional<BatchJobReason>& reason) {
  std::string out;
  out += Line("job", Field(job.id));
  out += Line("name", OrNone(job.jobName));
  out += Line("owner", OrNone(job.owner));
  out += Line("queue", OrNone(job.queue));
  out += Line("state", tools::JobStateName(job.state));
  if (reason) out += Line("reason", reason->text);
  out += Line("priority", std::to_string(job.priority));
  out += Line("run priority", tools::RunPriorityName(job.runPriority));
  out += Line("restartable", job.restartable ? "yes" : "no");
  out += Line("holds", HoldsText(job.holds));
  // A start time of 0 means none was set, so it must not be converted as a date.
  out += Line("start time", job.startTime ? LocalTimeText(job.startTime) : "at once");
  out += Line("script", OrNone(job.script));
  out += Line("size", std::to_string(job.size));
  out += Line("shell", OrNone(job.shell));
  out += Line("working directory", OrNone(job.workingDirectory));
  out += Line("standard output", OrNone(job.standardOut));
  out += Line("standard error", OrNone(job.standardError));
  out += Line("mail", List(job.mailNames));
  out += Line("in files", List(job.inFiles));
  out += Line("out files", List(job.outFiles));
  // Only the number of entries is shown, not their contents.
  out += Line("environment", std::to_string(job.environment.size()) + " entries");
  out += Line("flags", std::to_string(job.flags));
  out += Line("recurrence", std::to_string(job.recurrence));
  out += Line("size limit", std::to_string(job.sizeLimit));
  out += Line("origin", std::to_string(job.origin));
  out += Line("log message", OrNone(job.logMessage));
  out += Line("accounting", OrNone(job.accounting));
  out += Line("processor time",
              Seconds(job.kernelTime) + " s system, " + Seconds(job.userTime) + " s user");
  return out;
}

}  // namespace qjobs
