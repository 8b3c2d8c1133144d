// Job submission against a real service: an ordinary account submits its own script and the job
// is stored with a copy of the script in its spool directory; a submission naming another owner,
// and each malformed or unreadable submission, is refused with its status and leaves no job.
#include "submit_service.h"

#include <gtest/gtest.h>

namespace {

using e2e_submit::SubmitService;
using e2e_submit::Submitted;

TEST_F(SubmitService, AnAccountsOwnSubmissionIsStoredWithACopyOfItsScript) {
  Submitted job = Submit({"owner=" + OwnerB(), "priority=2000"});
  ASSERT_EQ(job.status, "00000000");
  std::string script, owner;
  DWORD priority = 0;
  ASSERT_TRUE(JobKey(job.id, &script, &priority, &owner));
  EXPECT_EQ(owner, OwnerB());
  EXPECT_EQ(priority, 5u) << "2000 takes the queue's default priority";
  EXPECT_EQ(ReadWholeFile(script), "echo submitted\n") << script;
}

// The owner's account reads its spooled script and cannot change it; another account cannot
// read it. Several submissions, so that both a file made ahead of need and one made on the spot
// are met while the pool fills.
TEST_F(SubmitService, TheOwnerMayReadItsSpooledScriptAndNoOneElseMayReadOrChangeIt) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("submission " + std::to_string(i));
    Submitted job = Submit({"owner=" + OwnerB()});
    ASSERT_EQ(job.status, "00000000");
    std::string script, posix;
    ASSERT_TRUE(JobKey(job.id, &script, nullptr, nullptr));
    ASSERT_TRUE(platform::ToPosixPath(script.c_str(), &posix));
    struct Case {
      const char* what;
      uid_t uid;
      gid_t gid;
      const char* command;
      bool allowed;
    };
    const Case cases[] = {
        {"the owner reads", accounts_->uid_b, accounts_->gid_b, "cat \"$0\"", true},
        {"the owner writes", accounts_->uid_b, accounts_->gid_b, "echo x >> \"$0\"", false},
        {"another account reads", accounts_->uid_a, accounts_->gid_a, "cat \"$0\"", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      platform_test::ProgramOptions options;
      options.uid = c.uid;
      options.gid = c.gid;
      platform_test::ProgramResult result = platform_test::RunProgram(
          "/bin/sh", {"-c", std::string(c.command) + " 2>/dev/null", posix}, options);
      EXPECT_EQ(result.status == 0, c.allowed) << result.status;
      if (c.allowed) EXPECT_EQ(result.out, "echo submitted\n");
    }
    EXPECT_EQ(ReadWholeFile(script), "echo submitted\n");
  }
}

TEST_F(SubmitService, ASubmissionNamingAnotherOwnerIsRefusedAndLeavesNoJob) {
  for (const std::string& owner : {computer_ + "\\" + accounts_->user_a, computer_ + "\\root",
                                   "ELSEWHERE\\" + accounts_->user_b}) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(Submit({"owner=" + owner}).status, "10000025");
  }
  EXPECT_EQ(JobCount(), 0u);
}

TEST_F(SubmitService, EachEdgeOfTheRequestHasItsStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* status;
  };
  const std::string owner = "owner=" + OwnerB();
  // 0x300000: yearly on a date; the parameter's D is day 16-23, Y month 24-31.
  const std::string feb29 = "recurrence=" + std::to_string(29u << 16 | 2u << 24);
  const std::string feb30 = "recurrence=" + std::to_string(30u << 16 | 2u << 24);
  const Case cases[] = {
      {"priority 2000", {owner, "priority=2000"}, "00000000"},
      {"priority 1023", {owner, "priority=1023"}, "00000000"},
      {"priority 1024", {owner, "priority=1024"}, "10000017"},
      {"priority -1025", {owner, "priority=-1025"}, "10000017"},
      {"run priority 128 above a limit of 32", {owner, "run=128"}, "10000015"},
      {"run priority 64 under any limit", {owner, "run=64"}, "00000000"},
      {"run priority 33", {owner, "run=33"}, "10000019"},
      {"hold 2", {owner, "hold=2"}, "1000001A"},
      {"flags 0x100", {owner, "flags=0x100"}, "10000018"},
      {"yearly on 29 February", {owner, "flags=0x300000", feb29}, "00000000"},
      {"yearly on 30 February", {owner, "flags=0x300000", feb30}, "10000018"},
      {"13 numbers drop the recurrence value",
       {owner, "flags=0x300000", feb29, "numbers=13"},
       "10000018"},
      {"unreadable script", {owner, "script=" + Script("secret.cmd")}, "10000016"},
      {"missing script", {owner, "script=" + Script("none.cmd")}, "10000016"},
      {"a FIFO as the script", {owner, "script=" + Script("pipe.cmd")}, "10000016"},
      {"no script", {owner, "script="}, "10000016"},
      {"empty script", {owner, "script=" + Script("empty.cmd")}, "000003EE"},
      {"no such queue", {owner, "queue=Nowhere"}, "10000005"},
      {"no default queue", {owner, "queue="}, "10000005"},
      {"an id with a backslash", {owner, "id=12.host\\x"}, "10000009"},
      {"an id with a blank", {owner, "id=12.ho st"}, "10000009"},
      {"an id without a dot", {owner, "id=12"}, "10000009"},
      {"an id of letters", {owner, "id=abc.host"}, "10000009"},
      {"an id too long", {owner, "id=1." + std::string(60, 'h')}, "10000009"},
      {"an origin from a client", {owner, "origin=1", "id=7.far"}, "10000025"},
  };
  DWORD accepted = 0;
  std::string script;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Submitted job = Submit(c.args);
    EXPECT_EQ(job.status, c.status);
    if (job.status == "00000000") {
      ++accepted;
      EXPECT_TRUE(JobKey(job.id, &script, nullptr, nullptr)) << job.id;
    }
  }
  EXPECT_EQ(JobCount(), accepted) << "a refused submission leaves no job key";
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(DirectoryCount(SpoolRoot(script)), accepted)
      << "a refused submission leaves no spool directory in " << SpoolRoot(script);
}

TEST_F(SubmitService, AnExistingIdIsRefusedAndAnEmptyQueueNameTakesTheDefault) {
  const std::string owner = "owner=" + OwnerB();
  Submitted first = Submit({owner, "id=41.elsewhere"});
  ASSERT_EQ(first.status, "00000000");
  EXPECT_EQ(first.id, "41.elsewhere");
  EXPECT_EQ(Submit({owner, "id=41.elsewhere"}).status, "1000000B");
  EXPECT_EQ(Submit({owner, "id=41.ELSEWHERE"}).status, "1000000B");

  BatchServerInfo info;
  ASSERT_EQ(BatchGetServer(nullptr, &info), 0u);
  BatchServerSettings settings = SettingsOf(info);
  settings.defaultQueue = "Work";
  ASSERT_EQ(BatchSetServer(settings, nullptr), 0u);
  Submitted job = Submit({owner, "queue="});
  EXPECT_EQ(job.status, "00000000");
  EXPECT_EQ(JobCount(), 2u);
}

TEST_F(SubmitService, SubmissionsOfOneIdAtOnceMakeOneJob) {
  const std::string owner = "owner=" + OwnerB();
  for (int round = 0; round < 4; ++round) {
    const std::string id = "id=" + std::to_string(100 + round) + ".race";
    SCOPED_TRACE(id);
    std::vector<std::unique_ptr<platform_test::RunningProgram>> programs;
    for (int i = 0; i < 4; ++i) programs.push_back(StartSubmit({owner, id}));
    int accepted = 0;
    for (auto& program : programs) {
      Submitted job = Outcome(*program);
      if (job.status == "00000000")
        ++accepted;
      else
        EXPECT_EQ(job.status, "1000000B");
    }
    EXPECT_EQ(accepted, 1);
  }
  EXPECT_EQ(JobCount(), 4u);
}

}  // namespace
