// End-to-end tests of the eventlog command: a test process reports records, the built program
// shows them with the texts of the source's message file, filters them and follows new ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "testing/test_instance.h"

namespace {

using nlohmann::json;

// Finds the built program beside the test binary through the link to the running executable, so
// the tests work from any current directory.
std::string Program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "eventlog").string();
}

// The outcome of one run. A status of -1 means that the program did not exit by itself, for
// instance because a signal ended it, and `out` holds stdout and stderr together.
struct Result {
  int status = -1;
  std::string out;
};

// Starts the program with both output streams on one pipe and returns without waiting. The caller
// must close *out_fd and wait for the returned process.
pid_t Spawn(const std::vector<std::string>& args, int* out_fd) {
  std::string program = Program();
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    // The array only points into `program` and `args`, which live until execv replaces the
    // process. execv needs the null pointer at the end.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves at once, without running the exit handlers or
    // flushing the buffers copied from the test process.
    _exit(127);
  }
  // The parent must give up its copy of the write end, or reading would never reach the end of the
  // output after the child exits.
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

// Reads until the end of the output and only then waits. In the other order, a program that fills
// the pipe would block on writing while the test waits for it to exit.
Result RunEventlog(const std::vector<std::string>& args) {
  int fd;
  pid_t pid = Spawn(args, &fd);
  Result r;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) r.out.append(buffer, n);
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class EventlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = instance_.root() + "/events.cat";
    // The %3 and %1 directly after a full stop take optional inserts, for which the tests pass
    // empty strings. The third message names two inserts so that a record can bring too few.
    std::ofstream(catalog_) << "# test message file\n"
                               "[messages]\n"
                               "0x40000024 = Job %1 was submitted to queue %2.%3\n"
                               "0xC0000061 = The resource library cannot be loaded.%1\n"
                               "0x40000099 = Needs %1 and %2.\n";
    Result r = RunEventlog({"source", "add", "Batch Service", catalog_});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Writes one record with category 1. Empty lists are passed as null pointers with a count of
  // zero. A failed ASSERT here leaves only this helper, not the test that called it.
  void Report(const char* source, WORD type, DWORD id, std::vector<const char*> strings,
              std::vector<BYTE> data = {}) {
    HANDLE h = RegisterEventSourceA(nullptr, source);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ReportEventA(
        h, type, 1, id, nullptr, static_cast<WORD>(strings.size()), static_cast<DWORD>(data.size()),
        strings.empty() ? nullptr : strings.data(), data.empty() ? nullptr : data.data()));
    DeregisterEventSource(h);
  }

  // Stderr arrives in the same text, so a warning from the program would make the parse fail as
  // well.
  json Json(std::vector<std::string> args) {
    args.push_back("--json");
    Result r = RunEventlog(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return json::parse(r.out);
  }

  // Each test gets a new fixture and with it its own instance, which is why the expected record
  // numbers start at 1 in every test.
  platform_test::TemporaryInstance instance_;
  std::string catalog_;
};

TEST_F(EventlogTest, ShowsRecordsWithTheirMessageTexts) {
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"12.HOST", "batch", ""});
  Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {""}, {0x01, 0x02, 0x41, 0xFF});
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000099, {"one"});
  Report("Unregistered", EVENTLOG_WARNING_TYPE, 7, {"left", "right"});

  // Newest first, so index 0 is record 4 and index 3 is record 1.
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
  // The record has one string, so %1 becomes "one" while %2 is shown as it stands.
  EXPECT_EQ(all[1]["message"], "Needs one and %2.") << "an insert the record lacks stays visible";
  EXPECT_TRUE(all[0]["message"].is_null());
  EXPECT_EQ(all[0]["strings"], json({"left", "right"}));

  Result text = RunEventlog({"--oldest-first"});
  EXPECT_EQ(text.status, 0);
  EXPECT_LT(text.out.find("#1 "), text.out.find("#4 "));
  // The bytes 01 02 41 FF end in "A." in the character column, as 0xFF is not printable.
  for (const char* part : {"Job 12.HOST was submitted to queue batch.", "0000: 01 02 41 ff", "A.",
                           "inserts: \"left\" \"right\""})
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
}

TEST_F(EventlogTest, BatchServiceEventsReadWithTheSystemsMessageFile) {
  std::string file =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources/en/qardenevt.cat")
          .string();
  // Replaces the registration made in SetUp, so the texts now come from the catalog beside the
  // test binary.
  ASSERT_EQ(RunEventlog({"source", "add", "Batch Service", file}).status, 0);
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"12.HOST", "batch", ""});
  Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {});
  json all = Json({"--oldest-first"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["message"], "The job 12.HOST was submitted to queue batch.");
  // A missing message is null, and get would throw on it. With empty text the comparison below
  // fails with a readable result instead.
  std::string loss = all[1]["message"].is_string() ? all[1]["message"].get<std::string>() : "";
  EXPECT_EQ(loss.rfind("The batch service cannot load its text resources", 0), 0u) << loss;
}

TEST_F(EventlogTest, Filters) {
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"1.H", "q", ""});
  Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {""});
  Report("Other", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"x"});
  // The cases use limits an hour ahead, so the result does not depend on how long the test takes:
  // --since then excludes every record and --until includes every one.
  DWORD now = static_cast<DWORD>(time(nullptr));
  struct Case {
    std::vector<std::string> args;
    // The expected record numbers in the order shown, so the cases check the sorting too.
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
  EXPECT_EQ(RunEventlog({"--type", "loud"}).status, 1);
}

TEST_F(EventlogTest, FollowShowsNewRecordsAsTheyAreWritten) {
  Report("Batch Service", EVENTLOG_INFORMATION_TYPE, 0x40000024, {"1.H", "q", ""});
  int fd;
  pid_t follower = Spawn({"--follow", "--json", "--source", "Batch Service"}, &fd);
  std::string seen;
  // Returns the next whole line. `seen` lives outside the lambda because one read can bring
  // several lines or only part of one, and the rest must be kept for the next call.
  auto read_line = [&]() -> json {
    for (;;) {
      size_t end = seen.find('\n');
      if (end != std::string::npos) {
        std::string line = seen.substr(0, end);
        seen.erase(0, end + 1);
        return json::parse(line);
      }
      struct pollfd p = {fd, POLLIN, 0};
      // After ten seconds without output a null value is returned, so the test fails on a
      // comparison instead of hanging.
      if (poll(&p, 1, 10000) != 1) return json();
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return json();
      seen.append(buffer, n);
    }
  };
  // Waiting for this line also fixes the order of events: the follower has finished its first read
  // of the log, so the records reported below must reach it through the follow loop.
  EXPECT_EQ(read_line()["record"], 1);
  Report("Other", EVENTLOG_INFORMATION_TYPE, 5, {});
  Report("Batch Service", EVENTLOG_ERROR_TYPE, 0xC0000061, {""});
  json next = read_line();
  EXPECT_EQ(next["record"], 3) << "the other source's record is filtered out";
  EXPECT_EQ(next["message"], "The resource library cannot be loaded.");
  // Following does not end by itself, so the test stops the process and then collects it.
  kill(follower, SIGTERM);
  waitpid(follower, nullptr, 0);
  close(fd);
}

}  // namespace
