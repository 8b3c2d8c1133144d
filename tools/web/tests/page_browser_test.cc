// The status page as headless Chromium renders it from the in-process server with a fixed
// snapshot: the queues, the jobs, the chart and one job after the page's scripts ran, a filter
// named in the address, the notice when the batch server cannot be reached, and a screenshot.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "http_server.h"
#include "platform/error.h"
#include "sample_snapshot.h"
#include "testing/headless_browser.h"

namespace {

using platform_test::HeadlessBrowser;

// The pattern is a regular expression, so a literal backslash is doubled for it and doubled again
// for C++: "HOST\\\\bob" matches HOST\bob. A dot, as in 1.HOST, matches any character.
bool Has(const std::string& dom, const std::string& pattern) {
  return std::regex_search(dom, std::regex(pattern));
}

// Joins a real browser to an in-process server whose snapshot a test can replace while the server
// runs.
class PageInBrowser : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test needs its own check for
    // a browser.
    if (browser_.empty()) GTEST_SKIP() << HeadlessBrowser::SkipMessage();
    // Must come before the server starts, so that its callback never finds a null snapshot.
    Show(qweb_test::SampleSnapshot());
    server_ = std::make_unique<qweb::WebServer>([this] { return std::atomic_load(&snapshot_); });
    qweb::ListenAddress address;
    address.port = 0;
    std::string problem;
    ASSERT_TRUE(server_->Start(address, &problem)) << problem;
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  }

  // Swaps the pointer atomically because the server may load it at the same time. A request
  // already under way keeps the old snapshot alive through its own shared pointer.
  void Show(qweb::Snapshot snapshot) {
    std::atomic_store(&snapshot_, std::make_shared<const qweb::Snapshot>(std::move(snapshot)));
  }

  HeadlessBrowser browser_;
  std::shared_ptr<const qweb::Snapshot> snapshot_;
  // Declared after `snapshot_` so that it is destroyed first, as its callback reads that member.
  std::unique_ptr<qweb::WebServer> server_;
  std::string url_;
};

TEST_F(PageInBrowser, ShowsTheQueuesAndJobsWithTheirStatesAfterItsScriptsRan) {
  // Job rows exist only after the scripts have fetched and drawn the data, so the wait is for the
  // row of the sample's last job and not for the page to load.
  std::string dom = browser_.WaitForDom(url_, [](const std::string& d) {
    return d.find("data-job=\"7.HOST\"") != std::string::npos;
  });
  EXPECT_TRUE(Has(dom, "<p id=\"status\" class=\"live\">Live: the batch server answered")) << dom;
  EXPECT_TRUE(Has(dom, "<dd data-field=\"state\">running</dd>"));
  EXPECT_TRUE(Has(dom, "<dd data-field=\"default queue\">Work</dd>"));
  // The counts add up to the seven sample jobs; states without jobs are left out of the text.
  EXPECT_TRUE(
      Has(dom, "<dd data-field=\"jobs\">2 queued, 2 running, 1 held, 1 waiting, 1 recurring</dd>"));
  // Queue rows: name, type, admission, run, priority, run limit, jobs, running, waiting.
  EXPECT_TRUE(
      Has(dom,
          "<tr data-queue=\"Work\"><td>Work</td><td>batch</td><td>open</td><td>started</td>"
          "<td class=\"number\">10</td><td class=\"number\">2</td><td class=\"number\">4</td>"
          "<td class=\"number\">2</td><td class=\"number\">2</td>"))
      << dom;
  EXPECT_TRUE(Has(
      dom, "<tr data-queue=\"Night\"><td>Night</td><td>batch</td><td>open</td><td>stopped</td>"));
  EXPECT_TRUE(Has(
      dom,
      "<tr data-queue=\"Archive\"><td>Archive</td><td>batch</td><td>closed</td><td>stopped</td>"));
  // Job rows of both owners with their states and queues.
  struct Row {
    const char* id;
    const char* name;
    const char* owner;
    const char* queue;
    const char* state;
  } rows[] = {{"1.HOST", "render", "HOST\\\\alice", "Work", "running"},
              {"4.HOST", "backup", "HOST\\\\bob", "Work", "held"},
              {"6.HOST", "cleanup", "HOST\\\\alice", "Night", "waiting"},
              {"7.HOST", "rotate", "HOST\\\\bob", "Night", "recurring"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(Has(dom, std::string("<tr data-job=\"") + r.id + "\" data-state=\"" + r.state +
                             "\"><td><button type=\"button\" class=\"job\">" + r.id +
                             "</button></td><td>" + r.name + "</td><td>" + r.owner + "</td><td>" +
                             r.queue + "</td><td>" + r.state + "</td>"));
  }
  // The chart: one bar piece per queue and state with jobs, drawn inline.
  EXPECT_TRUE(Has(dom, "<svg [^>]*aria-label=\"jobs by state in each queue\""));
  EXPECT_TRUE(Has(dom, "<rect [^>]*data-queue=\"Work\" data-state=\"running\" data-count=\"2\""));
  EXPECT_TRUE(
      Has(dom, "<rect [^>]*data-queue=\"Night\" data-state=\"recurring\" data-count=\"1\""));
  // Repeats the check made on the JSON documents for what the browser finally shows.
  EXPECT_FALSE(Has(dom, qweb_test::kSecret));
}

// A browser does not send the part after "#" to the server, so it is the page's script that has to
// read the filters and the job from it.
TEST_F(PageInBrowser, AFilterAndAJobNamedInTheAddressShowOnlyThose) {
  std::string url = url_ + "#queue=Night&owner=bob&job=5.HOST";
  // Waits for the single job's details, which appear only once the script has acted on
  // "job=5.HOST".
  std::string dom = browser_.WaitForDom(url, [](const std::string& d) {
    return d.find("data-field=\"id\">5.HOST") != std::string::npos;
  });
  // Night holds jobs 5, 6 and 7, of which bob owns 5 and 7. Both rows stay: naming a job opens its
  // details and does not narrow the list.
  EXPECT_TRUE(Has(dom, "data-job=\"5.HOST\"")) << dom;
  EXPECT_TRUE(Has(dom, "data-job=\"7.HOST\""));
  EXPECT_FALSE(Has(dom, "data-job=\"6.HOST\""));  // alice's
  EXPECT_FALSE(Has(dom, "data-job=\"2.HOST\""));  // another queue
  // The tag must match exactly, so a section that still had a "hidden" attribute would fail here.
  EXPECT_TRUE(Has(dom, "<section id=\"job-section\">"));
  EXPECT_TRUE(Has(dom, "<dd data-field=\"owner\">HOST\\\\bob</dd>"));
  EXPECT_TRUE(Has(dom, "<dd data-field=\"queue\">Night</dd>"));
  EXPECT_TRUE(Has(dom, "<dd data-field=\"state\">queued</dd>"));
  // The paragraph is present but empty when there is no reason to show.
  EXPECT_TRUE(Has(dom, "<p id=\"job-reason\"></p>"));
}

TEST_F(PageInBrowser, SaysWhenTheBatchServiceCannotBeReachedAndWritesAScreenshot) {
  // Succeeds when the directory is already there, so repeated runs can share it.
  std::filesystem::create_directories(QWEB_OUTPUT_DIR);
  const std::string shot = std::string(QWEB_OUTPUT_DIR) + "/qweb_page_sample.png";
  ASSERT_TRUE(
      browser_.Screenshot(url_ + "#job=6.HOST", shot, 1100, 1300, std::chrono::milliseconds(3000)));
  // A file of reasonable size guards against a picture that was written empty or cut short; what
  // the picture shows is not checked.
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);

  qweb::Snapshot down;
  down.status = ERROR_FILE_NOT_FOUND;
  down.problem = qweb::StatusProblem(ERROR_FILE_NOT_FOUND, "");
  // The server is not restarted: its next call for a snapshot gets this one, as when a batch
  // server goes away while the web program runs.
  Show(down);
  std::string dom = browser_.WaitForDom(
      url_, [](const std::string& d) { return d.find("cannot be reached") != std::string::npos; });
  // The message ends at "answers on" because what follows names the pipe, which this test leaves
  // open.
  EXPECT_TRUE(Has(dom,
                  "<p id=\"status\" class=\"down\">The batch service cannot be reached: no batch "
                  "server answers on"))
      << dom;
  EXPECT_TRUE(Has(dom, "data-service=\"unreachable\""));
}

}  // namespace
