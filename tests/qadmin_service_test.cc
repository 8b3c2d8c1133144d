// qadmin against a real service: a member of the administrators' group makes, reads, changes,
// opens, starts, stops, purges and deletes queues and sets the server's configuration; an
// ordinary account reads them and is refused every change with the message catalog's text; a
// level the service does not know is refused; queues made through requests outlive a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/instance.h"
#include "qclient/admin_calls.h"
#include "service_instance.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

using platform_test::ProgramResult;

// One line of `qadmin show` or `qadmin server`: the name with its colon in 21 columns, the value.
std::string Field(const std::string& name, const std::string& value) {
  std::string line = name.empty() ? "" : name + ":";
  // At least one space follows the colon even when the name is too long for the column. "state:"
  // has 6 characters and grows to 21, while a label of 21 characters grows to 22. An empty name
  // gives 21 spaces, the form of a continuation line such as the second shell of a queue. The line
  // break at the end makes a search for the line match the whole value, so that "2" is not found
  // in "20".
  line.resize(std::max<size_t>(line.size() + 1, 21), ' ');
  return line + value + "\n";
}

// Empty members leave the program under this process's own account.
struct Account {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// The service running with the test accounts made first (when this process may make them), the
// group of account A being the administrators' group; without accounts every command runs as
// this process's own account (the superuser, an administrator).
class AdminService : public e2e::ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    // A fatal assertion in the base class leaves only that function, so without this check the
    // set-up would go on with a half-made instance.
    if (HasFatalFailure()) return;
    if (platform_test::TestAccounts::CanCreate()) {
      accounts_ = std::make_unique<platform_test::TestAccounts>();
      ASSERT_TRUE(accounts_->ok());
      // The setting names the group before the service is started below, so the service never runs
      // in these tests without its administrators' group when accounts exist.
      ASSERT_TRUE(platform::WriteSetting("admingroup", accounts_->group));
    }
    StartAndWaitForPipe();
  }

  // Account A (an administrator), or this process's own.
  Account Administrator() const {
    if (!accounts_) return {};
    return {accounts_->uid_a, accounts_->gid_a};
  }
  // Account B (no right on the server); tests that need it skip without accounts.
  Account Ordinary() const { return {accounts_->uid_b, accounts_->gid_b}; }

  // Runs qadmin to its end and hands back exit status, output and error text without judging them,
  // so that tests of refusals can use it too. Only a timeout counts as a failure here.
  ProgramResult Qadmin(const std::vector<std::string>& args, const Account& account) {
    platform_test::ProgramOptions options;
    options.uid = account.uid;
    options.gid = account.gid;
    platform_test::RunningProgram program(std::string(e2e::kBinDir) + "/qadmin", args, options);
    ProgramResult result = program.Finish();
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // Runs a command that must succeed; returns its standard output.
  std::string Succeeds(const std::vector<std::string>& args, const Account& account) {
    ProgramResult result = Qadmin(args, account);
    // This failure is not fatal: the output is still returned, and the caller's own comparison
    // then reports what was printed. The first argument and the error text tell which command
    // failed.
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
    return result.out;
  }

  // Stops the service and starts it again on the same instance. The wait for the process to end
  // comes first, so that the new process does not meet the old one still holding the pipe. Its
  // assertions leave only this function, so a caller has to check HasFatalFailure afterwards.
  void Restart() {
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    SERVICE_STATUS_PROCESS last = WaitForProcessEnd(kProcessEndBound);
    ASSERT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    StartAndWaitForPipe();
  }

  std::unique_ptr<platform_test::TestAccounts> accounts_;
};

// The steps form one life of a single queue, and each relies on the state left by the one before,
// so they cannot be reordered freely.
TEST_F(AdminService, AnAdministratorManagesAQueueFromCreationToDeletion) {
  const Account admin = Administrator();
  EXPECT_EQ(Succeeds({"list"}, admin), "-- no queues --\n");
  EXPECT_EQ(
      Succeeds({"create", "night", "--description", "night runs", "--priority", "12", "--run-limit",
                "2", "--shell", "sh=/bin/sh", "--shell", "bash=/bin/bash", "--default-shell", "sh"},
               admin),
      "queue night created (closed and stopped)\n");
  // The whole table is compared, so column widths count as well: each column is as wide as its
  // longest entry, with two spaces between.
  EXPECT_EQ(Succeeds({"list"}, admin),
            "QUEUE  TYPE   ADMISSION  RUN      PRIORITY  JOBS  DESCRIPTION\n"
            "night  batch  closed     stopped  12        0     night runs\n");
  // The default priority was not given at creation, so 31 is the value the queue gets by itself.
  // The two shells are searched as one text, which also checks their order.
  std::string shown = Succeeds({"show", "night"}, admin);
  for (const std::string& line :
       {Field("state", "closed, stopped (0x303)"), Field("priority", "12"),
        Field("description", "night runs"), Field("default priority", "31"),
        Field("run limit", "2"), Field("default shell", "sh"),
        Field("shells", "sh=/bin/sh") + Field("", "bash=/bin/bash"), std::string("D:NULL\n")})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "in\n" << shown;

  // A level-2 change keeps the values the queue refuses (a run limit of 0) and takes the rest.
  EXPECT_EQ(
      Succeeds({"set", "night", "--run-limit", "0", "--default-priority", "-5", "--no-shells"},
               admin),
      "queue night changed\n");
  // The run limit is still the 2 from creation although the command reported success. Removing the
  // shells also clears the default shell, which was sh, since it would otherwise name a shell the
  // queue no longer has.
  shown = Succeeds({"show", "night"}, admin);
  for (const std::string& line : {Field("run limit", "2"), Field("default priority", "-5"),
                                  Field("default shell", "(none)"), Field("shells", "(none)")})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "in\n" << shown;
  // A level-1 change: priority and description.
  EXPECT_EQ(Succeeds({"set", "night", "--priority", "20", "--description", "late"}, admin),
            "queue night changed\n");
  shown = Succeeds({"show", "night"}, admin);
  EXPECT_NE(shown.find(Field("priority", "20")), std::string::npos) << shown;
  EXPECT_NE(shown.find(Field("description", "late")), std::string::npos) << shown;

  // An open, started queue cannot be deleted; closed and stopped it can.
  EXPECT_EQ(Succeeds({"open", "night"}, admin), "queue night opened\n");
  EXPECT_EQ(Succeeds({"start", "night"}, admin), "queue night started\n");
  EXPECT_NE(Succeeds({"show", "night"}, admin).find(Field("state", "open, started (0x202)")),
            std::string::npos);
  // Qadmin is used here instead of Succeeds because the refusal is what is expected: exit status 1
  // and the error code in the text.
  ProgramResult active = Qadmin({"delete", "night"}, admin);
  EXPECT_EQ(active.status, 1);
  EXPECT_NE(active.err.find("(error 0x1000000D)"), std::string::npos) << active.err;
  // Purging is accepted while the queue is open and started. Stop and close then bring it back to
  // the state in which the deletion below succeeds.
  EXPECT_EQ(Succeeds({"purge", "night"}, admin), "queue night purged\n");
  EXPECT_EQ(Succeeds({"stop", "night"}, admin), "queue night stopped\n");
  EXPECT_EQ(Succeeds({"close", "night"}, admin), "queue night closed\n");
  EXPECT_EQ(Succeeds({"delete", "night"}, admin), "queue night deleted\n");
  EXPECT_EQ(Succeeds({"list"}, admin), "-- no queues --\n");
  // The queue is now unknown by name as well as absent from the list, and the code differs from
  // that of the refused deletion.
  ProgramResult gone = Qadmin({"show", "night"}, admin);
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("(error 0x10000005)"), std::string::npos) << gone.err;
}

TEST_F(AdminService, AnAdministratorSetsTheServersConfiguration) {
  const Account admin = Administrator();
  // The queue must exist before it is named as the default, as the last step of this test shows.
  Succeeds({"create", "day"}, admin);
  EXPECT_EQ(Succeeds({"server", "set", "--default-queue", "day", "--debug", "0x3", "--account-file",
                      "/var/tmp/acct"},
                     admin),
            "server configuration set\n");
  std::string shown = Succeeds({"server"}, admin);
  for (const std::string& line :
       {Field("state", "running"), Field("debug mask", "0x3"), Field("default queue", "day"),
        Field("account file", "/var/tmp/acct")})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "in\n" << shown;
  // A default queue that does not exist is refused by its setter while the request succeeds.
  Succeeds({"server", "set", "--default-queue", "nosuch"}, admin);
  // Succeeds has already required exit status 0 for the unknown name, so the only sign of the
  // refusal is that day is still the default.
  EXPECT_NE(Succeeds({"server"}, admin).find(Field("default queue", "day")), std::string::npos);
}

TEST_F(AdminService, AnOrdinaryAccountReadsButEveryChangeIsRefusedWithTheCatalogsText) {
  // Ordinary reads the account object without checking it, so the test must skip before calling
  // it.
  if (!accounts_) GTEST_SKIP() << "needs the superuser to make test accounts";
  // The queue exists before the refusals are tried, so an error for night comes from the missing
  // right and not from a missing queue.
  Succeeds({"create", "night", "--description", "kept"}, Administrator());
  const Account user = Ordinary();
  EXPECT_NE(Succeeds({"list"}, user).find("night  batch  closed"), std::string::npos);
  EXPECT_NE(Succeeds({"show", "night"}, user).find(Field("description", "kept")),
            std::string::npos);
  EXPECT_NE(Succeeds({"server"}, user).find(Field("state", "running")), std::string::npos);

  const std::string not_admin =
      "Only an administrator of the batch server may do this. (error 0x10000023)\n";
  const std::string not_operator =
      "Only an operator of the batch server may do this. (error 0x10000027)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Creating, deleting and changing a queue and setting the configuration need an administrator.
  // Opening, closing, starting, stopping, purging, aborting jobs and shutting down need only an
  // operator, and so give the other text and code.
  const Case cases[] = {
      {{"create", "other"}, "qadmin: create queue 'other': " + not_admin},
      {{"delete", "night"}, "qadmin: delete queue 'night': " + not_admin},
      {{"set", "night", "--priority", "3"}, "qadmin: change queue 'night': " + not_admin},
      {{"server", "set", "--debug", "1"}, "qadmin: set the server's configuration: " + not_admin},
      {{"open", "night"}, "qadmin: open queue 'night': " + not_operator},
      {{"close", "night"}, "qadmin: close queue 'night': " + not_operator},
      {{"start", "night"}, "qadmin: start queue 'night': " + not_operator},
      {{"stop", "night"}, "qadmin: stop queue 'night': " + not_operator},
      {{"purge", "night"}, "qadmin: purge queue 'night': " + not_operator},
      {{"abort-jobs", "night"}, "qadmin: abort the jobs of queue 'night': " + not_operator},
      {{"shutdown"}, "qadmin: shut the server down: " + not_operator},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProgramResult result = Qadmin(c.args, user);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The error text is compared whole, so the prefix naming the action and the queue is checked
    // along with the catalog's sentence.
    EXPECT_EQ(result.err, c.err);
  }
  // Nothing changed.
  std::string shown = Succeeds({"show", "night"}, Administrator());
  EXPECT_NE(shown.find(Field("state", "closed, stopped (0x303)")), std::string::npos) << shown;
  // The queue was made without a priority and shows 10, so the refused change to 3 left no trace.
  // The running state checked next does the same for the refused shutdown.
  EXPECT_NE(shown.find(Field("priority", "10")), std::string::npos) << shown;
  EXPECT_EQ(CurrentState(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(AdminService, TheServersDescriptorDecidesWhoOperatesAndFiltersKeepAdministrators) {
  if (!accounts_) GTEST_SKIP() << "needs the superuser to make test accounts";
  const Account admin = Administrator();
  Succeeds({"create", "night"}, admin);
  // This is the SID form for a Unix user: the uid is the last part, so uid 1001 gives
  // S-1-22-1-1001.
  const std::string b = "S-1-22-1-" + std::to_string(accounts_->uid_b);
  // A denied ACE and a submit ACE go; B's operate ACE stays; Administrators is appended.
  EXPECT_EQ(Succeeds({"descriptor", "set", "--server",
                      "D:(D;;0x2;;;S-1-1-0)(A;;0x1;;;S-1-1-0)(A;;0x2;;;" + b + ")"},
                     admin),
            "descriptor set\n");
  std::string shown = Succeeds({"descriptor", "show", "--server"}, admin);
  // The line break in the searched text shows that nothing follows the appended ACE, and the "D:"
  // directly before B's ACE shows that the two in front of it are gone.
  EXPECT_NE(shown.find("D:(A;;0x2;;;" + b + ")(A;;0xa;;;S-1-5-32-544)\n"), std::string::npos)
      << shown;
  const Account user = Ordinary();
  // The same command is refused to this account under the descriptor the server starts with.
  // Operating does not include administering, so the creation below still fails with the
  // administrator's code.
  EXPECT_EQ(Succeeds({"open", "night"}, user), "queue night opened\n");
  ProgramResult create = Qadmin({"create", "other"}, user);
  EXPECT_EQ(create.status, 1);
  EXPECT_NE(create.err.find("(error 0x10000023)"), std::string::npos) << create.err;
  // A queue keeps only allowed ACEs of submit alone.
  EXPECT_EQ(
      Succeeds({"descriptor", "set", "night", "D:(A;;0x1;;;S-1-1-0)(A;;0x3;;;S-1-1-0)"}, admin),
      "descriptor set\n");
  shown = Succeeds({"descriptor", "show", "night"}, admin);
  // The ACE with 0x3 holds submit together with another right and is dropped whole, not cut down
  // to 0x1, so a single ACE remains.
  EXPECT_NE(shown.find("D:(A;;0x1;;;S-1-1-0)\n"), std::string::npos) << shown;
}

TEST_F(AdminService, ALevelOtherThanOneOrTwoIsRefused) {
  Succeeds({"create", "night"}, Administrator());
  std::vector<BatchQueueInfo> queues;
  // The client calls are made directly here, because the test needs to choose the level itself.
  // Levels on both sides of the valid range are tried, 0 and 3.
  EXPECT_EQ(BatchEnumQueues(3, nullptr, &queues), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  BatchQueueInfo info;
  EXPECT_EQ(BatchGetQueue("night", 3, nullptr, &info), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  EXPECT_EQ(BatchGetQueue("night", 0, nullptr, &info), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  // A valid level succeeds for the same queue, so the refusals above are due to the level alone.
  EXPECT_EQ(BatchGetQueue("night", kQueueLevelSummary, nullptr, &info), 0u);
  EXPECT_EQ(info.name, "night");
}

TEST_F(AdminService, QueuesMadeThroughRequestsOutliveARestart) {
  const Account admin = Administrator();
  Succeeds({"create", "night", "--description", "kept", "--priority", "7", "--shell", "sh=/bin/sh",
            "--default-shell", "sh"},
           admin);
  // A second queue of the other type is kept closed and stopped while night is opened, so the
  // comparison covers different types and states.
  Succeeds({"create", "route", "--type", "routing", "--shell", "far@OTHER"}, admin);
  Succeeds({"open", "night"}, admin);
  Succeeds({"server", "set", "--default-queue", "night"}, admin);
  // The long listing is taken after the last change and compared as one text after the restart, so
  // any property it prints that was not stored would show up.
  const std::string before = Succeeds({"list", "--long"}, admin);
  ASSERT_FALSE(HasFatalFailure());
  Restart();
  // Restart may have given up halfway, and the commands below would then only report a service
  // that is not there.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Succeeds({"list", "--long"}, admin), before);
  EXPECT_NE(Succeeds({"server"}, admin).find(Field("default queue", "night")), std::string::npos);
}

TEST_F(AdminService, AShutdownRequestStopsTheService) {
  // No delay was given, which the answer shows as 0 s.
  EXPECT_EQ(Succeeds({"shutdown"}, Administrator()), "server shutdown asked for in 0 s\n");
  SERVICE_STATUS_PROCESS last = WaitForProcessEnd(kProcessEndBound);
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // A stopped service has no process, so its process id is reported as 0.
  EXPECT_EQ(last.dwProcessId, 0u);
}

}  // namespace
