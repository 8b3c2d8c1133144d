// eventlog: shows the records of the instance's event log, newest or oldest first, filtered by
// source, type, identifier and time, each with the text of its source's message file (the record's
// insertion strings put in) and its raw data in hex; --follow shows new records as they are
// written (-n N: the newest N first, as log viewers do), --json gives machine-readable output.
// "eventlog source add|remove" registers the message file of an event source. Exit status 0 on
// success, 1 on failure, 2 on a usage error.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/command.h"

namespace {

using nlohmann::json;

// One event log record copied out of the read buffer by Unpack. It owns its strings and bytes, so
// it stays valid after ReadMore reuses or resizes that buffer. Both times are seconds since 1970.
struct Record {
  DWORD number = 0;
  DWORD time_generated = 0;
  DWORD time_written = 0;
  DWORD event_id = 0;
  WORD type = 0;
  WORD category = 0;
  std::string source;
  std::string computer;
  std::vector<BYTE> sid;
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

// The conditions of the command line, which must all hold for a record to be shown. A condition
// that was not given (an empty set or an unset optional) lets every record pass, while several
// sources or several identifiers are alternatives.
struct Filter {
  // Eventlog stores the names in upper case, and Matches raises the record's source the same way
  // before the lookup. A name inserted in any other form would match nothing.
  std::set<std::string> sources;  // upper case
  std::optional<WORD> type;
  std::set<DWORD> ids;
  std::optional<DWORD> since, until;
  bool Matches(const Record& r) const {
    if (!sources.empty()) {
      std::string upper = r.source;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!sources.count(upper)) return false;
    }
    // The type is optional instead of using 0 for "not given", because 0 is EVENTLOG_SUCCESS and
    // so a type one can ask for.
    if (type && r.type != *type) return false;
    if (!ids.empty() && !ids.count(r.event_id)) return false;
    // Both limits are inclusive and compare the time the record was generated, not the time it was
    // written.
    if (since && r.time_generated < *since) return false;
    if (until && r.time_generated > *until) return false;
    return true;
  }
};

constexpr const char kProgram[] = "eventlog";

constexpr const char kUsage[] = R"(usage: eventlog [OPTION]...
       eventlog source add NAME MESSAGEFILE
       eventlog source remove NAME
       eventlog --help | --version

Shows the records of the instance's event log, newest first, each with the text of its source's
message file; "-- no entries --" when none is shown.
  --oldest-first, --newest-first   the order (default newest first)
  --source NAME    only records of source NAME (repeatable; case does not matter)
  --type TYPE      only records of TYPE
  --id ID          only records with event identifier ID (repeatable; decimal or 0x hex)
  --since TIME     only records generated at TIME or later
  --until TIME     only records generated at TIME or earlier
  -n N, --lines N  only the newest N records (in the order shown)
  --max N          only the first N records in the order shown (following: the newest N)
  -f, --follow     then show new records as they are written, oldest first, until interrupted
  --json           one JSON array; with --follow one JSON object a line
TYPE: error, warning, information, success, audit-success, audit-failure.
TIME: YYYY-MM-DD[ HH:MM[:SS]] (local time) or @SECONDS since 1970 (UTC).

source add registers NAME's message file (a catalog; several separated by ';', environment
variables as %NAME% expanded when read); it warns when the file cannot be loaded yet.
source remove removes the registration.

Exit status: 0 done, 1 failed, 2 usage error.
)";

const tools::CommandInfo kCommand{kProgram, kUsage};

int Failure(const std::string& what, DWORD code) { return tools::Failure(kProgram, what, code); }

// EVENTLOG_SUCCESS is 0 and has no case of its own: it falls to the default, together with any
// value not listed here. ToJson adds the numeric type_code, so such values can still be told apart
// there.
const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "audit-success";
    case EVENTLOG_AUDIT_FAILURE:
      return "audit-failure";
    default:
      return "success";
  }
}

// Finds the type by comparing the text with TypeName of each known type, so the names are spelled
// in one place and what is printed can be given back to --type. The comparison is case-sensitive.
// A type added to TypeName must be added to this list too.
std::optional<WORD> ParseType(const std::string& text) {
  for (WORD t : {EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                 EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE})
    if (text == TypeName(t)) return t;
  return std::nullopt;
}

// Reads a whole 32-bit number. Base 0 lets strtoull choose the base from the prefix, so
// "0x40000024" gives 1073741860.
std::optional<DWORD> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Text left after the digits, as in "12x", makes the whole value invalid. A number too large
  // even for strtoull comes back as its largest value, so the range check rejects that as well.
  if (*end || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(value);
}

// Century years are leap years only when 400 divides them: 2000 is one, 2100 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A time of the command line: "YYYY-MM-DD[ HH:MM[:SS]]" in local time (also with a 'T' between
// date and time) or "@SECONDS". Each field must be in its range (no month 13, no 31 April), and
// the time must be one the log's 32-bit seconds since 1970 can hold. On failure *problem says why.
std::optional<DWORD> ParseTime(const std::string& text, std::string* problem) {
  *problem = "expected YYYY-MM-DD[ HH:MM[:SS]] or @SECONDS";
  // The digit check comes first because strtoull would also take leading spaces or a sign. With a
  // digit in front but a value ParseNumber refuses, the message speaks of the range instead of the
  // format.
  if (!text.empty() && text[0] == '@') {
    if (text.size() < 2 || !std::isdigit(static_cast<unsigned char>(text[1]))) return std::nullopt;
    auto seconds = ParseNumber(text.substr(1));
    if (!seconds) *problem = "seconds out of range (0 to 4294967295)";
    return seconds;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores how many characters were read and does not count towards the result, hence the
  // comparison with 3. For "2024-05-06 07:08:09" used is 10 and rest becomes " 07:08:09".
  int matched = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used);
  if (matched != 3) return std::nullopt;
  std::string rest = text.substr(used);
  if (!rest.empty()) {
    if (rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
    int clock_used = 0;
    matched = std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &hour, &minute, &clock_used);
    if (matched != 2) return std::nullopt;
    // Skips the separator and the clock part. In the same example clock_used is 5, which leaves
    // ":09". That must be consumed to its last character, so trailing text after the seconds is an
    // error.
    std::string seconds_part = rest.substr(1 + clock_used);
    if (!seconds_part.empty()) {
      int seconds_used = 0;
      if (std::sscanf(seconds_part.c_str(), ":%2d%n", &second, &seconds_used) != 1 ||
          static_cast<size_t>(seconds_used) != seconds_part.size())
        return std::nullopt;
    }
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) {
    *problem = "month " + std::to_string(month) + " out of range (1 to 12)";
    return std::nullopt;
  }
  // The month was checked just above, so the index stays inside the table. For 2024-02-30 this
  // gives 28 + 1 = 29 days and the date is refused. Without the check mktime would quietly turn it
  // into 1 March.
  int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day < 1 || day > days) {
    *problem = "day " + std::to_string(day) + " out of range (1 to " + std::to_string(days) + ")";
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0) {
    *problem = "time of day out of range (00:00:00 to 23:59:59)";
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  // Leaving the 0 from the initialisation would shift summer times by an hour in zones that have
  // it.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime returns -1 when it cannot represent the time, so the test for a negative value covers
  // that failure as well as dates before 1970.
  if (t < 0 || static_cast<unsigned long long>(t) > 0xFFFFFFFFull) {
    *problem = "out of the event log's range (1970 to 2106)";
    return std::nullopt;
  }
  return static_cast<DWORD>(t);
}

// Local time for the text output, in a form that ParseTime accepts, so a printed time can be
// copied into --since or --until.
std::string LocalTime(DWORD seconds) {
  std::time_t t = seconds;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
  return text;
}

// UTC for the JSON output, marked with Z, so that the result does not depend on the time zone of
// the machine.
std::string UtcTime(DWORD seconds) {
  std::time_t t = seconds;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

// Builds the usual S-R-A-S... text from the binary form: byte 0 is the revision, bytes 2 to 7 are
// the authority with the highest byte first, and then come the sub-authorities of four bytes with
// the lowest byte first. The bytes 01 01 00 00 00 00 00 05 12 00 00 00 give S-1-5-18.
std::string SidText(const std::vector<BYTE>& sid) {
  // The fixed part takes 8 bytes, so anything shorter, including a record without a user, gives
  // empty text.
  if (sid.size() < 8) return "";
  unsigned long long authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (size_t at = 8; at + 4 <= sid.size(); at += 4) {
    // The top byte is widened to DWORD before the shift. As a plain int, a byte of 0x80 or more
    // would be shifted into the sign bit.
    DWORD part = sid[at] | (sid[at + 1] << 8) | (sid[at + 2] << 16) | (DWORD(sid[at + 3]) << 24);
    text += "-" + std::to_string(part);
  }
  return text;
}

// Two lower-case digits a byte, high half first, without separators: 01 02 41 FF becomes
// "010241ff".
std::string Hex(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (BYTE b : data) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Hex dump lines of the raw data: offset, 16 bytes, their printable characters.
std::string HexDump(const std::vector<BYTE>& data) {
  std::string out;
  char line[128];
  for (size_t at = 0; at < data.size(); at += 16) {
    int n = std::snprintf(line, sizeof line, "    %04zx:", at);
    std::string text(line, n), chars;
    for (size_t i = 0; i < 16; ++i) {
      if (at + i < data.size()) {
        std::snprintf(line, sizeof line, " %02x", data[at + i]);
        text += line;
        BYTE c = data[at + i];
        chars += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      } else {
        // A short last line is filled with three blanks for each absent byte, the width of "
        // %02x", so the character column stays aligned.
        text += "   ";
      }
    }
    out += text + "  " + chars + "\n";
  }
  return out;
}

// Turns one packed record into a Record. `at` must point to a complete record, as ReadMore passes
// it. The offsets in the header count from the start of the record, not from the end of the
// header.
Record Unpack(const BYTE* at) {
  EVENTLOGRECORD h;
  // The header is copied out instead of being read through a cast pointer, because the position in
  // a byte buffer need not suit the structure's alignment.
  std::memcpy(&h, at, sizeof h);
  Record r;
  r.number = h.RecordNumber;
  r.time_generated = h.TimeGenerated;
  r.time_written = h.TimeWritten;
  r.event_id = h.EventID;
  r.type = h.EventType;
  r.category = h.EventCategory;
  const char* names = reinterpret_cast<const char*>(at + sizeof h);
  // The source and computer names have no offsets in the header. They follow it directly, each
  // ended by a zero byte, so the second is found from the length of the first.
  r.source = names;
  r.computer = names + r.source.size() + 1;
  r.sid.assign(at + h.UserSidOffset, at + h.UserSidOffset + h.UserSidLength);
  const char* text = reinterpret_cast<const char*>(at + h.StringOffset);
  // The insertion strings lie one after another, each with its zero byte. An empty string still
  // takes one byte and keeps its place, so that later strings keep their %N numbers.
  for (WORD i = 0; i < h.NumStrings; ++i) {
    r.strings.emplace_back(text);
    text += r.strings.back().size() + 1;
  }
  r.data.assign(at + h.DataOffset, at + h.DataOffset + h.DataLength);
  return r;
}

// The message files of the sources, loaded once each.
class Messages {
 public:
  // The cache owns the modules that ModulesOf loaded. They must stay loaded while Format can still
  // be called, so they are released only here.
  ~Messages() {
    for (auto& [source, modules] : modules_)
      for (HMODULE m : modules) FreeLibrary(m);
  }

  // The record's text from its source's message file, or nothing when there is none.
  std::optional<std::string> Format(const Record& r) {
    // FormatMessageA takes the inserts as an array of pointer-sized values. The pointers refer to
    // the strings of `r` and of `missing`, which both outlive the calls below.
    std::vector<DWORD_PTR> arguments;
    std::vector<std::string> missing;
    for (const std::string& s : r.strings)
      arguments.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
    // A text may name more inserts than the record has: those show as their own %N.
    for (size_t n = r.strings.size() + 1; n <= 99; ++n) missing.push_back("%" + std::to_string(n));
    // This needs its own loop after `missing` is complete. Adding to the vector can move its
    // strings, and pointers taken while it was growing would then dangle. A record with one string
    // gets %2 to %99 from here.
    for (const std::string& s : missing)
      arguments.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
    for (HMODULE module : ModulesOf(r.source)) {
      char* text = nullptr;
      // With ALLOCATE_BUFFER the function allocates the text and stores its address through the
      // buffer argument, hence the cast of &text and the LocalFree below. ARGUMENT_ARRAY says that
      // the last argument is an array and not a real va_list.
      DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                        FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                    module, r.event_id, 0, reinterpret_cast<LPSTR>(&text), 0,
                                    reinterpret_cast<va_list*>(arguments.data()));
      if (length && text) {
        std::string result(text, length);
        LocalFree(text);
        // Message texts commonly end in a line break. It is removed because PrintText ends its
        // lines itself and the JSON message should hold only the text.
        while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
          result.pop_back();
        return result;
      }
    }
    return std::nullopt;
  }

 private:
  // Returns the loaded message files of a source, reading the registry the first time that source
  // is asked for. The returned reference stays valid when other sources are added, since a
  // std::map does not move its elements.
  const std::vector<HMODULE>& ModulesOf(const std::string& source) {
    std::string key_name = source;
    for (char& c : key_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto found = modules_.find(key_name);
    if (found != modules_.end()) return found->second;
    // Creates the entry before anything can fail. A source without a usable registration therefore
    // keeps an empty list and is not looked up again for each of its records, which also means
    // that a registration made later is not noticed by a running --follow.
    std::vector<HMODULE>& modules = modules_[key_name];
    HKEY key = nullptr;
    std::string path = std::string(platform::kEventLogSourcesKey) + "\\" + source;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return modules;
    char value[2048];
    // One byte is held back for the terminator written below, as a registry string need not be
    // stored with one.
    DWORD size = sizeof value - 1, type = 0;
    LONG rc = RegQueryValueExA(key, "EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return modules;
    value[size] = '\0';
    char expanded[4096];
    // The result counts the terminator. Zero means failure and a value above the buffer size means
    // that the text did not fit. In both cases the unexpanded value is used.
    DWORD length = ExpandEnvironmentStringsA(value, expanded, sizeof expanded);
    std::string files = length && length <= sizeof expanded ? expanded : value;
    // Several message files are separated by semicolons; the first that has the text wins.
    size_t start = 0;
    while (start <= files.size()) {
      // For "a.dll;b.dll" the pieces run from 0 to 5 and from 6 to 11, then start becomes 12 and
      // the loop ends. Empty pieces, as from a trailing semicolon, are skipped.
      size_t end = files.find(';', start);
      if (end == std::string::npos) end = files.size();
      std::string file = files.substr(start, end - start);
      // The file is loaded as data only, so none of its code runs. One that cannot be loaded is
      // left out, and Format goes on with the others in their registered order.
      if (!file.empty())
        if (HMODULE m = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE))
          modules.push_back(m);
      start = end + 1;
    }
    return modules;
  }

  // Keyed by the source name in upper case, so spellings that differ only in case share one entry.
  std::map<std::string, std::vector<HMODULE>> modules_;
};

// The JSON form of a record. A missing user or message becomes null, not an empty string, so a
// reader can tell "no text found" from an empty text. The identifier appears both as a number and
// as eight hex digits.
json ToJson(const Record& r, const std::optional<std::string>& message) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08lX", static_cast<unsigned long>(r.event_id));
  json out = {{"record", r.number},
              {"time_generated", UtcTime(r.time_generated)},
              {"time_written", UtcTime(r.time_written)},
              {"type", TypeName(r.type)},
              {"type_code", r.type},
              {"category", r.category},
              {"event_id", r.event_id},
              {"event_id_hex", id},
              {"source", r.source},
              {"computer", r.computer},
              {"user_sid", r.sid.empty() ? json(nullptr) : json(SidText(r.sid))},
              {"strings", r.strings},
              {"data_hex", Hex(r.data)},
              {"message", message ? json(*message) : json(nullptr)}};
  return out;
}

void PrintText(const Record& r, const std::optional<std::string>& message) {
  std::printf("#%lu  %s  %s  %s  id 0x%08lX  category %u  computer %s\n",
              static_cast<unsigned long>(r.number), LocalTime(r.time_generated).c_str(),
              TypeName(r.type), r.source.c_str(), static_cast<unsigned long>(r.event_id),
              r.category, r.computer.c_str());
  std::string body;
  if (message) {
    body = *message;
  } else {
    // Without a text the insertion strings are the only readable content of the record, so they
    // are shown in quotes, which makes empty ones visible too.
    body = "(no text for this identifier in the source's message file)";
    if (!r.strings.empty()) {
      body += " inserts:";
      for (const std::string& s : r.strings) body += " \"" + s + "\"";
    }
  }
  size_t start = 0;
  // Indents each line of a text that has several. With <= an empty message still prints one line.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::printf("    %s\n", body.substr(start, end - start).c_str());
    start = end + 1;
  }
  if (!r.sid.empty()) std::printf("    user %s\n", SidText(r.sid).c_str());
  if (!r.data.empty())
    std::printf("    data (%zu bytes):\n%s", r.data.size(), HexDump(r.data).c_str());
  std::fflush(stdout);
}

// Reads every record after the position the handle is at, in the handle's direction.
bool ReadMore(HANDLE log, DWORD direction, std::vector<Record>* records, DWORD* error) {
  // The handle remembers its position between calls, so calling this again on the same handle
  // returns only records not read before. Eventlog relies on that when following.
  std::vector<BYTE> buffer(64 * 1024);
  for (;;) {
    DWORD got = 0, needed = 0;
    if (!ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | direction, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &got, &needed)) {
      DWORD e = GetLastError();
      // The next record alone is larger than the buffer. The failed read does not move the
      // position, so the same record is read again once the buffer has the size reported in
      // `needed`.
      if (e == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(needed);
        continue;
      }
      // Reaching the end is the normal way out. Any other error is passed back, and the records
      // read until then stay in the vector.
      if (e == ERROR_HANDLE_EOF) return true;
      *error = e;
      return false;
    }
    // One read can return several records packed together. Each starts with its own length, which
    // leads to the next one.
    for (DWORD at = 0; at < got;) {
      records->push_back(Unpack(buffer.data() + at));
      DWORD length;
      std::memcpy(&length, buffer.data() + at, sizeof length);
      at += length;
    }
  }
}

// The message files of `files` (as registered: ';'-separated, %VARIABLES% expanded) that cannot
// be loaded now, each with the reason; registering them is allowed, as the file may come later.
std::vector<std::string> UnloadableMessageFiles(const std::string& files) {
  // Expands and splits the list the same way as Messages::ModulesOf, so the warning speaks of the
  // files that will be tried later. The two must be changed together.
  char expanded[4096];
  DWORD length = ExpandEnvironmentStringsA(files.c_str(), expanded, sizeof expanded);
  std::string all = length && length <= sizeof expanded ? expanded : files;
  std::vector<std::string> problems;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string file = all.substr(start, end - start);
    // Moves on before the checks, because the `continue` statements below would otherwise look at
    // the same piece forever.
    start = end + 1;
    if (file.empty()) continue;
    if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
      problems.push_back("the message file " + file + " does not exist");
      continue;
    }
    HMODULE module = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
      // Taken at once, since building the message makes further calls that could replace the last
      // error.
      DWORD error = GetLastError();
      problems.push_back("the message file " + file + " cannot be loaded: " +
                         tools::ErrorText(error) + " (error " + std::to_string(error) + ")");
      continue;
    }
    FreeLibrary(module);
  }
  return problems;
}

// Handles "source add" and "source remove". Each checks its whole command line with ExpectEnd
// before it touches the registry, so a surplus argument changes nothing.
int Source(tools::Arguments& args) {
  std::string verb = args.Take("add or remove", "source");
  if (verb != "add" && verb != "remove")
    throw tools::UsageProblem("source: unknown subcommand " + tools::Quoted(verb) +
                              " (add or remove)");
  std::string name = args.Take("NAME", "source " + verb);
  std::string path = std::string(platform::kEventLogSourcesKey) + "\\" + name;
  if (verb == "add") {
    std::string file = args.Take("MESSAGEFILE", "source add");
    args.ExpectEnd("source add");
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Failure("register source " + name, rc);
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // Stored as REG_EXPAND_SZ with its variables unexpanded, so that they are resolved when the
    // value is read. The size includes the terminating zero.
    rc = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>(file.size() + 1));
    // The second value is written only when the first succeeded, so rc keeps the first error. The
    // key is closed before rc is examined, which covers both outcomes.
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return Failure("register source " + name, rc);
    std::printf("%s: message file %s\n", name.c_str(), file.c_str());
    // Puts the confirmation out before the warnings on stderr, so the order holds even when both
    // go to the same pipe. The warnings do not change the exit status.
    std::fflush(stdout);
    for (const std::string& problem : UnloadableMessageFiles(file))
      std::fprintf(stderr,
                   "%s: warning: %s; records of %s show without their texts until it can be "
                   "loaded\n",
                   kProgram, problem.c_str(), name.c_str());
    return 0;
  }
  args.ExpectEnd("source remove");
  LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS) return Failure("remove source " + name, rc);
  std::printf("%s: removed\n", name.c_str());
  return 0;
}

// A count of records for -n and --max.
DWORD CountOf(const std::string& option, const std::string& text) {
  // Requires a digit first, because ParseNumber would let strtoull skip blanks or take a sign.
  // Zero is a valid count and shows no records.
  auto count = text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))
                   ? std::nullopt
                   : ParseNumber(text);
  if (!count)
    throw tools::UsageProblem(option + " " + tools::Quoted(text) + ": not a count of records");
  return *count;
}

// Reads the options, then reads the whole log, filters it, cuts it to the counts asked for and
// prints it. With --follow it then stays in a loop that ends only on an error or when the process
// is stopped from outside.
int Eventlog(tools::Arguments& args) {
  if (args.TakeIf("source")) return Source(args);
  Filter filter;
  bool oldest_first = false, follow = false, as_json = false;
  std::optional<DWORD> max, newest;
  while (!args.empty()) {
    std::string a = args.Take("an option", "eventlog");
    if (tools::IsHelpOption(a)) return tools::PrintHelp(kCommand);
    if (tools::IsVersionOption(a)) return tools::PrintVersion(kCommand);
    if (a == "--oldest-first") {
      oldest_first = true;
    } else if (a == "--newest-first") {
      oldest_first = false;
    } else if (a == "--follow" || a == "-f") {
      follow = true;
    } else if (a == "--json") {
      as_json = true;
    } else if (a == "--source") {
      std::string upper = args.ValueOf(a);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      filter.sources.insert(upper);
    } else if (a == "--type") {
      std::string text = args.ValueOf(a);
      filter.type = ParseType(text);
      if (!filter.type)
        throw tools::UsageProblem("--type " + tools::Quoted(text) +
                                  ": not a type (error, warning, information, success, "
                                  "audit-success, audit-failure)");
    } else if (a == "--id") {
      std::string text = args.ValueOf(a);
      auto id = ParseNumber(text);
      if (!id)
        throw tools::UsageProblem("--id " + tools::Quoted(text) + ": not an event identifier");
      filter.ids.insert(*id);
    } else if (a == "--since" || a == "--until") {
      std::string text = args.ValueOf(a), problem;
      auto t = ParseTime(text, &problem);
      if (!t) throw tools::UsageProblem(a + " " + tools::Quoted(text) + ": " + problem);
      (a == "--since" ? filter.since : filter.until) = t;
    } else if (a == "--max") {
      max = CountOf(a, args.ValueOf(a));
    } else if (a == "-n" || a == "--lines") {
      newest = CountOf(a, args.ValueOf(a));
    } else if (a.size() > 2 && a.rfind("-n", 0) == 0) {
      // The joined form, as in -n20, where the text after the first two characters is the count. A
      // lone -n was handled by the branch above.
      newest = CountOf("-n", a.substr(2));
    } else {
      throw tools::UsageProblem("unknown option " + tools::Quoted(a));
    }
  }

  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (!log) return Failure("open the event log", GetLastError());
  // Newest first unless asked otherwise; following shows the log in the order it grows.
  bool forwards = oldest_first || follow;
  std::vector<Record> records;
  DWORD error = ERROR_SUCCESS;
  if (!ReadMore(log, forwards ? EVENTLOG_FORWARDS_READ : EVENTLOG_BACKWARDS_READ, &records, &error))
    return Failure("read the event log", error);
  // Filtering comes before the limits, so -n and --max count matching records and not all those in
  // the log.
  std::vector<Record> shown;
  for (const Record& r : records)
    if (filter.Matches(r)) shown.push_back(r);
  // -n keeps the newest records, at the end when reading forwards and at the front otherwise.
  if (newest && shown.size() > *newest) {
    // With ten matches and -n 3, reading forwards drops the first seven, while reading backwards
    // keeps the first three. The size check above keeps end() - *newest inside the vector.
    if (forwards)
      shown.erase(shown.begin(), shown.end() - *newest);
    else
      shown.resize(*newest);
  }
  // Applied to what -n left over. With ten matches, --oldest-first -n 5 --max 2 keeps records 6 to
  // 10 and then shows 6 and 7, whereas with --follow it shows 9 and 10.
  if (max && shown.size() > *max) {
    // --max keeps the newest records when following, the first ones otherwise.
    if (follow)
      shown.erase(shown.begin(), shown.end() - *max);
    else
      shown.resize(*max);
  }

  Messages messages;
  // The array is printed as one document when it is complete, so an empty result is [] and not the
  // "no entries" line. Following has no end at which an array could be closed, so it takes the
  // path below.
  if (as_json && !follow) {
    json out = json::array();
    for (const Record& r : shown) out.push_back(ToJson(r, messages.Format(r)));
    std::printf("%s\n", out.dump(2).c_str());
    CloseEventLog(log);
    return 0;
  }
  auto show = [&](const Record& r) {
    if (as_json)
      std::printf("%s\n", ToJson(r, messages.Format(r)).dump().c_str());
    else
      PrintText(r, messages.Format(r));
    // Output to a pipe is buffered in blocks, so without this a reader of --follow would see a
    // record only much later.
    std::fflush(stdout);
  };
  for (const Record& r : shown) show(r);
  if (!follow) {
    if (shown.empty()) std::printf("-- no entries --\n");
    CloseEventLog(log);
    return 0;
  }
  // Following: wait for the log to change, then read what was added since the last record.
  HANDLE changed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The watch is set up before the first read in the loop. A record written after the initial read
  // is then either found by that read or signalled by the event.
  if (!changed || !NotifyChangeEventLog(log, changed))
    return Failure("watch the event log", GetLastError());
  for (;;) {
    std::vector<Record> more;
    // Continues from where the initial read stopped, so no record is shown twice. The limits of -n
    // and --max do not apply to these records, only the filter does.
    if (!ReadMore(log, EVENTLOG_FORWARDS_READ, &more, &error))
      return Failure("read the event log", error);
    for (const Record& r : more)
      if (filter.Matches(r)) show(r);
    if (WaitForSingleObject(changed, INFINITE) != WAIT_OBJECT_0)
      return Failure("watch the event log", GetLastError());
    // The event is manual-reset and would otherwise stay signalled, turning the loop into a busy
    // one. Resetting before the next read, not after it, means that the signal of a record the
    // read missed cannot be wiped out.
    ResetEvent(changed);
  }
}

}  // namespace

int main(int argc, char** argv) { return tools::RunCommand(kCommand, argc, argv, Eventlog); }
