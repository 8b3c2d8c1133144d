// The job control requests and the users' job commands against a real service, run by real
// accounts: account A is an operator of the server (a member of its administrators' group),
// account B an ordinary user. An ordinary account cannot delete, hold, change or move another
// account's job; an operator can. Holds, releases, moves, changes, listings (their JSON parsed),
// waiting for a job to end, and dropjob's lines and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "job_owners.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "qclient/admin_calls.h"
#include "qclient/admin_records.h"
#include "qclient/protocol.h"
#include "service_instance.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

// Runs the job commands as two real accounts against a service set up for each test, and checks
// exit status, printed lines and the job as qstatus reads it back. SetUp writes the settings,
// starts the service and makes the queues; Run then starts a program under the account that As
// selects, and Submit and Job are built on Run. The queues are opened but not started, so jobs
// stay queued and can be held, moved or deleted with nothing running. Only the test of
// RunningJobService starts Work, after that fixture has prepared account B to run jobs.
enum class As { kOperator, kOrdinary };

class JobControlService : public e2e::ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    // The skip returns from SetUp with accounts_ still null and scripts_ empty; both TearDown
    // methods and the derived SetUp allow for that.
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    // TestAccounts puts only user A into this shared group, which is what makes A the operator and
    // B the ordinary user. The setting is written before the service starts.
    ASSERT_TRUE(platform::WriteSetting("admingroup", accounts_->group));
    e2e::MapEveryOwnerTo(accounts_->user_b);
    SetServerDword("debug", 0x4C);  // jobs, launches and their failures: shown when a test fails
    StartAndWaitForPipe();
    BatchQueueSettings work;
    work.name = "Work";
    // Differs from the 9 that the priority test submits with, so that test can tell the queue's
    // default from the job's own value.
    work.defaultPriority = 5;
    ASSERT_EQ(BatchCreateQueue(work, nullptr), 0u);
    // A new queue is closed and would refuse submissions. Opening does not start it: its jobs wait
    // with the reason "queue stopped".
    ASSERT_EQ(BatchOpenQueue("Work", nullptr), 0u);
    BatchQueueSettings other;
    other.name = "Other";
    ASSERT_EQ(BatchCreateQueue(other, nullptr), 0u);
    ASSERT_EQ(BatchOpenQueue("Other", nullptr), 0u);

    char computer[256];
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    computer_ = computer;
    // The process id keeps test processes that run at the same time out of each other's directory.
    scripts_ = "/tmp/qcontrol." + std::to_string(::getpid());
    // mkdir fails on a directory that exists, so a leftover with the same process id goes first.
    // Mode 755 lets both test accounts reach the scripts whatever the umask is.
    ASSERT_EQ(e2e::RunCommand("rm -rf " + scripts_ + " && mkdir -m 755 " + scripts_), 0);
    // The unnamed stream is closed at the end of this statement, so the script is complete before
    // any job can use it.
    std::ofstream(scripts_ + "/job.cmd") << "echo controlled\n";
    ASSERT_EQ(::chmod((scripts_ + "/job.cmd").c_str(), 0644), 0);
    ReadArgtext();
  }

  void TearDown() override {
    // scripts_ is empty when SetUp ended before naming the directory; there is nothing to remove
    // then.
    if (!scripts_.empty()) e2e::RunCommand("rm -rf " + scripts_);
    ServiceInstance::TearDown();
  }

  // The English texts of argtext by identifier, as dropjob prints them.
  void ReadArgtext() {
    std::ifstream catalog(std::string(e2e::kSourceDir) + "/outside/resources/en/argtext.cat");
    std::string line;
    while (std::getline(catalog, line)) {
      size_t equals = line.find(" = ");
      // Keeps only lines that begin with 0x and hold " = "; all others, such as blank lines, are
      // passed over.
      if (line.rfind("0x", 0) != 0 || equals == std::string::npos) continue;
      // For a line "0x95 = text", equals is 4: "0x95" becomes the key 149 and the text starts at
      // 7, after the three characters of the separator.
      argtext_[std::stoul(line.substr(0, equals), nullptr, 16)] = line.substr(equals + 3);
    }
  }

  platform_test::ProgramOptions Options(As who) const {
    platform_test::ProgramOptions options;
    options.uid = who == As::kOperator ? accounts_->uid_a : accounts_->uid_b;
    options.gid = who == As::kOperator ? accounts_->gid_a : accounts_->gid_b;
    return options;
  }

  std::string Owner(As who) const {
    return computer_ + "\\" + (who == As::kOperator ? accounts_->user_a : accounts_->user_b);
  }

  // Waits for the program to end. A timeout is recorded as a non-fatal failure and the result
  // still returned; judging the exit status is left to the caller, since many tests expect 1.
  platform_test::ProgramResult Run(const std::string& program, const std::vector<std::string>& args,
                                   As who) {
    platform_test::RunningProgram running(std::string(e2e::kBinDir) + "/" + program, args,
                                          Options(who));
    platform_test::ProgramResult result = running.Finish();
    EXPECT_FALSE(result.timed_out) << program;
    return result;
  }

  // Submits job.cmd into Work as `who` with the extra NAME=VALUE fields; the new job's id.
  std::string Submit(As who, const std::vector<std::string>& fields = {}) {
    std::vector<std::string> all = {"queue=Work", "script=" + scripts_ + "/job.cmd"};
    // The extra fields come after the defaults, so a caller can give a field again: the running
    // job's test names its own script this way.
    all.insert(all.end(), fields.begin(), fields.end());
    platform_test::ProgramResult result = Run("e2e_submit_client", all, who);
    std::string status, id;
    // The client prints the status in hexadecimal and then the id. A refused submission fails the
    // test without ending it, and the returned id may then be empty.
    std::istringstream(result.out) >> status >> id;
    EXPECT_EQ(status, "00000000") << result.out << result.err;
    return id;
  }

  // One job as `who` reads it (qstatus JOBID --json); null when the command failed.
  nlohmann::json Job(const std::string& id, As who = As::kOperator) {
    platform_test::ProgramResult result = Run("qstatus", {id, "--json"}, who);
    // Any failing exit status gives null, and the tests read that as the job being gone.
    if (result.status != 0) return nullptr;
    return nlohmann::json::parse(result.out);
  }

  // Held by pointer because the accounts may be made only after CanCreate agrees. They are removed
  // when the fixture is destroyed, after TearDown, so clean-up there can still use their names.
  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::string computer_, scripts_;
  // The tests read it with operator[], so an identifier absent from the catalog gives an empty
  // text instead of an error.
  std::map<unsigned long, std::string> argtext_;
};

bool Ends(const std::string& text, const std::string& end) {
  // The length is compared first: with a shorter text the unsigned subtraction would wrap round
  // and compare would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The code tells which right was lacking: 0x10000026 for a user hold, 0x10000027 for placing or
// lifting an operator hold, 0x10000022 for a change or a move. Releasing is refused even though no
// hold is in place.
TEST_F(JobControlService, AnOrdinaryAccountCannotActOnAnotherAccountsJob) {
  const std::string theirs = Submit(As::kOperator, {"name=theirs"});
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string code;
  } cases[] = {
      {"qhold", {theirs}, "0x10000026"},
      {"qhold", {"--operator", theirs}, "0x10000027"},
      {"qrelease", {"--operator", theirs}, "0x10000027"},
      {"qalter", {theirs, "--name", "mine"}, "0x10000022"},
      {"qalter", {theirs, "--priority", "7"}, "0x10000022"},
      {"qmove", {"Other", theirs}, "0x10000022"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    platform_test::ProgramResult result = Run(c.program, c.args, As::kOrdinary);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(Ends(result.err, "(error " + c.code + ")\n")) << result.err;
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(result.err.rfind(c.program + ": ", 0), 0u) << result.err;
  }
  // dropjob keeps its own lines: the program name, the job in brackets and argtext's text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{theirs}, std::vector<std::string>{"-k", theirs}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    platform_test::ProgramResult result = Run("dropjob", args, As::kOrdinary);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Dropjob[" + theirs + "]: " + argtext_[0x410] + "\n");
  }
  // Read after all the refusals, to show that none of them changed the job in part. Reading it is
  // open to the ordinary account.
  nlohmann::json job = Job(theirs, As::kOrdinary);
  // Indexing a null JSON value by name would quietly turn it into an object, so a failed read has
  // to end the test here.
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["name"], "theirs");
  EXPECT_EQ(job["queue"], "Work");
  EXPECT_EQ(job["holds"], nlohmann::json::array());
  EXPECT_EQ(job["state"], "queued");
}

TEST_F(JobControlService, AnOperatorCanActOnAnotherAccountsJob) {
  const std::string theirs = Submit(As::kOrdinary, {"priority=9"});
  // An operator who is not the owner may not place a user hold, but an operator hold.
  platform_test::ProgramResult user_hold = Run("qhold", {theirs}, As::kOperator);
  EXPECT_EQ(user_hold.status, 1);
  EXPECT_TRUE(Ends(user_hold.err, "(error 0x10000026)\n")) << user_hold.err;
  platform_test::ProgramResult held = Run("qhold", {"--operator", theirs}, As::kOperator);
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, "job " + theirs + ": operator hold placed\n");
  nlohmann::json job = Job(theirs);
  EXPECT_EQ(job["holds"], nlohmann::json::array({"operator"}));
  EXPECT_EQ(job["reason"]["text"], "held by operator");

  platform_test::ProgramResult changed =
      Run("qalter", {theirs, "--name", "renamed", "--priority", "7"}, As::kOperator);
  EXPECT_EQ(changed.status, 0) << changed.err;
  platform_test::ProgramResult moved = Run("qmove", {"Other", theirs}, As::kOperator);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "job " + theirs + " moved to queue Other\n");
  job = Job(theirs);
  EXPECT_EQ(job["name"], "renamed");
  EXPECT_EQ(job["priority"], 7);
  EXPECT_EQ(job["queue"], "Other");
  // The hold placed in Work went with the job into Other.
  EXPECT_EQ(job["state"], "held");

  platform_test::ProgramResult released = Run("qrelease", {"--operator", theirs}, As::kOperator);
  EXPECT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(Job(theirs)["state"], "queued");
  // With the hold gone the reason is the queue's: Other was opened but never started.
  EXPECT_EQ(Job(theirs)["reason"]["text"], "queue stopped");

  platform_test::ProgramResult deleted = Run("dropjob", {theirs}, As::kOperator);
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, theirs + " " + argtext_[0x95] + "\n");
  EXPECT_TRUE(Job(theirs).is_null());
}

TEST_F(JobControlService, ReleasingBothHoldsAsTheOwnerLiftsOnlyTheUserHold) {
  const std::string mine = Submit(As::kOrdinary);
  ASSERT_EQ(Run("qhold", {"--operator", mine}, As::kOperator).status, 0);
  ASSERT_EQ(Run("qhold", {mine}, As::kOrdinary).status, 0);
  // The operator's hold was placed first but is listed second, so the order shown is not the order
  // of placing.
  EXPECT_EQ(Job(mine)["holds"], nlohmann::json::array({"user", "operator"}));
  EXPECT_EQ(Job(mine)["reason"]["text"], "held by its owner and by operator");
  platform_test::ProgramResult result = Run("qrelease", {"--both", mine}, As::kOrdinary);
  // The request is carried out in part: the user hold is lifted, yet the refusal of the operator
  // hold makes the exit status 1.
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(Ends(result.err, "(error 0x10000027)\n")) << result.err;
  nlohmann::json job = Job(mine);
  EXPECT_EQ(job["holds"], nlohmann::json::array({"operator"}));
  EXPECT_EQ(job["state"], "held");
}

TEST_F(JobControlService, MovingIntoAClosedQueueOrOneWithoutTheSubmitRightIsRefused) {
  const std::string mine = Submit(As::kOrdinary);
  BatchQueueSettings closed;
  closed.name = "Closed";
  ASSERT_EQ(BatchCreateQueue(closed, nullptr), 0u);  // a new queue is closed
  // A queue whose DACL is empty lets nobody submit.
  platform_test::ProgramResult locked = Run("qadmin", {"create", "Locked"}, As::kOperator);
  ASSERT_EQ(locked.status, 0) << locked.err;
  // Opened so that the refusal below comes from the descriptor; a closed queue would answer
  // 0x10000004 instead of 0x10000024.
  ASSERT_EQ(BatchOpenQueue("Locked", nullptr), 0u);
  platform_test::ProgramResult set =
      Run("qadmin", {"descriptor", "set", "Locked", "D:"}, As::kOperator);
  ASSERT_EQ(set.status, 0) << set.err;
  struct Case {
    const char* queue;
    const char* code;
  } cases[] = {{"Closed", "0x10000004"}, {"Locked", "0x10000024"}, {"Nowhere", "0x10000005"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    platform_test::ProgramResult result = Run("qmove", {c.queue, mine}, As::kOrdinary);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Ends(result.err, std::string("(error ") + c.code + ")\n")) << result.err;
  }
  // A refused move leaves the job in the queue it came from.
  EXPECT_EQ(Job(mine)["queue"], "Work");
  // Its owner may move it where it may submit.
  EXPECT_EQ(Run("qmove", {"Other", mine}, As::kOrdinary).status, 0);
  EXPECT_EQ(Job(mine)["queue"], "Other");
}

TEST_F(JobControlService, APriorityOf2000TakesTheQueuesDefault) {
  const std::string mine = Submit(As::kOrdinary, {"priority=9"});
  EXPECT_EQ(Job(mine)["priority"], 9);
  platform_test::ProgramResult result =
      Run("qalter", {mine, "--priority", "default"}, As::kOrdinary);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "job " + mine + " changed\n");
  EXPECT_EQ(Job(mine)["priority"], 5);
  // A run priority above the queue's limit (normal) is refused with its own status.
  result = Run("qalter", {mine, "--run-priority", "high"}, As::kOrdinary);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(Ends(result.err, "(error 0x10000015)\n")) << result.err;
}

TEST_F(JobControlService, ListingsAreValidJsonAndHideOtherOwnersEnvironments) {
  // Names with the characters JSON must escape, and one byte that is not UTF-8.
  const std::string theirs =
      Submit(As::kOperator, {"name=say \"hi\"\\\t\x01", "env=SECRET=operator's"});
  const std::string mine = Submit(As::kOrdinary, {"name=caf\xE9", "env=MINE=1"});
  const std::string held = Submit(As::kOrdinary, {"hold=1"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;  // in the order shown: newest first
  } cases[] = {
      {{"--json"}, {held, mine, theirs}},
      {{"--queue", "Work", "--long", "--json"}, {held, mine, theirs}},
      {{"--user", Owner(As::kOrdinary), "--json"}, {held, mine}},
      {{"--user", accounts_->user_a, "--json"}, {theirs}},
      {{"--state", "held", "--json"}, {held}},
      {{"--state", "queued,running", "--queue", "Work", "--json"}, {mine, theirs}},
      {{"--queue", "Other", "--json"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    platform_test::ProgramResult result = Run("qstatus", c.args, As::kOrdinary);
    ASSERT_EQ(result.status, 0) << result.err;
    nlohmann::json list;
    // The parser throws on malformed JSON and on bytes that are not UTF-8, so parsing alone checks
    // the escapes and the replaced byte in the names.
    ASSERT_NO_THROW(list = nlohmann::json::parse(result.out)) << result.out;
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> ids;
    for (const auto& job : list) ids.push_back(job["id"]);
    // Comparing the whole list checks the filter and the order at once, and catches a job listed
    // twice.
    EXPECT_EQ(ids, c.ids);
    for (const auto& job : list) {
      if (!job.contains("environment")) continue;
      // Environments carry secrets: another owner's comes without entries.
      if (job["id"] == theirs) EXPECT_EQ(job["environment"], nlohmann::json::array());
      if (job["id"] == mine) EXPECT_EQ(job["environment"], nlohmann::json::array({"MINE=1"}));
    }
  }
  nlohmann::json one = Job(theirs, As::kOrdinary);
  EXPECT_EQ(one["name"], "say \"hi\"\\\t\x01");
  EXPECT_EQ(one["environment"], nlohmann::json::array());
  // The operator reads it whole.
  EXPECT_EQ(Job(theirs, As::kOperator)["environment"],
            nlohmann::json::array({"SECRET=operator's"}));
  // The table.
  platform_test::ProgramResult table = Run("qstatus", {"--state", "held"}, As::kOrdinary);
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out.substr(0, 3), "JOB");
  EXPECT_NE(table.out.find(held), std::string::npos);
  // Without jobs the table is this one line, whereas --json gives an empty array.
  EXPECT_EQ(Run("qstatus", {"--queue", "Other"}, As::kOrdinary).out, "-- no jobs --\n");
}

TEST_F(JobControlService, WaitingEndsWhenTheJobIsGone) {
  const std::string mine = Submit(As::kOrdinary);
  // Started before dropjob runs and collected only after it, so the wait spans the deletion.
  platform_test::RunningProgram waiting(std::string(e2e::kBinDir) + "/qstatus", {mine, "--wait"},
                                        Options(As::kOrdinary));
  platform_test::ProgramResult deleted = Run("dropjob", {mine}, As::kOrdinary);
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  platform_test::ProgramResult result = waiting.Finish();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "job " + mine + " has ended\n");
  // A job that does not end within the time given is a failure.
  const std::string other = Submit(As::kOrdinary);
  // Work is not started, so the job cannot end by itself and the one second always runs out.
  result = Run("qstatus", {other, "--wait", "--timeout", "1"}, As::kOrdinary);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("has not ended within 1 seconds (state queued)"), std::string::npos)
      << result.err;
}

TEST_F(JobControlService, DropjobDeletesQueuedJobsAndExitsOneAfterAnyFailure) {
  std::vector<std::string> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(Submit(As::kOrdinary));
  const std::string deleted = " " + argtext_[0x95] + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{jobs[0], jobs[1]}, 0, jobs[0] + deleted + jobs[1] + deleted, ""},
      // A queued job is not running: the abort is refused with 0x10000008 and the job deleted.
      {{"-k", jobs[2]}, 0, jobs[2] + deleted, ""},
      {{"-9", "-k", jobs[3]}, 0, jobs[3] + deleted, ""},
      {{"-u", "anyone", jobs[4]}, 0, jobs[4] + deleted, ""},
      // A failure does not stop the others, and the status tells.
      {{"9.NOWHERE", jobs[5]},
       1,
       jobs[5] + deleted,
       "Dropjob[9.NOWHERE]: " + argtext_[0x385] + "\n"},
      {{jobs[5]}, 1, "", "Dropjob[" + jobs[5] + "]: " + argtext_[0x385] + "\n"},
  };
  // The cases depend on their order: jobs[5] is deleted in the fifth, so the last one finds it
  // unknown and gets the text 0x385.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    platform_test::ProgramResult result = Run("dropjob", c.args, As::kOrdinary);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  for (const std::string& job : jobs) EXPECT_TRUE(Job(job).is_null()) << job;
}

// Deleting a running job and aborting one: the job runs as account B, logged on with its password.
class RunningJobService : public JobControlService {
 protected:
  void SetUp() override {
    JobControlService::SetUp();
    // After a skip accounts_ is null, so it must not be used below.
    if (IsSkipped() || HasFatalFailure()) return;
    e2e::LetAccountRunJobs(accounts_->user_b, "Control-room 5");
  }
  void TearDown() override {
    // The home goes first, while the account still exists; accounts_ is null after a skip.
    if (accounts_) e2e::RemoveHome(accounts_->user_b);
    JobControlService::TearDown();
  }
};

TEST_F(RunningJobService, ARunningJobIsNotDeletedButCanBeAborted) {
  // Sleeps far longer than the test waits, so the job can end in time only by being aborted.
  std::ofstream(scripts_ + "/long.cmd") << "sleep 600\n";
  ASSERT_EQ(::chmod((scripts_ + "/long.cmd").c_str(), 0644), 0);
  ASSERT_EQ(BatchStartQueue("Work", nullptr), 0u);
  const std::string id = Submit(As::kOrdinary, {"script=" + scripts_ + "/long.cmd"});
  nlohmann::json job;
  // Looks up to 600 times, 0.1 seconds apart: a minute, plus the time qstatus takes. It stops
  // early when the job has left the queued state or is gone.
  for (int i = 0; i < 600; ++i) {
    job = Job(id);
    if (job.is_null() || job["state"] != "queued") break;
    usleep(100000);
  }
  ASSERT_EQ(job["state"], "running") << job.dump();
  EXPECT_EQ(job["reason"]["text"], "running");
  platform_test::ProgramResult refused = Run("dropjob", {id}, As::kOrdinary);
  EXPECT_EQ(refused.status, 1);
  // Without -k a running job is refused with its own text, 0x386, and goes on running.
  EXPECT_EQ(refused.err, "Dropjob[" + id + "]: " + argtext_[0x386] + "\n");
  EXPECT_EQ(Job(id)["state"], "running");
  platform_test::ProgramResult aborted = Run("dropjob", {"-k", id}, As::kOrdinary);
  EXPECT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_EQ(aborted.out, id + " " + argtext_[0x95] + "\n");
  // dropjob may return before the job is gone, so its end is awaited; 120 seconds is well below
  // the script's 600.
  platform_test::ProgramResult waited =
      Run("qstatus", {id, "--wait", "--timeout", "120"}, As::kOrdinary);
  EXPECT_EQ(waited.status, 0) << waited.err;
}

}  // namespace
