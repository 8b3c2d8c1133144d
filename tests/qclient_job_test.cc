// qclient's job calls over a real pipe against a stand-in server that reads each request with the
// service's codec and answers with the service's job record encoders: what each call sends, the
// records it gives back, and how the sized calls ask again with the figure the server gives.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "instance_cleanup.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "qclient/admin_calls.h"
#include "qclient/job_calls.h"
#include "qclient/protocol.h"
#include "request/codec.h"
#include "request/job_records.h"
#include "stand_in_server.h"
#include "testing/test_instance.h"

namespace {

using e2e::Body;
using e2e::Seen;
using e2e::StandInServer;

class JobCallsTest : public ::testing::Test {
 protected:
  void TearDown() override { e2e::RemoveInstanceRoot(instance_.root()); }
  platform_test::TemporaryInstance instance_;
};

// Builds the COMPUTER\account name from the platform's own calls, independently of the client, so
// the tests can check the requester that the client adds to its changes.
std::string Requester() {
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computer_size = sizeof computer;
  char account[UNLEN + 1];
  DWORD account_size = sizeof account;
  EXPECT_TRUE(GetComputerNameA(computer, &computer_size));
  EXPECT_TRUE(GetUserNameA(account, &account_size));
  return std::string(computer) + "\\" + account;
}

BatchJobInfo Job(const std::string& id) {
  BatchJobInfo job;
  job.id = id;
  job.owner = "HOST\\alice";
  job.jobName = std::string(3000, 'n');  // two such records pass the first figure
  // Negative on purpose: the value crosses the pipe as an unsigned number and has to come back as
  // -7.
  job.priority = -7;
  job.state = 1;
  job.queue = "night";
  job.environment = {"A=1", "B=2"};
  job.mailNames = {"alice@host"};
  job.userTime = 42;
  job.recurrence = 0x81;
  return job;
}

TEST_F(JobCallsTest, ListAsksAgainWithTheFigureTheServerGave) {
  // Both levels run through the same steps because their records differ in content and size, and
  // so does the figure the server asks for.
  for (DWORD level : {1u, 2u}) {
    SCOPED_TRACE(level);
    const std::vector<BatchJobInfo> jobs = {Job("1.A"), Job("2.A")};
    StandInServer server(2, [&](const MessageBody& request, DWORD, MessageBody* reply) {
      return BuildJobListReply(jobs, request.numbers[0], request.numbers[1], reply);
    });
    std::vector<BatchJobInfo> got;
    ASSERT_EQ(BatchEnumJobs("night", level, nullptr, &got), 0u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].id, "2.A");
    EXPECT_EQ(got[0].priority, -7);
    // These fields are looked for only at level 2; at level 1 the test expects nothing of them.
    if (level == 2) {
      EXPECT_EQ(got[1].environment, jobs[1].environment);
      EXPECT_EQ(got[1].recurrence, 0x81u);
      EXPECT_EQ(got[0].userTime, 42u);
    }
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, static_cast<DWORD>(REQUEST_ENUM_JOBS));
    EXPECT_EQ(seen[0].numbers, (std::vector<DWORD>{level, qclient::kFirstReplySize}));
    EXPECT_EQ(seen[0].strings, std::vector<std::string>{"night"});
    DWORD needed = JobRecordSize(jobs[0], level) + JobRecordSize(jobs[1], level);
    // JobRecordSize does not count the recurrence part, which level 2 adds once for each job, here
    // twice. Without this the expected figure would be too low.
    if (level == 2) needed += 2 * kJobRecurrenceSize;
    EXPECT_EQ(seen[1].numbers, (std::vector<DWORD>{level, needed}));
  }
}

TEST_F(JobCallsTest, OneJobAndEveryJob) {
  const BatchJobInfo job = Job("5.B");
  StandInServer server(2, [&](const MessageBody& request, DWORD code, MessageBody* reply) {
    // One server answers both calls and tells them apart by code: the single job for the get, an
    // empty list for the enumeration.
    if (code == REQUEST_GET_JOB)
      return BuildJobReply(job, request.numbers[0], request.numbers[1], reply);
    return BuildJobListReply({}, request.numbers[0], request.numbers[1], reply);
  });
  BatchJobInfo got;
  ASSERT_EQ(BatchGetJob("5.B", 2, nullptr, &got), 0u);
  EXPECT_EQ(got.queue, "night");
  EXPECT_EQ(got.mailNames, job.mailNames);
  // Starts with an entry in it, so the check for emptiness proves that the call replaced the old
  // contents and did not just add nothing.
  std::vector<BatchJobInfo> none = {job};
  ASSERT_EQ(BatchEnumJobs(nullptr, 1, nullptr, &none), 0u);
  EXPECT_TRUE(none.empty());
  std::vector<Seen> seen = server.seen();
  // Two calls, two requests: one job fits the first figure in spite of its 3000-character name,
  // and an empty list is a complete answer that needs no second try.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].strings, std::vector<std::string>{"5.B"});
  // A null queue name is sent as an empty string and not left out, so the request keeps its number
  // of strings.
  EXPECT_EQ(seen[1].strings, std::vector<std::string>{""});
}

TEST_F(JobCallsTest, ChangesCarryTheirCodeArgumentsAndRequester) {
  const std::string me = Requester();
  // Level 1 sends only the priority of these numbers, while level 2 adds 128 and 0. The priority
  // -3 travels as 0xFFFFFFFD.
  BatchJobSettings settings{"4.H", "renamed", -3, 128, 0};
  struct Case {
    std::function<DWORD()> call;
    DWORD code;
    std::vector<DWORD> numbers;
    // The requester comes last in each case, after the job id and any new name or target queue.
    // The server argument does not appear, whether null or "".
    std::vector<std::string> strings;
  } cases[] = {
      {[&] { return BatchSetJob(1, settings, nullptr); },
       REQUEST_SET_JOB,
       {1, static_cast<DWORD>(-3)},
       {"4.H", "renamed", me}},
      {[&] { return BatchSetJob(2, settings, ""); },
       REQUEST_SET_JOB,
       {2, static_cast<DWORD>(-3), 128, 0},
       {"4.H", "renamed", me}},
      {[] { return BatchHoldJob("4.H", kJobHoldUser, nullptr); },
       REQUEST_HOLD_JOB,
       {1},
       {"4.H", me}},
      {[] { return BatchReleaseJob("4.H", 3, nullptr); }, REQUEST_RELEASE_JOB, {3}, {"4.H", me}},
      {[] { return BatchMoveJob("4.H", "day", nullptr); },
       REQUEST_MOVE_JOB,
       {},
       {"4.H", "day", me}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    StandInServer server(1, [](const MessageBody&, DWORD, MessageBody*) { return DWORD{0}; });
    EXPECT_EQ(c.call(), 0u);
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, c.code);
    EXPECT_EQ(seen[0].numbers, c.numbers);
    EXPECT_EQ(seen[0].strings, c.strings);
  }
}

TEST_F(JobCallsTest, StatusOfTheServerIsTheResult) {
  StandInServer server(2, [](const MessageBody&, DWORD code, MessageBody*) {
    // The two refusals differ, so each result below can be traced to the request that caused it.
    return code == REQUEST_RELEASE_JOB ? DWORD{BATCH_ERR_NOT_OPERATOR} : DWORD{ERROR_INVALID_LEVEL};
  });
  BatchJobInfo info;
  EXPECT_EQ(BatchGetJob("1.A", 3, nullptr, &info), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  EXPECT_EQ(BatchReleaseJob("1.A", 3, nullptr), BATCH_ERR_NOT_OPERATOR);
  // The handler never returns ERROR_INVALID_PARAMETER, and both of its requests are used up by
  // now. The client itself rejects a move without a target queue.
  EXPECT_EQ(BatchMoveJob("1.A", nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
