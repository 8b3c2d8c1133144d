// The job commands: the back-off of --wait, the owner and state filters, the table and the JSON
// forms of job records, and the built programs against a stand-in server: their usage errors, a
// job shown in full with and without a server that knows the reason request, and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "back_off.h"
#include "job_format.h"
#include "qclient/protocol.h"
#include "request/job_records.h"
#include "stand_in_server.h"
#include "testing/run_program.h"
#include "testing/test_instance.h"
#include "tools/record_json.h"

namespace {

BatchJobInfo Job(const std::string& id, const std::string& owner, DWORD state) {
  BatchJobInfo job;
  job.id = id;
  job.owner = owner;
  job.jobName = "name of " + id;
  job.state = state;
  job.priority = 31;
  return job;
}

TEST(QjobsBackOffTest, NeverMoreThanOnceASecondAndAtMostHalfAMinute) {
  DWORD pause = 0;
  std::vector<DWORD> pauses;
  // Each pause is fed back in as the previous one, starting from 0 for "no pause yet". The pauses
  // grow by half each time, and at that rate the tenth would be over 38000 ms, so twelve rounds
  // are enough to meet the upper limit.
  for (int i = 0; i < 12; ++i) pauses.push_back(pause = qjobs::NextPause(pause));
  EXPECT_EQ(std::vector<DWORD>(pauses.begin(), pauses.begin() + 4),
            (std::vector<DWORD>{1000, 1500, 2250, 3375}));
  for (DWORD p : pauses) {
    EXPECT_GE(p, 1000u);
    EXPECT_LE(p, 30000u);
  }
  EXPECT_EQ(pauses.back(), 30000u);
  // Half as much again as 10 would be 15 ms; the lower limit lifts it to a full second.
  EXPECT_EQ(qjobs::NextPause(10), 1000u);
}

TEST(QjobsFormatTest, FiltersByOwnerAndState) {
  // One job in state 3 is held against every row. The rows pin down that the user part is compared
  // with its case while the host part is not, that a bare user matches on whatever host, and that
  // owner and state must both fit: "alice" with state 2 is dropped although the owner is right.
  const BatchJobInfo job = Job("1.H", "HOSTA\\alice", 3);
  struct Case {
    std::string owner;
    std::set<DWORD> states;
    bool kept;
  } cases[] = {
      {"", {}, true},
      {"alice", {}, true},
      {"Alice", {}, false},
      {"hosta\\alice", {}, true},
      {"HOSTB\\alice", {}, false},
      {"", {1, 3}, true},
      {"", {1, 2}, false},
      {"alice", {2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + testing::PrintToString(c.states));
    EXPECT_EQ(qjobs::Keeps({c.owner, c.states}, job), c.kept);
  }
}

TEST(QjobsFormatTest, TableAndJson) {
  std::vector<BatchJobInfo> jobs = {Job("12.H", "H\\bob", 1), Job("7.H", "H\\al", 8)};
  std::string table = qjobs::JobTable(jobs, false);
  // Columns are as wide as their longest cell plus two blanks: "12.H" has 4 characters, so "JOB"
  // is followed by three blanks, and "recurring" has 9, so "STATE" is followed by six.
  EXPECT_EQ(table.substr(0, table.find('\n')), "JOB   OWNER  NAME          STATE      PRIORITY");
  EXPECT_NE(table.find("7.H   H\\al   name of 7.H   recurring  31\n"), std::string::npos) << table;
  EXPECT_EQ(qjobs::JobTable({}, false), "-- no jobs --\n");

  nlohmann::json summary = tools::JobJson(jobs[0], kJobLevelSummary);
  // The whole object is compared, so a summary that gains or loses a key fails here.
  EXPECT_EQ(summary, nlohmann::json::parse(R"({"id": "12.H", "owner": "H\\bob",
      "name": "name of 12.H", "state": "queued", "state_code": 1, "priority": 31, "size": 0})"));
  BatchJobInfo full = jobs[1];
  // Two hold bits in one number, which the JSON form spells out as two names.
  full.holds = 3;
  full.startTime = 125911584000000000ull;  // 2000-01-01 00:00:00 UTC
  full.environment = {"A=1"};
  nlohmann::json whole = tools::JobJson(full, kJobLevelFull);
  EXPECT_EQ(whole["holds"], nlohmann::json::array({"user", "operator"}));
  EXPECT_EQ(whole["start_time"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(whole["environment"], nlohmann::json::array({"A=1"}));
  // A job whose start time was left unset gives null and not a date in 1601.
  EXPECT_TRUE(tools::JobJson(jobs[0], kJobLevelFull)["start_time"].is_null());
  EXPECT_EQ(tools::JobStateFromName("recurring"), 8u);
  // State names are matched with their case. 0 can stand for "no such state" because the states
  // run from 1 to 8.
  EXPECT_EQ(tools::JobStateFromName("Queued"), 0u);
}

// Runs a built program to its end and hands back its result. GoogleTest makes a new fixture object
// for each test, so each one has an instance_ of its own, in place before the test's body starts.
class QjobsProgramTest : public ::testing::Test {
 protected:
  platform_test::ProgramResult Run(const std::string& program,
                                   const std::vector<std::string>& args) {
    platform_test::RunningProgram running(program, args);
    return running.Finish();
  }
  platform_test::TemporaryInstance instance_;
};

// None of these rows starts a server: help, version and usage errors have to be settled from the
// command line alone. Usage errors end with status 2, unlike the 1 of a refused request.
TEST_F(QjobsProgramTest, UsageErrorsAndHelp) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"qstatus", {"--help"}, 0, "usage: qstatus [--host SERVER]", ""},
      {"qalter", {"--version"}, 0, "qalter (qarden) ", ""},
      {"qstatus",
       {"--state", "sleeping"},
       2,
       "",
       "qstatus: --state 'sleeping': unknown state 'sleeping' (qstatus --help shows the usage)\n"},
      {"qstatus",
       {"1.H", "--user", "x"},
       2,
       "",
       "qstatus: --queue, --user, --state and --long list jobs: not with JOBID '1.H' (qstatus "
       "--help shows the usage)\n"},
      {"qstatus",
       {"--wait"},
       2,
       "",
       "qstatus: --wait needs JOBID (qstatus --help shows the usage)\n"},
      {"qstatus",
       {"1.H", "--wait", "--timeout", "0"},
       2,
       "",
       "qstatus: --timeout '0': not a number from 1 to 2147483647 (qstatus --help shows the "
       "usage)\n"},
      {"qhold", {}, 2, "", "qhold: qhold needs JOBID (qhold --help shows the usage)\n"},
      {"qhold",
       {"--user", "1.H"},
       2,
       "",
       "qhold: unknown option '--user' (qhold --help shows the usage)\n"},
      {"qmove", {"Q"}, 2, "", "qmove: qmove needs JOBID (qmove --help shows the usage)\n"},
      {"qalter",
       {"1.H"},
       2,
       "",
       "qalter: qalter needs a change (--name, --priority, --run-priority or --restartable) "
       "(qalter --help shows the usage)\n"},
      {"qalter",
       {"1.H", "--priority", "1024"},
       2,
       "",
       "qalter: --priority '1024': not a number from -1024 to 1023 (qalter --help shows the "
       "usage)\n"},
      {"qalter",
       {"1.H", "--restartable", "maybe"},
       2,
       "",
       "qalter: --restartable 'maybe': not yes or no (qalter --help shows the usage)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    platform_test::ProgramResult result = Run(c.program, c.args);
    EXPECT_EQ(result.status, c.status);
    // Searching backwards from position 0 can match only at the very start, so c.out is a prefix.
    // That lets a row leave out the rest of the help text or the version number, whereas the error
    // text is compared whole.
    EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
    EXPECT_EQ(result.err, c.err);
  }
}

// One job in full: the reason comes from request 33; a server that refuses it as an unknown code,
// as servers before it do, gives a record without a reason.
TEST_F(QjobsProgramTest, AJobInFullWithItsReasonWhenTheServerGivesOne) {
  BatchJobInfo job = Job("5.H", "H\\bob", 3);
  job.holds = kJobHoldOperator;
  // The same job is shown twice, once by a server that answers the reason request and once by one
  // that refuses it. The server is local to the loop's body, so the first is gone before the
  // second starts.
  for (bool knows_reasons : {true, false}) {
    SCOPED_TRACE(knows_reasons);
    e2e::StandInServer server(2, [&](const MessageBody& request, DWORD code, MessageBody* reply) {
      if (code == REQUEST_GET_JOB)
        return BuildJobReply(job, request.numbers[0], request.numbers[1], reply);
      // Codes other than the two handled here are refused as well, so a request the test does not
      // foresee gets an error and not an empty success.
      if (code != REQUEST_JOB_REASON || !knows_reasons) return BATCH_ERR_BAD_CODE;
      AddNumber(kJobReasonHeldByOperator, reply);
      AddNumber(0, reply);
      AddNumber(0, reply);
      AddString("held by operator", reply);
      BYTE time[8] = {};
      AddBlob(time, sizeof time, reply);
      return 0u;
    });
    platform_test::ProgramResult text = Run("qstatus", {"5.H"});
    // The refused reason request must not count as a failure: the status is 0 in both rounds.
    EXPECT_EQ(text.status, 0) << text.err;
    // The reason line has to be there in the first round and missing in the second, so its
    // presence is compared with the flag itself.
    EXPECT_EQ(text.out.find("reason:              held by operator\n") != std::string::npos,
              knows_reasons)
        << text.out;
    // The hold is part of the job record and not of the reason, so this line is expected in both
    // rounds.
    EXPECT_NE(text.out.find("holds:               operator\n"), std::string::npos) << text.out;
  }
  e2e::StandInServer server(2, [&](const MessageBody& request, DWORD code, MessageBody* reply) {
    if (code == REQUEST_GET_JOB)
      return BuildJobReply(job, request.numbers[0], request.numbers[1], reply);
    return BATCH_ERR_BAD_CODE;
  });
  platform_test::ProgramResult json = Run("qstatus", {"5.H", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["id"], "5.H");
  EXPECT_TRUE(parsed["reason"].is_null());
}

TEST_F(QjobsProgramTest, RefusalsCarryTheCatalogsTextsAndTheOthersGoOn) {
  // Only job 1.H is refused. The code is ignored, since the job's identifier is the first string
  // of the request and is all that the answer depends on.
  e2e::StandInServer server(2, [](const MessageBody& request, DWORD, MessageBody*) -> DWORD {
    return std::string(request.strings[0]) == "1.H" ? BATCH_ERR_NOT_JOB_OWNER : 0;
  });
  platform_test::ProgramResult result = Run("qhold", {"1.H", "2.H"});
  // One refusal among several jobs is enough for status 1, even though the job after it was held.
  // The refusal goes to the error output and the success to standard output, so each can be
  // compared by itself.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "qhold: hold job '1.H': Only the job's owner may place a user hold on the job. (error "
            "0x10000026)\n");
  EXPECT_EQ(result.out, "job 2.H: user hold placed\n");
}

}  // namespace
