// The JSON documents: their members, the filters, the split of a queue's jobs, what a server
// that cannot be reached or does not list jobs gives, and that no level-2 field ever shows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api.h"
#include "platform/error.h"
#include "qclient/protocol.h"
#include "record_json.h"
#include "sample_snapshot.h"

namespace {

using nlohmann::json;
using qweb::Api;
using qweb_test::SampleSnapshot;

// Gives a nested brace list a definite type, so that a call can name its filters in place. A key
// given twice would keep its first value, as std::map does.
std::map<std::string, std::string> Query(
    std::initializer_list<std::pair<const std::string, std::string>> p) {
  return p;
}

// Keeps the array's order, so comparisons with the result check order as well as membership. Each
// element must be an object with a string "id"; an empty array gives an empty vector.
std::vector<std::string> Ids(const json& jobs) {
  std::vector<std::string> ids;
  for (const json& job : jobs) ids.push_back(job["id"]);
  return ids;
}

TEST(Documents, EveryPathGivesTheLevelOneMembersAndNoSecretField) {
  // The loop searches the whole serialized body, so a secret nested at any depth is found. It also
  // asks for the queue Night as "night", which must answer 200.
  qweb::Snapshot s = SampleSnapshot();
  for (const char* path : {"/api/status", "/api/server", "/api/queues", "/api/queues/Work",
                           "/api/queues/night", "/api/jobs", "/api/jobs/1.HOST"}) {
    SCOPED_TRACE(path);
    qweb::ApiReply reply = Api(s, path, {});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.dump().find(qweb_test::kSecret), std::string::npos) << reply.body.dump();
  }
  // The id is asked for in lower case and comes back in the server's spelling, 1.HOST.
  json job = Api(s, "/api/jobs/1.host", {}).body;
  // Comparing the whole object makes an added member fail as surely as a missing one; a new member
  // of the job document has to be added here too.
  EXPECT_EQ(job, (json{{"id", "1.HOST"},
                       {"owner", "HOST\\alice"},
                       {"name", "render"},
                       {"priority", 20},
                       {"size", 120},
                       {"state", "running"},
                       {"state_code", 2},
                       {"queue", "Work"},
                       {"not_running_reason", nullptr}}));
  json server = Api(s, "/api/server", {}).body;
  EXPECT_EQ(server["state"], "running");
  EXPECT_EQ(server["default_queue"], "Work");
  EXPECT_EQ(server["counts"]["running"], 2);
  EXPECT_EQ(server["counts"]["queued"], 2);
  EXPECT_EQ(server["counts"]["recurring"], 1);
  // A state without jobs must still be written as 0: a missing member would read as null, which
  // does not equal 0.
  EXPECT_EQ(server["counts"]["exiting"], 0);
  json queues = Api(s, "/api/queues", {}).body;
  // Stops the test before the indexing below if the number of queues is wrong.
  ASSERT_EQ(queues.size(), 3u);
  EXPECT_EQ(queues[1]["name"], "Night");
  EXPECT_EQ(queues[1]["admission"], "open");
  EXPECT_EQ(queues[1]["run"], "stopped");
  EXPECT_EQ(queues[1]["run_limit"], 1);
  EXPECT_EQ(queues[1]["counts"]["waiting"], 1);
  EXPECT_EQ(queues[2]["admission"], "closed");
}

// Only state 2, running, goes into the first list. The held job 4.HOST is listed as waiting beside
// the queued 3.HOST, so "waiting" here means not running rather than the state of that name.
TEST(Documents, AQueueSplitsItsJobsIntoRunningAndWaiting) {
  json work = Api(SampleSnapshot(), "/api/queues/WORK", {}).body;
  EXPECT_EQ(Ids(work["running_jobs"]), (std::vector<std::string>{"1.HOST", "2.HOST"}));
  EXPECT_EQ(Ids(work["waiting_jobs"]), (std::vector<std::string>{"3.HOST", "4.HOST"}));
}

// An owner matches without regard to case, with or without its "HOST\" part, but never by a
// prefix: "ali" finds nothing. A state may be a name or a number, "3" being held. Several filters
// must all hold, so Work, bob and running leave 2.HOST alone. A queue that does not exist gives an
// empty list, as the empty queue Archive does, not an error.
TEST(Documents, FiltersPassTheJobsTheyName) {
  struct Case {
    std::map<std::string, std::string> query;
    std::vector<std::string> ids;
  } cases[] = {
      {{}, {"1.HOST", "2.HOST", "3.HOST", "4.HOST", "5.HOST", "6.HOST", "7.HOST"}},
      {{{"queue", "night"}}, {"5.HOST", "6.HOST", "7.HOST"}},
      {{{"owner", "ALICE"}}, {"1.HOST", "3.HOST", "6.HOST"}},
      {{{"owner", "host\\bob"}}, {"2.HOST", "4.HOST", "5.HOST", "7.HOST"}},
      {{{"owner", "ali"}}, {}},
      {{{"state", "queued"}}, {"3.HOST", "5.HOST"}},
      {{{"state", "3"}}, {"4.HOST"}},
      {{{"queue", "Work"}, {"owner", "bob"}, {"state", "running"}}, {"2.HOST"}},
      {{{"queue", "Archive"}}, {}},
      {{{"queue", "nowhere"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.query).dump());
    EXPECT_EQ(Ids(Api(SampleSnapshot(), "/api/jobs", c.query).body), c.ids);
    // The status document must apply the same filters as the job list, or the page and /api/jobs
    // would disagree.
    json status = Api(SampleSnapshot(), "/api/status", c.query).body;
    EXPECT_EQ(Ids(status["jobs"]["shown"]), c.ids);
    EXPECT_EQ(status["jobs"]["matching"], c.ids.size());
  }
}

TEST(Documents, TheStatusCarriesAtMostItsLimitOfJobsAndCountsThemAll) {
  qweb::Snapshot s = SampleSnapshot();
  // Adds ids 100.HOST to 1299.HOST under an owner no sample job has, so the filter for carol
  // matches exactly these 1200.
  for (int i = 0; i < 1200; ++i)
    s.queues[2].jobs.push_back(
        qweb_test::SampleJob(std::to_string(100 + i) + ".HOST", "HOST\\carol", "many", 1, 1));
  json status = Api(s, "/api/status", Query({{"owner", "carol"}})).body;
  // Only the status document is cut to the limit. Its "matching" still says 1200, which lets a
  // reader tell a cut list from a full one, and /api/jobs gives the whole list.
  EXPECT_EQ(status["jobs"]["shown"].size(), qweb::kStatusJobLimit);
  EXPECT_EQ(status["jobs"]["matching"], 1200);
  EXPECT_EQ(Api(s, "/api/jobs", Query({{"owner", "carol"}})).body.size(), 1200u);
}

// The status document answers 200 and carries the failure inside, while the other documents answer
// 503 with the problem as their error. Its "queues" member is left out rather than empty, so that
// an unreachable server is not taken for one without queues.
TEST(Documents, AServerThatCannotBeReachedIsSaidSo) {
  qweb::Snapshot s;
  s.status = ERROR_FILE_NOT_FOUND;
  s.problem = qweb::StatusProblem(ERROR_FILE_NOT_FOUND, "");
  EXPECT_NE(s.problem.find("no batch server answers"), std::string::npos) << s.problem;
  qweb::ApiReply status = Api(s, "/api/status", {});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body["service"]["reachable"], false);
  EXPECT_EQ(status.body["service"]["error_code"], ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(status.body.contains("queues"));
  for (const char* path :
       {"/api/server", "/api/queues", "/api/queues/Work", "/api/jobs", "/api/jobs/1.HOST"}) {
    SCOPED_TRACE(path);
    qweb::ApiReply reply = Api(s, path, {});
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body["error"], s.problem);
  }
}

TEST(Documents, AServerThatDoesNotListJobsStillShowsItsQueues) {
  // Builds a half-failed snapshot: `status` stays 0 because the queues were read, and only
  // `jobsStatus` reports a failure.
  qweb::Snapshot s = SampleSnapshot();
  for (qweb::QueueView& view : s.queues) view.jobs.clear();
  s.jobsStatus = BATCH_ERR_NOT_SUPPORTED;
  s.jobsProblem = qweb::StatusProblem(BATCH_ERR_NOT_SUPPORTED, "");
  EXPECT_EQ(s.jobsProblem, "the server does not support the request (error 0x10000013)");
  json status = Api(s, "/api/status", {}).body;
  EXPECT_EQ(status["jobs"]["listed"], false);
  EXPECT_EQ(status["jobs"]["error_code"], BATCH_ERR_NOT_SUPPORTED);
  EXPECT_EQ(status["queues"].size(), 3u);
  EXPECT_EQ(status["queues"][0]["jobs"], 4);  // the queue record's own count
  // Answering 503 keeps an unread listing from looking like a server with no jobs. The queue's own
  // document still answers, with a flag, because its record was read.
  EXPECT_EQ(Api(s, "/api/jobs", {}).status, 503);
  EXPECT_EQ(Api(s, "/api/jobs/1.HOST", {}).status, 503);
  EXPECT_EQ(Api(s, "/api/queues/Work", {}).body["jobs_listed"]["listed"], false);
}

// A path that ends where a queue's name or a job's id should follow is not found, the same as a
// name or id the snapshot lacks.
TEST(Documents, UnknownPathsQueuesAndJobsAreNotFound) {
  for (const char* path : {"/api", "/api/", "/api/queues/", "/api/jobs/", "/api/queues/None",
                           "/api/jobs/99.HOST", "/api/other"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Api(SampleSnapshot(), path, {}).status, 404);
  }
}

TEST(Documents, StateNamesCoverEveryJobStateAndKeepUnknownNumbers) {
  const char* names[] = {"queued",  "running", "held",     "waiting",
                         "exiting", "routing", "arriving", "recurring"};
  // States count from 1, so state 1 is names[0] and state 8 is names[7]. The two checks after the
  // loop take the numbers just outside, 0 and 9, which come back as digits.
  for (DWORD state = 1; state <= 8; ++state) EXPECT_EQ(qweb::JobStateName(state), names[state - 1]);
  EXPECT_EQ(qweb::JobStateName(0), "0");
  EXPECT_EQ(qweb::JobStateName(9), "9");
  BatchServerInfo empty_default;
  // Server states have their own numbering: 3 is "stopping" here, while job state 3 is "held".
  empty_default.state = 3;
  EXPECT_EQ(qweb::ServerJson(empty_default)["default_queue"], nullptr);
  EXPECT_EQ(qweb::ServerJson(empty_default)["state"], "stopping");
}

}  // namespace

namespace {

// A reader that blocks until released, counting its reads.
struct HeldReader {
  // Guards `reads` and `released`. Read gives it up while it waits, which is what lets
  // WaitForReads and Release in.
  std::mutex lock;
  std::condition_variable changed;
  int reads = 0;
  bool released = false;
  // Counts itself before it blocks, so WaitForReads can tell that a read has begun, not just
  // ended. The count goes into the server's state, so a test can tell which read a snapshot came
  // from.
  qweb::Snapshot Read() {
    std::unique_lock<std::mutex> hold(lock);
    ++reads;
    changed.notify_all();
    changed.wait(hold, [this] { return released; });
    qweb::Snapshot s;
    s.server.state = static_cast<DWORD>(reads);
    return s;
  }
  // Returns once read number `n` has started; that read may still be held.
  void WaitForReads(int n) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return reads >= n; });
  }
  // The value stays until the next call: true lets later reads through at once, false makes the
  // next one block again.
  void Release(bool value) {
    std::lock_guard<std::mutex> hold(lock);
    released = value;
    changed.notify_all();
  }
};

// With a maximum age of 0 each call wants a fresh read, so only a read already under way makes the
// cache hand out the old snapshot.
TEST(SnapshotCache, ASlowReadHoldsOneCallerWhileOthersGetTheLastSnapshot) {
  HeldReader reader;
  qweb::SnapshotCache cache([&] { return reader.Read(); }, std::chrono::milliseconds(0));
  // Must come before the first Current, which would otherwise block this thread with nobody left
  // to release it.
  reader.Release(true);
  EXPECT_EQ(cache.Current()->server.state, 1u);
  reader.Release(false);
  std::thread slow([&] { EXPECT_EQ(cache.Current()->server.state, 2u); });
  // Without this wait the main thread could ask first, become the reader itself and hang in the
  // held read.
  reader.WaitForReads(2);
  // The second read is held: other callers get the first snapshot without waiting for it.
  EXPECT_EQ(cache.Current()->server.state, 1u);
  EXPECT_EQ(cache.Current()->server.state, 1u);
  reader.Release(true);
  // Joining first makes the plain access to `reads` below free of a race with the reading thread.
  slow.join();
  EXPECT_EQ(reader.reads, 2);
  EXPECT_EQ(cache.Current()->server.state, 3u);  // age 0: read again
}

// The hour's age means that a caller arriving after the read finishes reuses its result. Whether a
// thread waits for the read or comes late, it sees state 1, so the count of 1 does not depend on
// timing.
TEST(SnapshotCache, CallersBeforeTheFirstSnapshotShareOneRead) {
  HeldReader reader;
  qweb::SnapshotCache cache([&] { return reader.Read(); }, std::chrono::hours(1));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] { EXPECT_EQ(cache.Current()->server.state, 1u); });
  reader.WaitForReads(1);
  reader.Release(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(reader.reads, 1);
}

}  // namespace

// One job's document carries the server's reason it is not running, and none for a running job.
TEST(Documents, OneJobCarriesTheReasonTheServerGives) {
  qweb::Snapshot s = SampleSnapshot();
  std::vector<std::string> asked;
  // Answers with a reason whatever job is asked about, so a null for the running job must come
  // from Api and not from a lookup that found nothing.
  qweb::ReasonLookup reasons = [&asked](const std::string& id, BatchJobReason* reason) {
    asked.push_back(id);
    reason->code = 1;
    reason->text = "held by operator";
    return true;
  };
  json running = Api(s, "/api/jobs/1.HOST", {}, reasons).body;
  EXPECT_EQ(running["not_running_reason"], nullptr);
  std::string waiting_id;
  // Picks the first job that has an id and is not running, which is 3.HOST in the sample; a job's
  // id is optional and must be tested before it is read.
  for (const auto& view : s.queues)
    for (const BatchJobInfo& job : view.jobs)
      if (job.state != 2 && job.id && waiting_id.empty()) waiting_id = *job.id;
  ASSERT_FALSE(waiting_id.empty());
  json waiting = Api(s, "/api/jobs/" + waiting_id, {}, reasons).body;
  EXPECT_EQ(waiting["not_running_reason"], "held by operator");
  EXPECT_EQ(waiting["reason"]["text"], "held by operator");
  // Two documents were asked for with this lookup, and it was called twice in total.
  EXPECT_EQ(asked.size(), 2u);
  // A lookup that returns false leaves the reason null instead of failing the document.
  json unknown = Api(s, "/api/jobs/" + waiting_id, {}, [](const std::string&, BatchJobReason*) {
                   return false;
                 }).body;
  EXPECT_EQ(unknown["not_running_reason"], nullptr);
}
