// The web status page against a real service: jobs submitted by two ordinary accounts into
// queues of several states, qweb running as an ordinary account, and the page opened in headless
// Chromium shows the queues and jobs with their states; once the service is stopped, the page
// says that it cannot be reached. A screenshot of the page goes to the build's test-output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "job_owners.h"
#include "platform/account.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "qclient/admin_calls.h"
#include "qclient/job_calls.h"
#include "service_instance.h"
#include "testing/headless_browser.h"
#include "testing/http_probe.h"
#include "testing/run_program.h"
#include "testing/test_accounts.h"

namespace {

// The pattern is an ECMAScript regular expression searched for anywhere in the DOM text, so a
// literal parenthesis or backslash in an expected string must be escaped by the caller.
bool Has(const std::string& dom, const std::string& pattern) {
  return std::regex_search(dom, std::regex(pattern));
}

// SetUp brings up the accounts, the service and a readable script; a test then makes queues,
// submits jobs and starts qweb last. TearDown undoes this in reverse, ending qweb before the base
// class takes the instance down.
class WebPage : public e2e::ServiceInstance {
 protected:
  void SetUp() override {
    ServiceInstance::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    // Both skips come before anything is created. TearDown still runs after a skip, which is why
    // it tests web_ and scripts_ first.
    if (browser_.empty()) GTEST_SKIP() << platform_test::HeadlessBrowser::SkipMessage();
    if (!platform_test::TestAccounts::CanCreate()) GTEST_SKIP() << "needs the test accounts";
    accounts_ = std::make_unique<platform_test::TestAccounts>();
    ASSERT_TRUE(accounts_->ok());
    e2e::MapEveryOwnerTo(accounts_->user_b);
    StartAndWaitForPipe();
    char computer[256];
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    computer_ = computer;
    // The process id keeps concurrent runs apart, and the rm clears a directory left by an earlier
    // process with the same id. Mode 755 here and 0644 on the script let both test accounts read
    // it whatever the umask is.
    scripts_ = "/tmp/qweb-e2e." + std::to_string(::getpid());
    ASSERT_EQ(e2e::RunCommand("rm -rf " + scripts_ + " && mkdir -m 755 " + scripts_), 0);
    // The temporary stream is destroyed at the end of this statement, so the script is written and
    // closed before its mode is changed.
    std::ofstream(scripts_ + "/job.cmd") << "echo page\n";
    ASSERT_EQ(::chmod((scripts_ + "/job.cmd").c_str(), 0644), 0);
  }

  void TearDown() override {
    if (web_) {
      web_->Signal(SIGTERM);
      web_->Finish();
    }
    if (!scripts_.empty()) e2e::RunCommand("rm -rf " + scripts_);
    ServiceInstance::TearDown();
  }

  // The queue is created and, if asked, opened to submissions, but never started, and its priority
  // is left at the default. A failed assertion leaves only this helper; the calling test
  // continues.
  void MakeQueue(const std::string& name, DWORD run_limit, bool open) {
    BatchQueueSettings settings;
    settings.name = name;
    settings.description = name + " queue";
    settings.runLimit = run_limit;
    ASSERT_EQ(BatchCreateQueue(settings, nullptr), 0u);
    if (open) {
      ASSERT_EQ(BatchOpenQueue(name.c_str(), nullptr), 0u);
    }
  }

  // Submits job.cmd as the account into `queue`; returns the job's id.
  std::string Submit(uid_t uid, gid_t gid, const std::string& queue,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"queue=" + queue, "script=" + scripts_ + "/job.cmd"};
    args.insert(args.end(), more.begin(), more.end());
    // The client runs under the given uid and gid, so the service sees that account as the
    // submitter, and the page is expected to show it as the job's owner.
    platform_test::ProgramOptions options;
    options.uid = uid;
    options.gid = gid;
    platform_test::RunningProgram client(std::string(e2e::kBinDir) + "/e2e_submit_client", args,
                                         options);
    platform_test::ProgramResult result = client.Finish();
    // The client's first two words of output are the status in hex and the job id. If it prints
    // nothing both stay empty and the check below fails, without ending the test, since a function
    // returning a value cannot use ASSERT.
    std::string status, id;
    std::istringstream(result.out) >> status >> id;
    EXPECT_EQ(status, "00000000") << result.out << result.err;
    return id;
  }

  // Starts qweb as account A on a free loopback port; returns the page's address.
  std::string StartWeb() {
    platform_test::ProgramOptions options;
    options.uid = accounts_->uid_a;
    options.gid = accounts_->gid_a;
    // Points qweb at this test's instance root.
    options.environment = {{"QARDEN_ROOT", instance_.root()}};
    options.time_limit = std::chrono::minutes(10);
    // Port 0 lets the system pick a free port, so the real one is known only from the line qweb
    // prints once it is serving.
    web_ = std::make_unique<platform_test::RunningProgram>(
        std::string(e2e::kBinDir) + "/qweb", std::vector<std::string>{"--listen", "127.0.0.1:0"},
        options);
    std::optional<std::string> line = web_->ReadLine(std::chrono::seconds(60));
    EXPECT_TRUE(line && line->rfind("qweb: serving http://127.0.0.1:", 0) == 0)
        << (line ? *line : web_->Finish().err);
    if (!line) return "";
    return line->substr(line->find("http://"));
  }

  // The result goes into a regular expression: the four backslashes are two characters, which
  // match one. Computer PC and user bob give a pattern matching PC\bob.
  std::string Owner(const std::string& user) const { return computer_ + "\\\\" + user; }

  platform_test::HeadlessBrowser browser_;
  std::unique_ptr<platform_test::TestAccounts> accounts_;
  std::unique_ptr<platform_test::RunningProgram> web_;
  std::string computer_, scripts_;
};

TEST_F(WebPage, ShowsTheQueuesAndJobsOfTwoAccountsAndSaysWhenTheServiceIsGone) {
  MakeQueue("Work", 2, true);
  MakeQueue("Night", 3, true);
  MakeQueue("Archive", 1, false);
  // The queues stay stopped: the jobs keep the states they were submitted with.
  const uid_t a = accounts_->uid_a, b = accounts_->uid_b;
  const gid_t ga = accounts_->gid_a, gb = accounts_->gid_b;
  struct Job {
    std::string id, owner, queue, state;
  };
  // A braced list is evaluated left to right, so the jobs are submitted in this order and the last
  // entry is the newest. Work gets three jobs, Night two and Archive none, the counts expected in
  // the queue rows below.
  std::vector<Job> jobs = {
      {Submit(a, ga, "Work"), Owner(accounts_->user_a), "Work", "queued"},
      {Submit(a, ga, "Work", {"hold=1"}), Owner(accounts_->user_a), "Work", "held"},
      {Submit(b, gb, "Work"), Owner(accounts_->user_b), "Work", "queued"},
      {Submit(b, gb, "Night"), Owner(accounts_->user_b), "Night", "queued"},
      {Submit(b, gb, "Night", {"hold=1"}), Owner(accounts_->user_b), "Night", "held"},
  };
  const std::string url = StartWeb();
  ASSERT_FALSE(url.empty());

  // A row for Night shows that the queue table has been filled in; the queue checks below all use
  // this one DOM.
  std::string dom = browser_.WaitForDom(url, [](const std::string& d) {
    return d.find("data-queue=\"Night\"") != std::string::npos;
  });
  EXPECT_TRUE(Has(dom, "<p id=\"status\" class=\"live\">")) << dom;
  EXPECT_TRUE(Has(dom, "<dd data-field=\"state\">running</dd>"));
  EXPECT_TRUE(Has(dom, "<dd data-field=\"queues\">3</dd>"));
  // name, type, admission, run, priority, run limit, jobs (the queue record's own count).
  EXPECT_TRUE(Has(dom,
                  "<tr data-queue=\"Work\"><td>Work</td><td>batch</td><td>open</td>"
                  "<td>stopped</td><td class=\"number\">10</td><td class=\"number\">2</td>"
                  "<td class=\"number\">3</td>"))
      << dom;
  EXPECT_TRUE(Has(dom,
                  "<tr data-queue=\"Night\"><td>Night</td><td>batch</td><td>open</td>"
                  "<td>stopped</td><td class=\"number\">10</td><td class=\"number\">3</td>"
                  "<td class=\"number\">2</td>"));
  EXPECT_TRUE(Has(dom,
                  "<tr data-queue=\"Archive\"><td>Archive</td><td>batch</td><td>closed</td>"
                  "<td>stopped</td><td class=\"number\">10</td><td class=\"number\">1</td>"
                  "<td class=\"number\">0</td>"));

  std::vector<BatchJobInfo> listed;
  // Asking the service directly decides which page to expect: job rows if it lists jobs, otherwise
  // the page's explanation.
  const DWORD listing = BatchEnumJobs(nullptr, kJobLevelSummary, nullptr, &listed);
  if (listing == 0) {
    // The first wait was only for the queues, so the page is loaded again until the last submitted
    // job appears.
    dom = browser_.WaitForDom(url, [&](const std::string& d) {
      return d.find("data-job=\"" + jobs.back().id + "\"") != std::string::npos;
    });
    for (const Job& job : jobs) {
      SCOPED_TRACE(job.id);
      // The second cell may hold any text, and the pattern ends after the state cell, so later
      // columns are not checked.
      EXPECT_TRUE(Has(dom, "<tr data-job=\"" + job.id + "\" data-state=\"" + job.state +
                               "\"><td><button type=\"button\" class=\"job\">" + job.id +
                               "</button></td><td>[^<]*</td><td>" + job.owner + "</td><td>" +
                               job.queue + "</td><td>" + job.state + "</td>"))
          << dom;
    }
    // Only the second job is both in Work and held, hence the count of 1.
    EXPECT_TRUE(Has(dom, "<rect [^>]*data-queue=\"Work\" data-state=\"held\" data-count=\"1\""));
  } else {
    // A service that does not list jobs yet: the queues show, and the page says why no job does.
    EXPECT_TRUE(Has(dom,
                    "The batch server does not list its jobs: the server does not support the "
                    "request \\(error 0x10000013\\)"))
        << dom;
    std::printf(
        "note: the service answers the job listing with 0x%08lX; the job rows are not "
        "checked\n",
        static_cast<unsigned long>(listing));
  }
  // Hostile clients from another loopback address: 2,000 idle connections, a 1 MB header, a path
  // with "..", a POST. Each is refused or bounded, and the page is still served to the browser.
  const unsigned short port =
      static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  // Room for the 2,000 idle sockets plus the descriptors the test itself needs.
  ASSERT_TRUE(qweb_test::AllowOpenFiles(2200)) << "needs 2,200 open descriptors";
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i)
    if (int fd = qweb_test::Connect(port, "127.0.0.2"); fd >= 0) idle.push_back(fd);
  // A failed connection is not added to the list, so a shortfall shows up here.
  EXPECT_EQ(idle.size(), 2000u);
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  EXPECT_EQ(qweb_test::Exchange(port, "GET / HTTP/1.1\r\n" + host +
                                          "X-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n")
                .status,
            431);
  EXPECT_EQ(qweb_test::Exchange(port, "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n").status,
            400);
  EXPECT_EQ(qweb_test::Exchange(
                port, "POST /api/jobs HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nkill")
                .status,
            405);
  // The idle connections are still open at this point; closing them earlier would make this check
  // meaningless.
  dom = browser_.WaitForDom(url, [](const std::string& d) {
    return d.find("data-queue=\"Night\"") != std::string::npos;
  });
  EXPECT_TRUE(Has(dom, "<p id=\"status\" class=\"live\">")) << dom;
  for (int fd : idle) ::close(fd);

  const std::string output = std::string(e2e::kBinDir) + "/../test-output";
  std::filesystem::create_directories(output);
  // Taken before the service is stopped, so the picture shows the live page.
  EXPECT_TRUE(browser_.Screenshot(url, output + "/qweb_page_service.png", 1100, 1100,
                                  std::chrono::milliseconds(3000)));

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  // The control call only requests the stop. Waiting for the process to end makes sure the next
  // page load finds no service, while qweb itself keeps running.
  ASSERT_EQ(WaitForProcessEnd(kProcessEndBound).dwCurrentState,
            static_cast<DWORD>(SERVICE_STOPPED));
  dom = browser_.WaitForDom(
      url, [](const std::string& d) { return d.find("cannot be reached") != std::string::npos; });
  EXPECT_TRUE(Has(dom,
                  "<p id=\"status\" class=\"down\">The batch service cannot be reached: no "
                  "batch server answers on"))
      << dom;
}

}  // namespace
