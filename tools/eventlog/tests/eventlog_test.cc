// End-to-end tests of the eventlog command: a test process reports records, the built program
// shows them with the texts of the source's message file, filters them and follows new ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "testing/run_program.h"
#include "testing/test_instance.h"

namespace {

using nlohmann::json;
using platform_test::ProgramResult;

struct Result {
  int status = -1;
  std::string out;  // standard output, then standard error
  std::string err;
};

Result RunEventlog(const std::vector<std::string>& args) {
  ProgramResult ended = platform_test::RunProgram("eventlog", args);
  EXPECT_FALSE(ended.timed_out);
  return Result{ended.status, ended.out + ended.err, ended.err};
}

size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class EventlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = instance_.root() + "/events.cat";
    std::ofstream(catalog_) << "# test message file\n"
                               "[messages]\n"
                               "0x40000024 = Job %1 was submitted to queue %2.%3\n"
                               "0xC0000061 = The resource library cannot be loaded.%1\n"
                               "0x40000099 = Needs %1 and %2.\n";
    Result r = RunEventlog({"source", "add", "Batch Service", catalog_});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  void Report(const char* source, WORD type, DWORD id, std::vector<const char*> strings,
              std::vector<BYTE> data = {}) {
    HANDLE h = RegisterEventSourceA(nullptr, source);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ReportEventA(
        h, type, 1, id, nullptr, static_cast<WORD>(strings.size()), static_cast<DWORD>(data.size()),
        strings.empty() ? nullptr : strings.data(), data.empty() ? nullptr : data.data()));
    DeregisterEventSource(h);
  }

  json Json(std::vector<std::string> args) {
    args.push_back("--json");
    Result r = RunEventlog(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return json::parse(r.out);
  }

  platform_test::TemporaryInstance instance_;
  std::string catalog_;
};

TEST_F(EventlogTest, ShowsRecordsWithTheirMessageTexts) {
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"12.HOST", "batch", ""});
  Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {""}, {0x01, 0x02, 0x41, 0xFF});
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000099, {"one"});
  Report("Unregistered", EVENTLOG_WARNING_TYPE, 7, {"left", "right"});

  json all = Json({});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["record"], 4) << "newest first by default";
  EXPECT_EQ(all[3]["message"], "Job 12.HOST was submitted to queue batch.");
  EXPECT_EQ(all[3]["event_id_hex"], "0x40000024");
  EXPECT_EQ(all[3]["type"], "information");
  EXPECT_EQ(all[3]["category"], 1);
  EXPECT_EQ(all[3]["strings"], json({"12.HOST", "batch", ""}));
  EXPECT_EQ(all[2]["data_hex"], "010241ff");
  EXPECT_EQ(all[2]["type"], "error");
  EXPECT_EQ(all[1]["message"], "Needs one and %2.") << "an insert the record lacks stays visible";
  EXPECT_TRUE(all[0]["message"].is_null());
  EXPECT_EQ(all[0]["strings"], json({"left", "right"}));

  Result text = RunEventlog({"--oldest-first"});
  EXPECT_EQ(text.status, 0);
  EXPECT_LT(text.out.find("#1 "), text.out.find("#4 "));
  for (const char* part : {"Job 12.HOST was submitted to queue batch.", "0000: 01 02 41 ff", "A.",
                           "inserts: \"left\" \"right\""})
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
}

TEST_F(EventlogTest, BatchServiceEventsReadWithTheSystemsMessageFile) {
  std::string file =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources/en/qardenevt.cat")
          .string();
  ASSERT_EQ(RunEventlog({"source", "add", "Batch Service", file}).status, 0);
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"12.HOST", "batch", ""});
  Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {});
  json all = Json({"--oldest-first"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["message"], "The job 12.HOST was submitted to queue batch.");
  std::string loss = all[1]["message"].is_string() ? all[1]["message"].get<std::string>() : "";
  EXPECT_EQ(loss.rfind("The batch service cannot load its text resources", 0), 0u) << loss;
}

TEST_F(EventlogTest, Filters) {
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"1.H", "q", ""});
  Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {""});
  Report("Other", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"x"});
  DWORD now = static_cast<DWORD>(time(nullptr));
  struct Case {
    std::vector<std::string> args;
    std::vector<int> records;
  } cases[] = {
      {{"--source", "batch service"}, {2, 1}},
      {{"--type", "error"}, {2}},
      {{"--id", "0x40000024"}, {3, 1}},
      {{"--id", "0x40000024", "--source", "Other"}, {3}},
      {{"--since", "@" + std::to_string(now + 3600)}, {}},
      {{"--until", "@" + std::to_string(now + 3600), "--oldest-first"}, {1, 2, 3}},
      {{"--max", "2"}, {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    json out = Json(c.args);
    std::vector<int> got;
    for (const json& r : out) got.push_back(r["record"]);
    EXPECT_EQ(got, c.records);
  }
  EXPECT_EQ(RunEventlog({"--type", "loud"}).status, 2);
}

TEST_F(EventlogTest, FollowShowsNewRecordsAsTheyAreWritten) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> first;  // the records shown before the new ones
  } cases[] = {
      {{"--follow", "--json", "--source", "Batch Service"}, {1, 2}},
      {{"-f", "-n", "1", "--json", "--source", "Batch Service"}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    platform_test::TemporaryInstance instance;
    ASSERT_EQ(RunEventlog({"source", "add", "Batch Service", catalog_}).status, 0);
    Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"1.H", "q", ""});
    Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"2.H", "q", ""});
    platform_test::RunningProgram follower("eventlog", c.args);
    auto read_record = [&]() -> json {
      std::optional<std::string> line = follower.ReadLine(std::chrono::seconds(30));
      return line ? json::parse(*line) : json();
    };
    for (int record : c.first) EXPECT_EQ(read_record()["record"], record);
    Report("Other", EVENTLOG_INFORMATION_TYPE, 5, {});
    Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {""});
    json next = read_record();
    EXPECT_EQ(next["record"], 4) << "the other source's record is filtered out";
    EXPECT_EQ(next["message"], "The resource library cannot be loaded.");
    follower.Signal(SIGTERM);
    follower.Finish();
  }
}

// The conventions every command keeps: --help and --version on standard output with status 0; a
// usage error is one line naming the bad argument, status 2; a failure is the shared failure
// line, status 1, after a line naming a missing instance root.
TEST_F(EventlogTest, AnswersHelpVersionUsageErrorsAndFailuresAsEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* shows;  // the start of standard output (status 0) or text of the error line
  } cases[] = {
      {{"--help"}, 0, "usage: eventlog [OPTION]..."},
      {{"--json", "-h"}, 0, "usage: eventlog"},
      {{"--version"}, 0, "eventlog (qarden) "},
      {{"--loud"}, 2, "eventlog: unknown option '--loud'"},
      {{"--type", "loud"}, 2, "--type 'loud': not a type"},
      {{"--type"}, 2, "--type needs a value"},
      {{"--id", "x"}, 2, "--id 'x': not an event identifier"},
      {{"--max", "-3"}, 2, "--max '-3': not a count of records"},
      {{"-n", "many"}, 2, "-n 'many': not a count of records"},
      {{"source"}, 2, "source needs add or remove"},
      {{"source", "list"}, 2, "source: unknown subcommand 'list'"},
      {{"source", "add", "X"}, 2, "source add needs MESSAGEFILE"},
      {{"source", "remove", "X", "Y"}, 2, "source remove: unexpected argument 'Y'"},
      {{"source", "remove", "Never Added"},
       1,
       "eventlog: remove source Never Added: The file cannot be found. (error 2)"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    ProgramResult r = platform_test::RunProgram("eventlog", c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind(c.shows, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
      EXPECT_NE(r.err.find(c.shows), std::string::npos) << r.err;
      EXPECT_EQ(r.err.rfind("eventlog: ", 0), 0u) << r.err;
    }
  }
  EXPECT_EQ(Lines(platform_test::RunProgram("eventlog", {"--version"}).out), 1u);

  platform_test::ProgramOptions elsewhere;
  elsewhere.environment = {{"QARDEN_ROOT", instance_.root() + "/nowhere"}};
  ProgramResult missing = platform_test::RunProgram("eventlog", {}, elsewhere);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "eventlog: the instance root " + instance_.root() +
                             "/nowhere does not exist (QARDEN_ROOT names the instance root; "
                             "scripts/new-instance DIR makes one)\n"
                             "eventlog: open the event log: A directory on the path cannot be "
                             "found. (error 3)\n");
}

TEST_F(EventlogTest, TimesOutOfRangeAreRefused) {
  struct Case {
    const char* time;
    const char* problem;  // empty: accepted
  } cases[] = {
      {"2026-13-01", "month 13 out of range"},
      {"2026-00-10", "month 0 out of range"},
      {"2026-02-29", "day 29 out of range (1 to 28)"},
      {"2026-04-31", "day 31 out of range (1 to 30)"},
      {"2026-01-00", "day 0 out of range"},
      {"2026-01-01 24:00", "time of day out of range"},
      {"2026-01-01 12:60", "time of day out of range"},
      {"2026-01-01 12:00:60", "time of day out of range"},
      {"1969-12-31", "out of the event log's range"},
      {"2107-01-01", "out of the event log's range"},
      {"@4294967296", "seconds out of range"},
      {"@-1", "expected YYYY-MM-DD"},
      {"2026-01-01x", "expected YYYY-MM-DD"},
      {"2026-01-01 12", "expected YYYY-MM-DD"},
      {"yesterday", "expected YYYY-MM-DD"},
      {"2024-02-29", ""},
      {"2026-01-01 12:30", ""},
      {"2026-01-01T12:30:15", ""},
      {"@0", ""},
  };
  for (const Case& c : cases) {
    for (const char* option : {"--since", "--until"}) {
      SCOPED_TRACE(std::string(option) + " " + c.time);
      ProgramResult r = platform_test::RunProgram("eventlog", {option, c.time, "--json"});
      if (!*c.problem) {
        EXPECT_EQ(r.status, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(
          r.err.rfind("eventlog: " + std::string(option) + " '" + c.time + "': " + c.problem, 0),
          0u)
          << r.err;
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
  }
}

TEST_F(EventlogTest, NewestRecordsAndAnEmptyListing) {
  Result empty = RunEventlog({});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "-- no entries --\n");
  EXPECT_EQ(Json({}), json::array()) << "JSON shows no entries as an empty list";
  for (int i = 1; i <= 5; ++i)
    Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000099, {"x"});
  EXPECT_EQ(RunEventlog({"--source", "nobody"}).out, "-- no entries --\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<int> records;
  } cases[] = {
      {{"-n", "2"}, {5, 4}},
      {{"-n2"}, {5, 4}},
      {{"--lines", "2", "--oldest-first"}, {4, 5}},
      {{"-n", "9"}, {5, 4, 3, 2, 1}},
      {{"-n", "0"}, {}},
      {{"--max", "2", "--oldest-first"}, {1, 2}},
      {{"-n", "3", "--max", "2", "--oldest-first"}, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::vector<int> got;
    for (const json& r : Json(c.args)) got.push_back(r["record"]);
    EXPECT_EQ(got, c.records);
  }
}

TEST_F(EventlogTest, SourceAddWarnsOfAMessageFileThatCannotBeLoaded) {
  Result good = RunEventlog({"source", "add", "Good", catalog_});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.err, "") << "a message file that loads gives no warning";
  std::string missing = instance_.root() + "/missing.cat";
  std::string broken = instance_.root() + "/broken.cat";
  std::ofstream(broken) << "not a catalog at all\n";
  struct Case {
    std::string file;
    const char* warning;
  } cases[] = {
      {missing, "does not exist"},
      {catalog_ + ";" + missing, "does not exist"},
      {broken, "cannot be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = RunEventlog({"source", "add", "Late", c.file});
    EXPECT_EQ(r.status, 0) << "the source is registered all the same: " << r.out;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("eventlog: warning: the message file ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            (std::string(platform::kEventLogSourcesKey) + "\\Late").c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char value[1024];
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(value), c.file);
    RegCloseKey(key);
  }
}

}  // namespace
