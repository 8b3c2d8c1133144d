// Reading qsubmit's command line (see submit_options.h).
#include "submit_options.h"

#include <cctype>
#include <cstdio>

#include "recurrence_text.h"

namespace qsubmit {
namespace {

using tools::Quoted;
using tools::UsageProblem;

// Builds a submission from qsubmit's arguments. ParseSubmitCommand takes them one at a time, and
// each option's text goes through a small reader that either returns the value to store or throws
// UsageProblem naming the option and the text. Defaults that depend on several options, namely the
// working directory, the mail events and the job's name, are filled in only after the last
// argument. The current directory and the time come in through the Context, so the parser does not
// ask the system for them.
constexpr LONG kQueueDefaultPriority = 2000;
constexpr DWORD kMailBegins = 0x10, kMailEnds = 0x20, kMailAborted = 0x40;
// The mail bits together, used to clear an earlier choice before a new one is set.
constexpr DWORD kMailBits = kMailBegins | kMailEnds | kMailAborted;
// Seconds between 1601-01-01 and 1970-01-01, and FILETIME units in a second.
constexpr ULONGLONG kEpochSeconds = 11644473600ull;
constexpr ULONGLONG kUnitsPerSecond = 10000000ull;

bool IsAbsoluteOrRemote(const std::string& path) {
  // A POSIX path, a UNC or drive form, or host:path: sent as it is.
  if (path.empty() || path[0] == '/' || path[0] == '\\') return true;
  size_t colon = path.find(':');
  // A colon counts only before the first slash: "host:/data" is remote, "dir/a:b" is a relative
  // path. With no slash at all, find gives npos, which is greater than any position, so "C:\x" is
  // sent as it is too.
  return colon != std::string::npos && path.find('/') > colon;
}

// In /work, "out.txt" and "./out.txt" both become "/work/out.txt". A ".." is kept and not
// resolved.
std::string Absolute(const std::string& path, const Context& context) {
  if (IsAbsoluteOrRemote(path)) return path;
  std::string base = context.current_directory;
  // Adds the slash only when it is missing, so the root directory does not give "//out.txt". An
  // unknown current directory leaves the path relative.
  if (!base.empty() && base.back() != '/') base += '/';
  return base + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

LONG Priority(const std::string& text) {
  size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used, 10);
  } catch (...) {
    // Text that is no number, or one too large for a long, ends up here and fails the length check
    // below.
    used = 0;
  }
  // stol stops at the first character it cannot use, so "12abc" has used 2 of 5 and is refused.
  // The empty text needs its own test, as there 0 equals 0.
  if (used != text.size() || text.empty() || value < -1024 || value > 1023)
    throw UsageProblem("--priority " + Quoted(text) + ": a number from -1024 to 1023 expected");
  return static_cast<LONG>(value);
}

// The length is checked before the characters are read, and *value is written only on success.
bool TwoDigits(const std::string& text, size_t at, int* value) {
  if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
      !std::isdigit(static_cast<unsigned char>(text[at + 1])))
    return false;
  *value = (text[at] - '0') * 10 + (text[at + 1] - '0');
  return true;
}

// "HH:MM[:SS]" from `at` to the end.
bool ReadTimeOfDay(const std::string& text, size_t at, std::tm* tm) {
  int hour = 0, minute = 0, second = 0;
  // The conditions run from left to right, so the colon's position is known to exist before it is
  // read.
  if (!TwoDigits(text, at, &hour) || at + 2 >= text.size() || text[at + 2] != ':' ||
      !TwoDigits(text, at + 3, &minute))
    return false;
  size_t end = at + 5;
  if (end < text.size()) {
    // The seconds must end the text: in "09:30:15" `end` is 5 and 5+3 is the full length of 8.
    if (text[end] != ':' || !TwoDigits(text, end + 1, &second) || end + 3 != text.size())
      return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  // Nothing is stored until the whole time has been accepted, so a refused text leaves *tm as it
  // was.
  tm->tm_hour = hour;
  tm->tm_min = minute;
  tm->tm_sec = second;
  return true;
}

}  // namespace

// Gives the start time as a FILETIME in UTC. `option` is the spelling the user typed, -a or
// --start, and appears in the error text. "@0" gives 116444736000000000, the start of 1970.
ULONGLONG ParseStartTime(const std::string& text, const std::string& option, std::time_t now) {
  // Builds the exception and leaves the throwing to the caller, so each refusal is visibly the end
  // of its path.
  auto bad = [&](const std::string& why) -> UsageProblem {
    return UsageProblem(option + " " + Quoted(text) + ": " + why);
  };
  if (!text.empty() && text[0] == '@') {
    size_t used = 0;
    unsigned long long seconds = 0;
    try {
      seconds = std::stoull(text.substr(1), &used, 10);
    } catch (...) {
      used = 0;
    }
    // The @ was cut off before the conversion, hence the 1 added. "@60x" uses 2 characters of 4
    // and is refused.
    if (used == 0 || used + 1 != text.size()) throw bad("@ and a number of seconds expected");
    return (seconds + kEpochSeconds) * kUnitsPerSecond;
  }
  std::tm tm{};
  std::tm today{};
  localtime_r(&now, &today);
  // A colon in the third place tells a time from a date, which has a digit of the year there.
  if (text.size() >= 5 && text[2] == ':') {
    // The date is taken from today and only the time is replaced. An hour that has already passed
    // stays today; it is not moved to tomorrow.
    tm = today;
    if (!ReadTimeOfDay(text, 0, &tm)) throw bad("HH:MM[:SS] with hours 0 to 23 expected");
  } else {
    int year = 0, month = 0, day = 0;
    // sscanf alone would take "2024-1-5"; the length and the fixed places of the dashes demand two
    // digits' room for month and day. It also ignores what follows the day, which is looked at
    // below.
    if (text.size() < 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3 ||
        text[4] != '-' || text[7] != '-')
      throw bad("YYYY-MM-DD[ HH:MM[:SS]], HH:MM or @SECONDS expected");
    if (month < 1 || month > 12) throw bad("month " + std::to_string(month) + " out of range");
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    if (text.size() > 10) {
      if ((text[10] != ' ' && text[10] != 'T') || !ReadTimeOfDay(text, 11, &tm))
        throw bad("a time HH:MM[:SS] expected after the date");
    }
  }
  // Lets mktime work out whether summer time applies on the day asked for, which may differ from
  // today.
  tm.tm_isdst = -1;
  // mktime rewrites its argument to a real date: 2023-02-30 comes back as 2 March. Comparing with
  // this copy shows that the day does not exist.
  std::tm asked = tm;
  std::time_t when = std::mktime(&tm);
  if (when == static_cast<std::time_t>(-1) || tm.tm_mday != asked.tm_mday ||
      tm.tm_mon != asked.tm_mon)
    throw bad("no such day");
  // The limit is in UTC, so midnight of 1970-01-01 in a zone east of Greenwich falls before it and
  // is refused.
  if (when < 0) throw bad("before 1970");
  // Where local time is UTC, 2000-01-01 is 946684800 seconds and gives 125911584000000000.
  return (static_cast<ULONGLONG>(when) + kEpochSeconds) * kUnitsPerSecond;
}

DWORD ParseRunPriority(const std::string& text) {
  struct Name {
    const char* word;
    DWORD value;
  };
  // Each class can be given by its word or by its number, and both are compared as text: "Normal"
  // and "032" are refused.
  constexpr Name kNames[] = {{"normal", 32}, {"idle", 64}, {"high", 128}, {"realtime", 256},
                             {"32", 32},     {"64", 64},   {"128", 128},  {"256", 256}};
  for (const Name& name : kNames)
    if (text == name.word) return name.value;
  throw UsageProblem("--run-priority " + Quoted(text) +
                     ": normal, idle, high or realtime expected");
}

DWORD ParseMailEvents(const std::string& text) {
  // "n" counts only by itself; together with other letters it is refused as unknown.
  if (text == "n") return 0;
  // "be" gives 0x10 + 0x20 = 0x30. A wrong letter sets all bits, and since later letters only add
  // bits, the mark survives to the check after the loop, as in "xb".
  DWORD bits = 0;
  for (char c : text) {
    if (c == 'b')
      bits |= kMailBegins;
    else if (c == 'e')
      bits |= kMailEnds;
    else if (c == 'a')
      bits |= kMailAborted;
    else
      bits = ~0u;
  }
  // Without the test for empty text, an empty argument would give 0 and pass for "n".
  if (text.empty() || bits == ~0u)
    throw UsageProblem("--mail-events " + Quoted(text) + ": letters b, e and a, or n, expected");
  return bits;
}

// Options may come in any order, before or after the script. When one that holds a single value is
// repeated, the last one counts; environment entries, addresses and files add up.
SubmitCommand ParseSubmitCommand(tools::Arguments& arguments, const Context& context) {
  SubmitCommand command;
  BatchSubmission& job = command.submission;
  // Lies outside the range of --priority, so it cannot be mistaken for a priority the user asked
  // for.
  job.priority = kQueueDefaultPriority;
  bool have_script = false, have_workdir = false, have_events = false;
  std::string start_text;
  while (!arguments.empty()) {
    std::string word = arguments.Take("an option", "qsubmit");
    auto value = [&] { return arguments.ValueOf(word); };
    if (word == "--host") {
      command.host = value();
    } else if (word == "-q" || word == "--queue") {
      job.queue = value();
    } else if (word == "-N" || word == "--name") {
      job.jobName = value();
      // An empty name means "not given" after the loop and would be replaced by the script's name.
      if (job.jobName.empty()) throw UsageProblem(word + " needs a name");
    } else if (word == "-p" || word == "--priority") {
      job.priority = Priority(value());
    } else if (word == "--run-priority") {
      job.runPriority = ParseRunPriority(value());
    } else if (word == "--hold") {
      job.hold = 1;
    } else if (word == "-a" || word == "--start") {
      start_text = value();
      job.startTime = ParseStartTime(start_text, word, context.now);
    } else if (word == "--every") {
      Recurrence rule = ParseRecurrence(value());
      // The old kind is cleared first: hourly and daily together would make 0x030000, which is
      // neither. The mail bits lie outside this mask and are kept.
      job.flags = (job.flags & ~0x7F0000u) | rule.flags;
      job.recurrence = rule.value;
    } else if (word == "-v" || word == "--env") {
      std::string entry = value();
      // "A=" is fine and gives an empty value; "=x" has no name and is refused.
      if (entry.find('=') == std::string::npos || entry[0] == '=')
        throw UsageProblem(word + " " + Quoted(entry) + ": NAME=VALUE expected");
      job.environment.push_back(entry);
    } else if (word == "-d" || word == "--workdir") {
      job.workingDirectory = Absolute(value(), context);
      have_workdir = true;
    } else if (word == "-o" || word == "--output") {
      job.standardOutput = Absolute(value(), context);
    } else if (word == "-e" || word == "--error") {
      job.standardError = Absolute(value(), context);
    } else if (word == "-M" || word == "--mail") {
      std::string address = value();
      if (address.empty()) throw UsageProblem(word + " needs an address");
      job.mailNames.push_back(address);
    } else if (word == "-m" || word == "--mail-events") {
      // Replaces the earlier events, so "-m b -m e" leaves only the end of the job.
      job.flags = (job.flags & ~kMailBits) | ParseMailEvents(value());
      // Needed because "n" leaves the bits at 0, just as if the option had not been given.
      have_events = true;
    } else if (word == "--in-file" || word == "--out-file") {
      std::string entry = value();
      if (entry.empty()) throw UsageProblem(word + " needs a file");
      (word == "--in-file" ? job.inFiles : job.outFiles).push_back(Absolute(entry, context));
    } else if (word == "--shell") {
      job.shell = value();
    } else if (word == "-r" || word == "--restartable") {
      std::string answer = value();
      if (answer != "y" && answer != "n")
        throw UsageProblem(word + " " + Quoted(answer) + ": y or n expected");
      job.restartable = answer == "y" ? 1 : 0;
    } else if (word == "--json") {
      command.json = true;
    } else if (word.size() > 1 && word[0] == '-' && word != "-") {
      throw UsageProblem("unknown option " + Quoted(word));
    } else {
      // "-" counts as a script too, although it leaves script_file empty, so "- job.sh" is
      // refused.
      if (have_script) throw UsageProblem("one script only: unexpected argument " + Quoted(word));
      have_script = true;
      if (word != "-") command.script_file = Absolute(word, context);
    }
  }
  if (!have_workdir) job.workingDirectory = context.current_directory;
  // Addresses alone mean mail on abort; with "-m n" the addresses are sent without events.
  if (!job.mailNames.empty() && !have_events) job.flags |= kMailAborted;
  if (job.jobName.empty()) {
    const std::string& path = command.script_file;
    // "/work/run/job.sh" gives "job.sh". Without a slash, npos + 1 is 0 and the whole text is the
    // name.
    job.jobName = path.empty() ? "STDIN" : path.substr(path.find_last_of('/') + 1);
  }
  return command;
}

}  // namespace qsubmit
