// svcctl and the service control manager as administrators use them: real svcctl processes drive
// the test service (a real service process) through its states in a temporary instance root.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "testing/run_program.h"
#include "testing/test_instance.h"

namespace {

using platform_test::BinaryDirectory;
using platform_test::RunningProgram;

// Because `output` joins the two streams, an error line stands after the whole of standard output
// even if it was printed first. Comparing positions in `output` tells the order of events only for
// lines of the same stream.
struct Result {
  int exit_code = -1;
  std::string output;  // standard output, then standard error
  std::string out, err;
};

// Starts svcctl with `args` in the instance in force; `directory` and `root`, when given, are its
// working directory and its QARDEN_ROOT.
std::unique_ptr<RunningProgram> Spawn(const std::vector<std::string>& args,
                                      const std::string& directory = "",
                                      const std::string& root = "") {
  platform_test::ProgramOptions options;
  options.directory = directory;
  // With no `root` the variable is left out rather than set to an empty text, so the child keeps
  // the root it inherits from the test.
  if (!root.empty()) options.environment.push_back({"QARDEN_ROOT", root});
  return std::make_unique<RunningProgram>("svcctl", args, options);
}

// Blocks until the program ends. A time-out is recorded with EXPECT and the result is still
// returned, because a fatal ASSERT cannot be used in a function that returns a value.
Result Finish(RunningProgram& program) {
  platform_test::ProgramResult ended = program.Finish();
  EXPECT_FALSE(ended.timed_out);
  return Result{ended.status, ended.out + ended.err, ended.out, ended.err};
}

Result Svcctl(const std::vector<std::string>& args, const std::string& directory = "",
              const std::string& root = "") {
  // The temporary pointer lives to the end of the full expression, so the program object outlives
  // the wait for it.
  return Finish(*Spawn(args, directory, root));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a new fixture object and with it a fresh instance, so a service created by one
// test is unknown to the next. The svcctl processes and the calls made directly in this process
// work on that same instance.
class SvcctlTest : public ::testing::Test {
 protected:
  // Registers the test service, passing `options` on as separate words after the program: "--exit
  // 0" adds the two arguments "--exit" and "0". Words are split at white space, so no single value
  // can hold a space. The ASSERT leaves this function and not the calling test, which goes on
  // after a failed create.
  void Create(const std::string& options = "") {
    std::vector<std::string> args{"create", "TESTSVC", BinaryDirectory() + "/svcctl_test_service"};
    std::istringstream words(options);
    for (std::string w; words >> w;) args.push_back(w);
    Result r = Svcctl(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Reads the file afresh on each call, so lines written since the last call are seen. A file that
  // does not exist gives an empty list, not an error.
  std::vector<std::string> Journal() {
    std::ifstream in(platform::InstancePath("test_service.journal"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool JournalHas(const std::string& line) {
    // Whole lines are compared, not parts: "main TESTSVC" does not match "main TESTSVC alpha
    // beta", and "status 2 1" would not match "status 2 10".
    for (const std::string& l : Journal())
      if (l == line) return true;
    return false;
  }
  // Waits (with the platform's status wait) until the service reports `state`.
  bool WaitForState(DWORD state, DWORD milliseconds = 20000) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(scm, "TESTSVC", SERVICE_QUERY_STATUS);
    // A service that cannot be opened counts as a state not reached, and the answer comes at once
    // without waiting for the deadline.
    if (!service) {
      CloseServiceHandle(scm);
      return false;
    }
    SERVICE_STATUS_PROCESS now{};
    DWORD needed;
    // The first snapshot is what the wait below compares against. If the service is already in the
    // wanted state, the loop does not run at all.
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&now),
                         sizeof now, &needed);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Each round waits for a change from `now` for a short time, then makes the new status the
    // base of the next round. The short rounds let the overall deadline be checked even when
    // nothing changes. A state that comes and goes between two looks is missed, so tests that wait
    // for a pending state use a service that starts slowly.
    while (now.dwCurrentState != state && std::chrono::steady_clock::now() < deadline) {
      SERVICE_STATUS_PROCESS next{};
      platform::WaitForServiceStatusChange(service, now, 500, &next);
      now = next;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    // Judged by the last status and not by the clock, so a state reached in the final round still
    // counts.
    return now.dwCurrentState == state;
  }
  // Made before the test body runs and destroyed after it, so programs held in a test's local
  // variables are gone before the instance is.
  platform_test::TemporaryInstance instance_;
};

TEST_F(SvcctlTest, DrivesTheServiceThroughEveryState) {
  Create("--exit 0");
  Result r = Svcctl({"start", "TESTSVC", "alpha", "beta"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "TESTSVC: RUNNING")) << r.output;
  // The words after the service name in the start command reach the service's main function,
  // behind the name itself.
  EXPECT_TRUE(JournalHas("main TESTSVC alpha beta"));
  // A status line holds the state code and then the checkpoint: 2 is start pending, here with
  // checkpoints 1, 2 and 3, and 4 is running, with the checkpoint back at 0.
  for (const char* line : {"status 2 1", "status 2 2", "status 2 3", "status 4 0"})
    EXPECT_TRUE(JournalHas(line)) << line;

  r = Svcctl({"query", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.output, "RUNNING (4)")) << r.output;
  // 0x3 is the stop bit 0x1 together with the pause-and-continue bit 0x2.
  EXPECT_TRUE(Contains(r.output, "controls accepted  0x3 STOP PAUSE_CONTINUE")) << r.output;
  EXPECT_FALSE(Contains(r.output, "process id         0\n")) << r.output;

  r = Svcctl({"start", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 1);
  // 1056 is ERROR_SERVICE_ALREADY_RUNNING.
  EXPECT_TRUE(Contains(r.output, "error 1056")) << r.output;

  // The order of the rows matters, since each verb acts on the state the row before it left. Pause
  // is sent twice, so the second one also shows that pausing a paused service succeeds. The
  // journal grows through the whole test, so "control 2" may come from either pause.
  struct Step {
    const char* verb;
    const char* shows;
    const char* journal;
  } steps[] = {
      {"pause", "TESTSVC: PAUSED", "status 7 0"},       {"pause", "TESTSVC: PAUSED", "control 2"},
      {"continue", "TESTSVC: RUNNING", "control 3"},    {"interrogate", "RUNNING (4)", "control 4"},
      {"stop", "TESTSVC: STOPPED", "stop handler ran"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.verb);
    r = Svcctl({step.verb, "TESTSVC"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, step.shows)) << r.output;
    EXPECT_TRUE(JournalHas(step.journal));
  }
  // State 3 is stop pending, here at checkpoint 1, and state 1 is stopped: the service reported
  // both on its way down.
  EXPECT_TRUE(JournalHas("status 3 1"));
  EXPECT_TRUE(JournalHas("status 1 0"));

  // Once it has stopped, controls are refused and the status shows a clean stop.
  r = Svcctl({"stop", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 1);
  // 1062 is ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_TRUE(Contains(r.output, "error 1062")) << r.output;
  r = Svcctl({"query", "TESTSVC"});
  EXPECT_TRUE(Contains(r.output, "STOPPED (1)")) << r.output;
  EXPECT_TRUE(Contains(r.output, "win32 exit code    0 ")) << r.output;
  EXPECT_TRUE(Contains(r.output, "process id         0")) << r.output;

  // It can be started again.
  r = Svcctl({"start", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = Svcctl({"stop", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Counts line ends, so a last line without one is not counted. A result of 1 for an error text
// therefore also means that the line is terminated.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// The conventions every command keeps: --help and --version on standard output with status 0; a
// usage error is one line naming the bad argument, status 2; a failure is the shared failure
// line, status 1, after a line naming a missing instance root.
TEST_F(SvcctlTest, AnswersHelpVersionUsageErrorsAndFailuresAsEveryCommand) {
  // The pause case below needs a service that is installed but stopped; the other failing case
  // needs a name that is not installed.
  Create();
  std::string program = BinaryDirectory() + "/svcctl_test_service";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* shows;  // the start of standard output (status 0) or text of the error line
  } cases[] = {
      {{"--help"}, 0, "usage: svcctl create NAME PROGRAM"},
      {{"-h"}, 0, "usage: svcctl"},
      {{"start", "--help"}, 0, "usage: svcctl"},
      {{"--version"}, 0, "svcctl (qarden) "},
      {{}, 2, "svcctl: no command given"},
      {{"frob", "TESTSVC"}, 2, "unknown command 'frob'"},
      {{"query"}, 2, "query needs NAME"},
      {{"query", "TESTSVC", "extra"}, 2, "query TESTSVC: unexpected argument 'extra'"},
      {{"stop", "TESTSVC", "--json"}, 2, "unexpected argument '--json'"},
      {{"create", "NEW"}, 2, "create needs PROGRAM"},
      {{"create", "NEW", program, "--start", "sometimes"},
       2,
       "--start 'sometimes': expected auto, demand or disabled"},
      {{"create", "NEW", program, "--display"}, 2, "--display needs a value"},
      {{"query", "NOSUCH"}, 1, "svcctl: query NOSUCH: The service is not installed. (error 1060)"},
      {{"pause", "TESTSVC"}, 1, "svcctl: pause TESTSVC (the service is STOPPED): "},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    Result r = Svcctl(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    if (c.status == 0) {
      // Searching backwards from position 0 can match only at position 0, which makes this a test
      // for how the text starts. Any banner or blank line ahead of the usage text would fail it.
      EXPECT_EQ(r.out.rfind(c.shows, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
      EXPECT_TRUE(Contains(r.err, c.shows)) << r.err;
      EXPECT_EQ(r.err.rfind("svcctl: ", 0), 0u) << r.err;
    }
  }
  EXPECT_EQ(Lines(Svcctl({"--version"}).out), 1u);
  // Several usage errors above name NEW in a create command. Status 1 here means the query was
  // well formed and the service was not found.
  EXPECT_EQ(Svcctl({"query", "NEW"}).exit_code, 1) << "nothing was created by a usage error";

  platform_test::ProgramOptions elsewhere;
  // The root is changed for the child alone; this process stays in the fixture's instance. The
  // directory is never made, so the whole error text can be compared exactly.
  elsewhere.environment = {{"QARDEN_ROOT", instance_.root() + "/nowhere"}};
  platform_test::ProgramResult missing =
      platform_test::RunProgram("svcctl", {"query", "TESTSVC"}, elsewhere);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "svcctl: the instance root " + instance_.root() +
                             "/nowhere does not exist (QARDEN_ROOT names the instance root; "
                             "scripts/new-instance DIR makes one)\n"
                             "svcctl: open the service control manager: A directory on the path "
                             "cannot be found. (error 3)\n");
}

TEST_F(SvcctlTest, QueryJsonGivesTheStatusAsData) {
  Create("--exit 0");
  auto query = [&]() {
    Result r = Svcctl({"query", "TESTSVC", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Only standard output is parsed, so a stray message there breaks the parse, which throws and
    // fails the test.
    return nlohmann::json::parse(r.out);
  };
  nlohmann::json never = query();
  EXPECT_EQ(never["service"], "TESTSVC");
  EXPECT_EQ(never["state"], "STOPPED");
  EXPECT_EQ(never["state_code"], SERVICE_STOPPED);
  EXPECT_EQ(never["controls_accepted"], nlohmann::json::array());
  // A service that was never started is told apart from one that stopped cleanly by this code,
  // since both are STOPPED; after the clean stop below the code is 0.
  EXPECT_EQ(never["win32_exit_code"], ERROR_SERVICE_NEVER_STARTED);
  EXPECT_TRUE(never["pid"].is_null());

  ASSERT_EQ(Svcctl({"start", "TESTSVC"}).exit_code, 0);
  Result json_first = Svcctl({"query", "--json", "TESTSVC"});  // --json may come before NAME
  ASSERT_EQ(json_first.exit_code, 0) << json_first.output;
  nlohmann::json running = nlohmann::json::parse(json_first.out);
  EXPECT_EQ(running["state"], "RUNNING");
  // Arrays are compared in order, so STOP has to come before PAUSE_CONTINUE.
  EXPECT_EQ(running["controls_accepted"], nlohmann::json({"STOP", "PAUSE_CONTINUE"}));
  EXPECT_EQ(running["controls_accepted_code"], SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
  ASSERT_TRUE(running["pid"].is_number());
  EXPECT_GT(running["pid"].get<int>(), 0);

  // Stopped, the service takes no controls, whatever it said last.
  ASSERT_EQ(Svcctl({"stop", "TESTSVC"}).exit_code, 0);
  nlohmann::json stopped = query();
  EXPECT_EQ(stopped["state"], "STOPPED");
  EXPECT_EQ(stopped["controls_accepted"], nlohmann::json::array());
  EXPECT_EQ(stopped["controls_accepted_code"], 0);
  EXPECT_EQ(stopped["win32_exit_code"], 0);
  EXPECT_EQ(stopped["service_exit_code"], 0);
  EXPECT_TRUE(stopped["pid"].is_null());
  Result text = Svcctl({"query", "TESTSVC"});
  EXPECT_TRUE(Contains(text.out, "controls accepted  0x0\n")) << text.out;
}

TEST_F(SvcctlTest, ControlsTheStateDoesNotAcceptAreRefused) {
  // The slow start keeps the service in start pending long enough for another svcctl process to
  // send it a control.
  Create("--slow-start 700");
  Result r = Svcctl({"pause", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.output, "error 1062")) << "never started: " << r.output;

  // While it is start pending no control is taken.
  auto starter = Spawn({"start", "TESTSVC"});
  ASSERT_TRUE(WaitForState(SERVICE_START_PENDING));
  r = Svcctl({"stop", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 1);
  // 1061 is ERROR_SERVICE_CANNOT_ACCEPT_CTRL: the service has a process but takes no control in
  // this state. Before the start the same kind of request gave 1062, since nothing was active.
  EXPECT_TRUE(Contains(r.output, "error 1061")) << r.output;
  Result started = Finish(*starter);
  EXPECT_EQ(started.exit_code, 0) << started.output;
  EXPECT_TRUE(Contains(started.output, "TESTSVC: RUNNING")) << started.output;

  r = Svcctl({"continue", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 0) << "continue while running reports running: " << r.output;
  EXPECT_TRUE(Contains(r.output, "TESTSVC: RUNNING"));
  EXPECT_EQ(Svcctl({"stop", "TESTSVC"}).exit_code, 0);
}

TEST_F(SvcctlTest, RunSupervisesInTheForegroundUntilTheProcessEnds) {
  // The exit code 7 differs from svcctl's expected 0, so the test can tell the process's own code,
  // which is printed, from the result of the run command.
  Create("--exit 7");
  struct Case {
    const char* how;
    bool signal;
  } cases[] = {{"SIGTERM to svcctl run", true}, {"svcctl stop from another process", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The service is created once and run twice. Without removing the journal, lines from the
    // first case would satisfy the checks of the second.
    std::remove(platform::InstancePath("test_service.journal").c_str());
    auto runner = Spawn({"run", "TESTSVC"});
    // The stop must come after the service runs; a signal during start-up takes the other path, in
    // which the stop is held.
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    if (c.signal) {
      runner->Signal(SIGTERM);
    } else {
      Result stopped = Svcctl({"stop", "TESTSVC"});
      EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    }
    Result r = Finish(*runner);
    EXPECT_EQ(r.exit_code, 0) << "a clean stop is a success, whatever the process's exit code\n"
                              << r.output;
    for (const char* line :
         {"TESTSVC: START_PENDING (checkpoint 1, wait hint 3000 ms)", "TESTSVC: RUNNING",
          "TESTSVC: STOP_PENDING", "TESTSVC: STOPPED", "process ended with exit code 7"})
      EXPECT_TRUE(Contains(r.output, line)) << line << "\n" << r.output;
    if (c.signal) {
      EXPECT_TRUE(Contains(r.output, "SIGTERM: stop control sent")) << r.output;
    }
    EXPECT_TRUE(JournalHas("stop handler ran"));
    EXPECT_TRUE(JournalHas("dispatcher returned"));
  }
}

TEST_F(SvcctlTest, RunHoldsAStopUntilTheServiceRuns) {
  Create("--slow-start 400 --exit 0");
  auto runner = Spawn({"run", "TESTSVC"});
  // The signal has to arrive while the service is still starting, or there would be nothing to
  // hold.
  ASSERT_TRUE(WaitForState(SERVICE_START_PENDING));
  runner->Signal(SIGINT);
  Result r = Finish(*runner);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  size_t held = r.output.find("SIGINT: stop held until the service runs");
  size_t running = r.output.find("TESTSVC: RUNNING");
  size_t sent = r.output.find("stop control sent");
  // Each position is checked before any are compared, because npos is the largest size_t: with the
  // RUNNING line absent, `held < running` would still be true.
  ASSERT_NE(held, std::string::npos) << r.output;
  ASSERT_NE(running, std::string::npos) << r.output;
  ASSERT_NE(sent, std::string::npos) << r.output;
  EXPECT_LT(held, running);
  EXPECT_LT(running, sent);
  EXPECT_TRUE(JournalHas("stop handler ran"));
}

TEST_F(SvcctlTest, ProcessThatEndsWithoutStoppingShowsAborted) {
  Create("--vanish");
  // No background process or signal is needed here, since the service process ends by itself and
  // the run command ends with it.
  Result r = Svcctl({"run", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 3) << r.output;
  // 1067 is ERROR_PROCESS_ABORTED. The process never reported a stop, so the status is set on its
  // behalf, and the later query finds the same code after the run command has ended.
  EXPECT_TRUE(Contains(r.output, "STOPPED (win32 exit code 1067")) << r.output;
  r = Svcctl({"query", "TESTSVC"});
  EXPECT_TRUE(Contains(r.output, "STOPPED (1)")) << r.output;
  EXPECT_TRUE(Contains(r.output, "win32 exit code    1067")) << r.output;
}

TEST_F(SvcctlTest, DatabaseErrors) {
  Create();
  std::string program = BinaryDirectory() + "/svcctl_test_service";
  // The first row differs from the installed name only in case and still gives 1073,
  // ERROR_SERVICE_EXISTS, so names are matched without regard to case. 123 is ERROR_INVALID_NAME,
  // here for the slash, and 1060 is ERROR_SERVICE_DOES_NOT_EXIST.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"create", "testsvc", program}, "error 1073"},
      {{"create", "bad/name", program}, "error 123"},
      {{"query", "NOSUCH"}, "error 1060"},
      {{"start", "NOSUCH"}, "error 1060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = Svcctl(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Contains(r.output, c.error)) << r.output;
  }
  // Creating a service does not check that its program exists. The missing file shows up at the
  // start, as error 2, ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(Svcctl({"create", "MISSING", "/nonexistent/program"}).exit_code, 0);
  Result r = Svcctl({"start", "MISSING"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.output, "error 2")) << r.output;

  // The service's entry is in the registry as Win32 keeps it.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TESTSVC", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(key, "Type", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, SERVICE_WIN32_OWN_PROCESS);
  char path[512];
  // `size` is the buffer's size on the way in and the number of bytes stored on the way out, so it
  // must be set again before each query. Left over from the DWORD above it would be 4, too small
  // for the path.
  size = sizeof path;
  EXPECT_EQ(
      RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(std::string(path), program);
  RegCloseKey(key);

  r = Svcctl({"delete", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(Svcctl({"query", "TESTSVC"}).exit_code, 1);
}

TEST_F(SvcctlTest, RunningServiceIsDeletedOnceItStops) {
  Create();
  ASSERT_EQ(Svcctl({"start", "TESTSVC"}).exit_code, 0);
  // Deleting a running service succeeds but only marks it. A second delete gives 1072,
  // ERROR_SERVICE_MARKED_FOR_DELETE, and the entry is gone, with 1060, once the service has
  // stopped.
  Result r = Svcctl({"delete", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = Svcctl({"delete", "TESTSVC"});
  EXPECT_TRUE(Contains(r.output, "error 1072")) << r.output;
  EXPECT_EQ(Svcctl({"stop", "TESTSVC"}).exit_code, 0);
  r = Svcctl({"query", "TESTSVC"});
  EXPECT_TRUE(Contains(r.output, "error 1060")) << r.output;
}

TEST_F(SvcctlTest, ManyControllersAtOnce) {
  // Several creates of one name at once: one creates it, the others find it exists.
  std::vector<std::unique_ptr<RunningProgram>> creators;
  // All the processes are spawned before any is waited for; waiting inside this loop would run
  // them one after another and test no contention.
  for (int i = 0; i < 4; ++i)
    creators.push_back(Spawn({"create", "TESTSVC", BinaryDirectory() + "/svcctl_test_service"}));
  int created = 0, existed = 0;
  for (auto& creator : creators) {
    Result r = Finish(*creator);
    if (r.exit_code == 0) ++created;
    // An outcome that is neither success nor "already exists" is reported with its output, so a
    // failure under contention is not just a wrong count.
    if (Contains(r.output, "error 1073"))
      ++existed;
    else if (r.exit_code != 0)
      ADD_FAILURE() << r.output;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 3);

  // Several starts at once: exactly one process runs, the others are refused.
  std::vector<std::unique_ptr<RunningProgram>> starters;
  for (int i = 0; i < 5; ++i) starters.push_back(Spawn({"start", "TESTSVC"}));
  int succeeded = 0, refused = 0;
  for (auto& starter : starters) {
    Result r = Finish(*starter);
    if (r.exit_code == 0) ++succeeded;
    if (Contains(r.output, "error 1056")) ++refused;
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(refused, 4);
  // Counting the refusals does not prove that no extra process ran. The journal does: each entry
  // into the service's main function leaves a line starting with "main ", and there must be one.
  int mains = 0;
  for (const std::string& line : Journal())
    if (line.rfind("main ", 0) == 0) ++mains;
  EXPECT_EQ(mains, 1);

  // Interrogations and queries from many processes at once are all answered.
  std::vector<std::unique_ptr<RunningProgram>> controllers;
  // Odd numbers interrogate and even ones query, four of each, so requests that reach the service
  // are mixed with plain status reads.
  for (int i = 0; i < 8; ++i)
    controllers.push_back(Spawn({i % 2 ? "interrogate" : "query", "TESTSVC"}));
  for (auto& controller : controllers) {
    Result r = Finish(*controller);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "RUNNING (4)")) << r.output;
  }
  EXPECT_EQ(Svcctl({"stop", "TESTSVC"}).exit_code, 0);
}

TEST_F(SvcctlTest, ASecondDispatcherInTheServiceIsRefused) {
  Create("--dispatch-twice --exit 0");
  Result r = Svcctl({"start", "TESTSVC"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The journal is checked after the start command has returned, and the stop that follows shows
  // that controls still reach the service through its first dispatcher.
  EXPECT_TRUE(
      JournalHas("second dispatcher failed " + std::to_string(ERROR_SERVICE_ALREADY_RUNNING)))
      << "the first dispatcher still serves the service";
  r = Svcctl({"stop", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(SvcctlTest, RelativeRootNamesTheSameInstanceInTheServiceProcess) {
  // The service starts in its system directory, where the relative name no longer resolves.
  std::filesystem::create_directories(instance_.root() + "/windows/system32");
  std::string root = instance_.root();
  // Splits the root at its last slash: "/tmp/abc" gives the parent "/tmp" and the relative name
  // "./abc", which is right only for a process whose working directory is the parent.
  std::string parent = root.substr(0, root.rfind('/'));
  std::string relative = "./" + root.substr(root.rfind('/') + 1);
  std::string program = BinaryDirectory() + "/svcctl_test_service";
  // Called directly because Create has no way to pass a working directory or a root.
  Result r = Svcctl({"create", "TESTSVC", program, "--exit", "0"}, parent, relative);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = Svcctl({"start", "TESTSVC"}, parent, relative);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "TESTSVC: RUNNING")) << r.output;
  // The journal is read through this process's own root. Had the service resolved the relative
  // name from its own directory, the line would be somewhere else and not be found.
  EXPECT_TRUE(JournalHas("main TESTSVC")) << "the service wrote its journal in another root";
  r = Svcctl({"query", "TESTSVC"}, parent, relative);
  EXPECT_TRUE(Contains(r.output, "RUNNING (4)")) << r.output;
  r = Svcctl({"stop", "TESTSVC"}, parent, relative);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(JournalHas("stop handler ran"));
}

TEST_F(SvcctlTest, ProcessThatEndsDuringStartUpIsAnAbortNotATimeOut) {
  Create("--exit-early 4");
  std::string log = platform::ServiceLogPath("TESTSVC");
  Result r = Svcctl({"start", "TESTSVC"});
  EXPECT_EQ(r.exit_code, 1);
  // The start command reports the end of the process, 1067, instead of waiting for a status that
  // can no longer come.
  EXPECT_TRUE(Contains(r.output, "error 1067")) << r.output;
  EXPECT_TRUE(Contains(r.output, "its output is in " + log)) << r.output;
  std::ifstream in(log);
  // The extra parentheses around the first iterator keep this from being read as the declaration
  // of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(text, "ending before the dispatcher")) << text;
  r = Svcctl({"query", "TESTSVC"});
  EXPECT_TRUE(Contains(r.output, "STOPPED (1)")) << r.output;
  EXPECT_TRUE(Contains(r.output, "win32 exit code    1067")) << r.output;

  // In the foreground the process's output is svcctl's own.
  r = Svcctl({"run", "TESTSVC"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.output, "error 1067")) << r.output;
  EXPECT_TRUE(Contains(r.output, "ending before the dispatcher")) << r.output;
}

TEST_F(SvcctlTest, RunFailsUnlessTheServiceStoppedCleanly) {
  struct Case {
    const char* options;
    bool stop;      // whether the test stops it (else it ends by itself)
    int exit_code;  // svcctl run's
  } cases[] = {
      {"--exit 1", true, 0},                    // the batch service's process ends with 1
      {"--exit 0 --stop-error 1064", true, 1},  // stopped, with an error
      {"--exit 5 --stop-error 1064", true, 5},  // the process's own code when it has one
      {"--vanish", false, 3},                   // ended without reporting stopped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The result is ignored because on the first pass there is nothing to delete. On later passes
    // it frees the name, so that Create can register the service with the next options; the run
    // before has finished by then.
    Svcctl({"delete", "TESTSVC"});
    Create(c.options);
    auto runner = Spawn({"run", "TESTSVC"});
    // The vanishing service is not waited for, since it may be gone before a RUNNING state could
    // be seen.
    if (c.stop) {
      ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
      kill(runner->pid(), SIGTERM);
    }
    Result r = Finish(*runner);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  }
}

// A datagram socket in the instance that stands for the supervisor's NOTIFY_SOCKET.
class NotifySocket {
 public:
  // The socket is bound here, so the object must exist before the program that sends to it starts.
  // The path has to fit in sun_path with its closing zero, since snprintf cuts off the rest.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { close(fd_); }
  // Every notice until one holds `line`, or an empty text when none comes within a generous bound.
  std::string WaitFor(const std::string& line) {
    // Starts empty on each call, and notices are taken off the socket as they are read, so a later
    // call does not see what an earlier one returned.
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // The poll gives up after a second so that the deadline is looked at again. A time-out and
      // an interrupted poll are handled alike, by trying again.
      if (poll(&p, 1, 1000) <= 0) continue;
      char buffer[512];
      // Each recv takes one datagram, which is one notice and may hold several lines; whatever
      // exceeds the buffer is dropped.
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::string notice(buffer, n);
      all += notice + "\n";
      // The added line end lets the last line of a notice match too and fixes where the match
      // ends: "READY=1" is not found in "READY=10".
      if (Contains(notice + "\n", line + "\n")) return all;
    }
    return "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(SvcctlTest, RunTellsTheSupervisorWhenTheServiceRunsAndStops) {
  Create("--slow-start 200 --exit 1");
  std::string path = instance_.root() + "/notify.sock";
  NotifySocket supervisor(path);
  // Set only around the spawn, so that the runner inherits it and programs started later do not.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  auto runner = Spawn({"run", "TESTSVC"});
  unsetenv("NOTIFY_SOCKET");
  std::string notices = supervisor.WaitFor("READY=1");
  ASSERT_FALSE(notices.empty());
  EXPECT_TRUE(Contains(notices, "STATUS=TESTSVC RUNNING")) << notices;
  // The text holds all notices up to the one with READY=1, so this also shows that no stopping
  // notice came before it.
  EXPECT_FALSE(Contains(notices, "STOPPING=1")) << notices;
  SERVICE_STATUS_PROCESS now{};
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(scm, "TESTSVC", SERVICE_QUERY_STATUS);
  DWORD needed;
  // The status is read once, without waiting: WaitForState would give the service time to reach
  // RUNNING and hide a notice sent too early.
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&now), sizeof now,
                       &needed);
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  EXPECT_EQ(now.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "ready before running";
  kill(runner->pid(), SIGTERM);
  // The runner is still alive while this waits, and Finish comes after it, so the stopping notice
  // is read from the socket before the exit status is checked.
  EXPECT_FALSE(supervisor.WaitFor("STOPPING=1").empty());
  Result r = Finish(*runner);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The variable is meant for svcctl and must not be passed on to the service process, whose
  // journal is checked for it here.
  EXPECT_FALSE(JournalHas("NOTIFY_SOCKET inherited"));
}

TEST(ServiceDispatcherTest, FailsAtOnceWithoutAController) {
  platform_test::TemporaryInstance instance;
  // The service program is started directly instead of through svcctl, so no controller is there
  // to connect to. The dispatcher fails with 1063, and the process still ends with status 0.
  platform_test::ProgramResult ended = platform_test::RunProgram("svcctl_test_service", {});
  EXPECT_FALSE(ended.timed_out) << "the dispatcher must not wait for a controller";
  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(Contains(ended.err, "failed with 1063")) << ended.err;

  // In this process too, with no channel in the environment.
  char name[] = "X";
  // The entry with two null pointers marks the end of the table. The lambdas capture nothing, so
  // they convert to the plain function pointers the calls expect.
  SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  // Read directly after the failing call, before another platform call can replace the error code.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(RegisterServiceCtrlHandlerA("X", [](DWORD) {}), nullptr);
}

}  // namespace
