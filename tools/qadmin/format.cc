// Text and JSON forms of the queue and server records.
#include "format.h"

#include <algorithm>
#include <cstdio>

#include "descriptor_text.h"

namespace qadmin {

namespace {

// Turns queue and server records into the text that qadmin prints, working from its arguments
// alone. The detail listings are built line by line through Line, which keeps the values in one
// column, while Descriptor and Seconds make raw bytes and times readable. The table takes two
// passes: the cells are first collected as strings, then padded to the widest one in their column.
std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// The value starts after 21 characters, or one blank after the colon when the name is longer.
// "state:" (6 characters) gets 15 blanks and "run priority limit:" (19) gets 2. An empty name
// gives 21 blanks, which lines up the further entries of a list.
std::string Line(const std::string& name, const std::string& value) {
  std::string line = name.empty() ? "" : name + ":";
  line.resize(std::max<size_t>(line.size() + 1, 21), ' ');
  return line + value + "\n";
}

std::string Descriptor(const std::vector<BYTE>& descriptor) {
  if (descriptor.empty()) return "(none)";
  std::string text, problem;
  // Bytes that have no text form are shown as hex, so the rest of the listing still appears.
  if (!DescriptorText(descriptor, &text, &problem)) return "hex " + HexText(descriptor);
  return text;
}

}  // namespace

std::string Seconds(ULONGLONG time) {
  char text[32];
  // The time counts units of 100 ns, ten million to the second. 15000000 gives 1 and a rest of
  // 5000000, which divided by 10000 is 500, hence "1.500". Parts of a millisecond are cut off, not
  // rounded.
  std::snprintf(text, sizeof text, "%llu.%03llu", time / 10000000ull,
                (time % 10000000ull) / 10000ull);
  return text;
}

std::string QueueTable(const std::vector<BatchQueueInfo>& queues) {
  if (queues.empty()) return "-- no queues --\n";
  const char* heading[] = {"QUEUE", "TYPE", "ADMISSION", "RUN", "PRIORITY", "JOBS"};
  std::vector<std::vector<std::string>> rows;
  rows.push_back({heading, heading + 6});
  rows.back().push_back("DESCRIPTION");
  for (const BatchQueueInfo& q : queues)
    rows.push_back({q.name, QueueTypeName(q.type), AdmissionName(q.state), RunName(q.state),
                    std::to_string(q.priority), std::to_string(q.jobCount), q.description});
  // One width for each cell of a row: six headings plus DESCRIPTION. A new column has to be added
  // to the headings, the rows and this count together.
  std::vector<size_t> widths(7, 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string cell = row[i];
      // The last column stays unpadded. When the description is empty, the padding of the JOBS
      // cell would end the line, so trailing blanks are stripped below.
      if (i + 1 < row.size()) cell.resize(widths[i] + 2, ' ');
      line += cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string QueueDetails(const BatchQueueInfo& q) {
  std::string out;
  out += Line("queue", q.name);
  out += Line("type", QueueTypeName(q.type));
  out +=
      Line("state", AdmissionName(q.state) + ", " + RunName(q.state) + " (" + Hex(q.state) + ")");
  out += Line("priority", std::to_string(q.priority));
  out += Line("jobs", std::to_string(q.jobCount));
  out += Line("description", q.description);
  out += Line("default priority", std::to_string(q.defaultPriority));
  out += Line("run priority limit", RunPriorityName(q.runPriorityLimit) + " (" +
                                        std::to_string(q.runPriorityLimit) + ")");
  out += Line("run limit", std::to_string(q.runLimit));
  out += Line("size limit", std::to_string(q.sizeLimit));
  out += Line("affinity", q.affinity ? Hex(q.affinity) : "any processor");
  out += Line("default shell", q.hasDefaultShell ? q.defaultShell : "(none)");
  const std::string list = q.type == kQueueTypeRouting ? "destinations" : "shells";
  if (q.shells.empty()) out += Line(list, "(none)");
  // The label stands on the first entry alone; later ones pass an empty name and fall under it.
  for (size_t i = 0; i < q.shells.size(); ++i) out += Line(i == 0 ? list : "", q.shells[i]);
  out += Line("descriptor", Descriptor(q.descriptor));
  out += Line("system time", Seconds(q.systemTime) + " s");
  out += Line("user time", Seconds(q.userTime) + " s");
  return out;
}

std::string ServerDetails(const BatchServerInfo& s) {
  std::string out;
  out += Line("state", ServerStateName(s.state));
  out += Line("debug mask", Hex(s.debug));
  out += Line("default queue", s.defaultQueue.empty() ? "(none)" : s.defaultQueue);
  out += Line("account file", s.accountFile.empty() ? "(none)" : s.accountFile);
  out += Line("descriptor", Descriptor(s.descriptor));
  return out;
}

}  // namespace qadmin
