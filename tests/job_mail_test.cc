// The mail notices of jobs through a real service and a real mail server: the service runs in a
// network namespace of its own whose loopback mail port (25) is served by the recording server
// of the mail tests (python3-aiosmtpd), refused, or taken by a listener that never answers; the
// relay host (SMTPhost) is that loopback address. A job with mail names and the end bit gives one
// message with its subject and body, a notice left at a stop is delivered after the next
// start-up, and a stop is never held by a mail server that is down.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "job_service.h"
#include "resources/identifiers.h"
#include "smtp_test_server.h"

namespace {

constexpr char kServiceKey[] = "SOFTWARE\\Corvath\\Batch Service";
constexpr char kAddress[] = "night.shift@example.test";
constexpr int kSmtpPort = 25;

class JobMail : public e2e::JobService {
 protected:
  void BeforeStart() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need the superuser";
    std::string why;
    if (!mail_test::RecordingSmtpServer::Available(&why)) GTEST_SKIP() << why;
    ns_ = "qml" + std::to_string(::getpid());
    if (e2e::RunCommand("ip netns add " + ns_ + " 2>/dev/null") != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
    made_ns_ = true;
    ASSERT_EQ(e2e::RunCommand("ip -n " + ns_ + " link set lo up"), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char relay[] = "127.0.0.1";
    EXPECT_EQ(RegSetValueExA(key, "SMTPhost", 0, REG_SZ, reinterpret_cast<const BYTE*>(relay),
                             sizeof relay),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The service starts inside the namespace (svcctl run there).
  void Start() override {
    ASSERT_EQ(e2e::RunCommand("QARDEN_ROOT=" + instance_.root() + " ip netns exec " + ns_ + " " +
                              e2e::kBinDir + "/svcctl start JOBHALL >/dev/null"),
              0);
    ASSERT_EQ(WaitForState(SERVICE_RUNNING, 60000).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    for (int i = 0; i < 200 && !WaitNamedPipeA(qclient::kBatchPipeName, 0); ++i) ::usleep(50000);
    ASSERT_TRUE(WaitNamedPipeA(qclient::kBatchPipeName, 0));
  }

  void SetUp() override {
    JobService::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    MakeQueue("Work");
  }

  void TearDown() override {
    JobService::TearDown();
    server_.reset();
    EndSilentListener();
    if (made_ns_) e2e::RunCommand("ip netns del " + ns_);
  }

  void StartRecorder() {
    server_ = std::make_unique<mail_test::RecordingSmtpServer>("normal", ns_, kSmtpPort);
    ASSERT_NE(server_->port(), 0) << server_->error();
  }

  // A listener on the mail port that takes connections and never says a word.
  void StartSilentListener() {
    silent_ = std::make_unique<platform_test::RunningProgram>(
        "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", ns_, "/usr/bin/python3", "-c",
                                 "import socket, sys, time\n"
                                 "s = socket.socket()\n"
                                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                 "s.bind(('127.0.0.1', 25))\n"
                                 "s.listen(16)\n"
                                 "print('ready', flush=True)\n"
                                 "time.sleep(600)\n"});
    ASSERT_TRUE(silent_->ReadLine(std::chrono::seconds(60)).has_value());
  }

  void EndSilentListener() {
    if (!silent_) return;
    silent_->Signal(SIGTERM);
    silent_.reset();
  }

  // Whether a connection to the mail port is open in the namespace.
  bool MailConnectionOpen() {
    return e2e::RunCommand("ip netns exec " + ns_ +
                           " ss -Htn state established '( sport = :25 )' | grep -q .") == 0;
  }

  // The recipients still to be served of the mail queue's entry `name`.
  static std::vector<std::string> Recipients(const std::string& name) {
    std::vector<std::string> list;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(e2e::kMailKey) + "\\" + name).c_str(), 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
      return list;
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 2, type = 0;
    if (RegQueryValueExA(key, "Recipient", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &size) == ERROR_SUCCESS)
      for (const char* at = buffer; *at; at += std::strlen(at) + 1) list.emplace_back(at);
    RegCloseKey(key);
    return list;
  }

  // Stops the service and waits for its process to end: whether it did.
  bool StopService() {
    SERVICE_STATUS status{};
    if (!ControlService(service_, SERVICE_CONTROL_STOP, &status)) return false;
    SERVICE_STATUS_PROCESS last = WaitForProcessEnd(kProcessEndBound);
    return last.dwCurrentState == SERVICE_STOPPED && last.dwProcessId == 0;
  }

  // A job of account B that mails kAddress at its end and exits with 4.
  std::string SubmitMailingJob() {
    return Qsubmit({"-q", "Work", "-N", "Nightly report", "-M", kAddress, "-m", "e",
                    Script("mailing.sh", "echo done\nexit 4\n")});
  }

  std::string ns_;
  bool made_ns_ = false;
  std::unique_ptr<mail_test::RecordingSmtpServer> server_;
  std::unique_ptr<platform_test::RunningProgram> silent_;
};

TEST_F(JobMail, AJobWithMailNamesAndTheEndBitDeliversOneMessage) {
  StartRecorder();
  if (HasFatalFailure()) return;
  std::string id = SubmitMailingJob();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitUntil([&] { return !server_->Messages().empty(); })) << "no message came";
  ASSERT_TRUE(WaitUntil([&] { return !JobExists(id) && MailEntries().empty(); }));
  ::usleep(500000);  // time in which a message sent twice would come again
  std::vector<mail_test::RecordedMessage> messages = server_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& data = messages[0].data;
  EXPECT_EQ(messages[0].recipients, kAddress);
  size_t subject = data.find("Subject: ");
  ASSERT_NE(subject, std::string::npos) << data;
  std::string subject_line = data.substr(subject, data.find('\n', subject) - subject);
  EXPECT_NE(subject_line.find(id), std::string::npos) << subject_line;
  EXPECT_NE(data.find("To: " + std::string(kAddress)), std::string::npos) << data;
  // The body: after the one empty line that ends the headers.
  size_t body = data.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << data;
  const std::string text = data.substr(body + 4);
  for (const std::string& part : {id, std::string("Nightly report"), computer_, std::string("Work"),
                                  std::string("exit code 4.")})
    EXPECT_NE(text.find(part), std::string::npos) << "the body lacks " << part << ":\n" << text;
}

// A notice to this computer's event log and to an address: the computer is served at once; the
// address is kept while its mail server refuses connections, and dropped with an event when the
// server refuses the recipient for good.
TEST_F(JobMail, OnlyARecipientToTryAgainIsKept) {
  struct Case {
    const char* what;
    const char* server;  // the recording server's mode; none: connections are refused
    bool kept;
  };
  const Case cases[] = {{"server down", nullptr, true}, {"recipient refused", "rcpt550", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.server) {
      server_ = std::make_unique<mail_test::RecordingSmtpServer>(c.server, ns_, kSmtpPort);
      ASSERT_NE(server_->port(), 0) << server_->error();
    }
    std::string id = Qsubmit({"-q", "Work", "-M", "\\\\" + computer_, "-M", kAddress, "-m", "e",
                              Script("two" + std::to_string(n++) + ".sh", "exit 0\n")});
    ASSERT_FALSE(id.empty());
    const std::string entry = "0E" + id;
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& record : Events(kEventNotice))
        if (!record.strings.empty() && record.strings[0].find(id) != std::string::npos) return true;
      return false;
    })) << "the computer got no notice";
    if (c.kept) {
      ASSERT_TRUE(WaitUntil([&] {
        return Recipients(entry) == std::vector<std::string>{kAddress};
      })) << "the entry does not hold the address alone";
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        std::vector<std::string> names = MailEntries();
        return std::find(names.begin(), names.end(), entry) == names.end();
      })) << "the entry stayed";
      EXPECT_FALSE(Events(kEventMailFailed, kAddress).empty()) << "no event for the address";
    }
  }
}

// No mail server at the first run: the notice waits in the mail queue across a stop and goes out
// once the service has started again and the server is there.
TEST_F(JobMail, ANoticeLeftAtAStopIsDeliveredAfterTheNextStartUp) {
  std::string id = SubmitMailingJob();
  ASSERT_FALSE(id.empty());
  const std::string entry = "0E" + id;
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> names = MailEntries();
    return !JobExists(id) && names == std::vector<std::string>{entry};
  })) << "no entry "
      << entry;
  ASSERT_TRUE(StopService()) << "the service did not stop";
  EXPECT_EQ(MailEntries(), std::vector<std::string>{entry}) << "the notice was lost at the stop";
  StartRecorder();
  if (HasFatalFailure()) return;
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return server_->Messages().size() == 1; }))
      << "the notice was not delivered after the start-up";
  EXPECT_TRUE(WaitUntil([&] { return MailEntries().empty(); }));
  EXPECT_NE(server_->Messages()[0].data.find(id), std::string::npos);
}

// A stop while the mail thread is in a delivery to a server that is down ends (the bound is
// generous: it tells a stop that ends from one held by the mail, never a slow one), and the
// notice stays for later.
TEST_F(JobMail, AStopIsNotHeldByAMailServerThatIsDown) {
  struct Case {
    const char* what;
    bool silent;
  };
  const Case cases[] = {{"refusing connections", false}, {"never answering", true}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      Start();
      if (HasFatalFailure()) return;
    }
    first = false;
    if (c.silent) {
      StartSilentListener();
      if (HasFatalFailure()) return;
    }
    std::string id = SubmitMailingJob();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<std::string> names = MailEntries();
      return !JobExists(id) && std::find(names.begin(), names.end(), "0E" + id) != names.end();
    }));
    if (c.silent) {
      ASSERT_TRUE(WaitUntil([&] { return MailConnectionOpen(); })) << "no delivery began";
    }
    ASSERT_TRUE(StopService()) << "the stop did not end";
    std::vector<std::string> names = MailEntries();
    EXPECT_NE(std::find(names.begin(), names.end(), "0E" + id), names.end())
        << "the notice was dropped";
    EndSilentListener();
  }
}

}  // namespace
