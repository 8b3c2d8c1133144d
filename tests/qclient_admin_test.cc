// qclient's administration calls over a real pipe against a stand-in server that reads each
// request with the service's codec and answers with the service's record encoders: what each call
// sends, and how the sized calls ask again with the figure the server gives.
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
#include "qclient/admin_calls.h"
#include "qclient/protocol.h"
#include "request/admin_records.h"
#include "request/admin_requests.h"
#include "request/codec.h"
#include "stand_in_server.h"
#include "testing/test_instance.h"

namespace {

using e2e::Body;
using e2e::Seen;
using e2e::StandInServer;

// A fresh fixture, and with it a fresh instance, is built for each test. TearDown runs before the
// fixture's members are destroyed, so instance_ can still name its root when the directory is
// removed.
class AdminCallsTest : public ::testing::Test {
 protected:
  void TearDown() override { e2e::RemoveInstanceRoot(instance_.root()); }
  platform_test::TemporaryInstance instance_;
};

BatchQueueInfo Named(const std::string& name) {
  BatchQueueInfo queue;
  queue.name = name;
  queue.description = std::string(3000, 'd');  // two such records pass the first figure
  queue.type = kQueueTypeBatch;
  queue.state = 0x0202;
  return queue;
}

TEST_F(AdminCallsTest, ListAsksAgainWithTheFigureTheServerGave) {
  const std::vector<BatchQueueInfo> queues = {Named("a"), Named("b")};
  // The server is set up for two requests. The encoder gets the level and the offered size
  // straight from the request, so it decides by itself whether to send the records or the figure
  // that would hold them.
  StandInServer server(2, [&](const MessageBody& request, DWORD code, MessageBody* reply) {
    return BuildQueueListReply(queues, request.numbers[0], request.numbers[1], reply);
  });
  std::vector<BatchQueueInfo> got;
  ASSERT_EQ(BatchEnumQueues(1, nullptr, &got), 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "b");
  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, static_cast<DWORD>(REQUEST_ENUM_QUEUES));
  EXPECT_EQ(seen[0].numbers, (std::vector<DWORD>{1, qclient::kFirstReplySize}));
  // The second request has to offer exactly the sum of both record sizes at level 1. A client that
  // merely doubled its first figure would fail here.
  const DWORD needed = QueueRecordSize(queues[0], 1) + QueueRecordSize(queues[1], 1);
  EXPECT_EQ(seen[1].numbers, (std::vector<DWORD>{1, needed}));
}

TEST_F(AdminCallsTest, AServerThatNeverFitsEndsTheTries) {
  StandInServer server(qclient::kSizedAttempts,
                       [&](const MessageBody& request, DWORD, MessageBody* reply) {
                         // Always a little more than asked for.
                         AddNumber(kReplyTooSmall, reply);
                         // This request carries no level, so its first number is the offered size.
                         // Each answer wants one byte more than that: an offer of n is answered
                         // with n + 1, and no repeat can ever be enough.
                         AddNumber(request.numbers[0] + 1, reply);
                         // The status stays 0 because the shortage is told in the reply body. The
                         // client has to look at the first number there to know that it must ask
                         // again.
                         return DWORD{0};
                       });
  BatchServerInfo info;
  EXPECT_EQ(BatchGetServer(nullptr, &info), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The count shows that the client uses up all its tries and then stops, instead of following the
  // growing figure for ever.
  EXPECT_EQ(server.seen().size(), static_cast<size_t>(qclient::kSizedAttempts));
}

TEST_F(AdminCallsTest, StatusOfTheServerIsTheResult) {
  StandInServer server(
      1, [](const MessageBody&, DWORD, MessageBody*) { return DWORD{ERROR_INVALID_LEVEL}; });
  BatchQueueInfo info;
  EXPECT_EQ(BatchGetQueue("q", 3, nullptr, &info), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  std::vector<Seen> seen = server.seen();
  // A non-zero status ends the call at once; only a reply that says the size was too small leads
  // to another request. Level 3 also reaches the server as given, so the refusal is the server's
  // and not the client's.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].numbers, (std::vector<DWORD>{3, qclient::kFirstReplySize}));
  EXPECT_EQ(seen[0].strings, std::vector<std::string>{"q"});
}

TEST_F(AdminCallsTest, QueueRequestsCarryTheirCodeAndArguments) {
  struct Case {
    std::function<DWORD()> call;
    DWORD code;
    // Numbers and strings are compared whole, so a surplus argument fails a case as much as a
    // missing one. The server name given to a call, null or empty, must not turn up among the
    // strings.
    std::vector<DWORD> numbers;
    std::vector<std::string> strings;
  } cases[] = {
      {[] { return BatchDeleteQueue("q", nullptr); }, REQUEST_DELETE_QUEUE, {}, {"q"}},
      {[] { return BatchOpenQueue("q", ""); }, REQUEST_OPEN_QUEUE, {}, {"q"}},
      {[] { return BatchCloseQueue("q", nullptr); }, REQUEST_CLOSE_QUEUE, {}, {"q"}},
      {[] { return BatchStartQueue("q", nullptr); }, REQUEST_START_QUEUE, {}, {"q"}},
      {[] { return BatchStopQueue("q", nullptr); }, REQUEST_STOP_QUEUE, {}, {"q"}},
      {[] { return BatchPurgeQueue("q", nullptr); }, REQUEST_PURGE_QUEUE, {}, {"q"}},
      {[] { return BatchAbortQueueJobs("q", 1, nullptr); }, REQUEST_ABORT_QUEUE_JOBS, {1}, {"q"}},
      {[] { return BatchShutdownServer(30, nullptr); }, REQUEST_SHUTDOWN, {30}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case has its own server for one request, so what it has seen belongs to that call
    // alone.
    StandInServer server(1, [](const MessageBody&, DWORD, MessageBody*) { return DWORD{0}; });
    EXPECT_EQ(c.call(), 0u);
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, c.code);
    EXPECT_EQ(seen[0].numbers, c.numbers);
    EXPECT_EQ(seen[0].strings, c.strings);
  }
}

// Setting a descriptor reads the whole record and sends it back with only the descriptor new.
TEST_F(AdminCallsTest, QueueDescriptorChangeKeepsTheOtherAttributes) {
  BatchQueueInfo queue = Named("q");
  queue.priority = 17;
  queue.shells = {"s=/bin/s"};
  queue.hasDefaultShell = true;
  queue.defaultShell = "s=/bin/s";
  // The old descriptor differs from the new {2, 2} in both length and content, so one that was
  // kept or merged would show in the last check.
  queue.descriptor = {1, 1, 1};
  // Declared before the server, whose handler writes to it by reference, so that it is destroyed
  // after the server.
  BatchQueueSettings sent;
  StandInServer server(2, [&](const MessageBody& request, DWORD code, MessageBody* reply) {
    if (code == REQUEST_GET_QUEUE)
      return BuildQueueReply(queue, request.numbers[0], request.numbers[1], reply);
    // Whatever is not the read is decoded as a set request; the check of seen[1].code below
    // confirms that it was one.
    sent = ReadSetQueue(request);
    return DWORD{0};
  });
  ASSERT_EQ(BatchSetQueueSecurity("q", {2, 2}, nullptr), 0u);
  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].code, static_cast<DWORD>(REQUEST_SET_QUEUE));
  EXPECT_EQ(seen[1].numbers[0], 2u);
  EXPECT_EQ(sent.priority, 17u);
  EXPECT_EQ(sent.description, queue.description);
  EXPECT_EQ(sent.shells, queue.shells);
  EXPECT_EQ(sent.defaultShell, "s=/bin/s");
  EXPECT_EQ(sent.descriptor, (std::vector<BYTE>{2, 2}));
}

}  // namespace
