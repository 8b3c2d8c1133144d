// The mail queue against the instance's registry and event log and a recording mail server on
// loopback: entry names, the composed notice, what a pass keeps and drops, entries left from an
// earlier run, and a stop while the mail server refuses connections.
#include "mail/mail_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/event_report.h"
#include "host/status_text.h"
#include "job_test_support.h"
#include "platform/winsock.h"
#include "smtp_test_server.h"
#include "testing/fault_injection.h"

namespace {

using namespace std::chrono_literals;

constexpr char kMailPath[] = "SOFTWARE\\Corvath\\Batch Service\\Mail";
constexpr char kServicePath[] = "SOFTWARE\\Corvath\\Batch Service";

// Waits for `done` with a generous bound (not a speed check): whether it came true.
bool WaitFor(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

std::vector<std::string> EntryNames() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMailPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  platform::ReadRegistrySubkeyNames(key, &names);
  RegCloseKey(key);
  return names;
}

std::string ReadValue(const std::string& entry, const char* name) {
  HKEY key = nullptr;
  std::string path = std::string(kMailPath) + "\\" + entry;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<no entry>";
  char buffer[4096] = {};
  DWORD size = sizeof buffer - 2;
  DWORD type = 0;
  LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return "<no value>";
  return std::string(buffer, size);
}

void WriteEntry(const std::string& entry, const std::string& recipients, const std::string& subject,
                const std::string& message) {
  HKEY key = queue_test::CreateKey(std::string(kMailPath) + "\\" + entry);
  RegSetValueExA(key, "Recipient", 0, REG_MULTI_SZ,
                 reinterpret_cast<const BYTE*>(recipients.data()),
                 static_cast<DWORD>(recipients.size()));
  RegSetValueExA(key, "Subject", 0, REG_SZ, reinterpret_cast<const BYTE*>(subject.c_str()),
                 static_cast<DWORD>(subject.size() + 1));
  RegSetValueExA(key, "Message", 0, REG_SZ, reinterpret_cast<const BYTE*>(message.c_str()),
                 static_cast<DWORD>(message.size() + 1));
  RegCloseKey(key);
}

class MailQueue : public job_test::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    if (HasFatalFailure()) return;
    options_.connect_sleep = [](DWORD) {};  // refused connections are retried at once
  }
  void TearDown() override {
    mail::StopMail();
    mail::SetMailOptions(mail::MailOptions{});
    JobFixture::TearDown();
  }

  // Points the relay host at 127.0.0.1 and the mail at `port`, then starts the mail.
  void StartWithServer(int port) {
    HKEY key = queue_test::CreateKey(kServicePath);
    const char relay[] = "127.0.0.1";
    RegSetValueExA(key, "SMTPhost", 0, REG_SZ, reinterpret_cast<const BYTE*>(relay), sizeof relay);
    RegCloseKey(key);
    options_.smtp_port = static_cast<WORD>(port);
    mail::SetMailOptions(options_);
    ASSERT_TRUE(mail::StartMail());
  }

  // A job of "Work" with `names` (a multi-string) and `flags`.
  std::shared_ptr<BatchJob> MailJob(const std::string& names, DWORD flags) {
    auto job = ReadyJob();
    if (!job) return nullptr;
    EXPECT_TRUE(job->SetJobName("nightly"));
    EXPECT_TRUE(job->SetFlags(flags));
    EXPECT_TRUE(job->SetMailNames(names.c_str()));
    return job;
  }

  bool SkipWithoutServer() {
    std::string why;
    if (mail_test::RecordingSmtpServer::Available(&why)) return false;
    GTEST_LOG_(INFO) << why;
    return true;
  }

  mail::MailOptions options_;
};

// A port on loopback where nothing listens: connections are refused.
int RefusingPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  int size = sizeof in;
  getsockname(s, reinterpret_cast<sockaddr*>(&in), &size);
  closesocket(s);
  return ntohs(in.sin_port);
}

TEST_F(MailQueue, NothingIsQueuedWithoutNamesOrTheKindsBit) {
  StartWithServer(RefusingPort());
  auto no_names = ReadyJob();
  ASSERT_NE(no_names, nullptr);
  EXPECT_TRUE(mail::QueueJobMail(*no_names, mail::kMailPlain, nullptr));
  auto no_end_bit = MailJob(std::string("a@example.org\0", 15), 0x10);
  ASSERT_NE(no_end_bit, nullptr);
  EXPECT_TRUE(mail::QueueJobMail(*no_end_bit, mail::kMailJobEnded, nullptr));
  EXPECT_TRUE(EntryNames().empty());
  // Kind 0 needs no bit.
  EXPECT_TRUE(mail::QueueJobMail(*no_end_bit, mail::kMailPlain, nullptr));
  EXPECT_EQ(EntryNames(), std::vector<std::string>{"0I" + no_end_bit->id()});
}

TEST_F(MailQueue, QueueingNeedsTheMailStarted) {
  auto job = MailJob(std::string("a@example.org\0", 15), 0x20);
  ASSERT_NE(job, nullptr);
  EXPECT_FALSE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(mail::MailThreadState(), mail::kMailNotStarted);
}

TEST_F(MailQueue, AStatusTextMailsItsBodyAndThenItsErrorText) {
  StartWithServer(RefusingPort());
  auto job = MailJob(std::string("a@example.org\0", 15), 0x40);
  ASSERT_NE(job, nullptr);
  StatusText plain;
  ASSERT_TRUE(plain.MailText(*job, mail::kMailJobAborted, "the body"));
  StatusText failed;
  failed.SetError(ERROR_ACCESS_DENIED);
  const std::string error_text = static_cast<const char*>(failed.GetText());
  ASSERT_FALSE(error_text.empty());
  ASSERT_TRUE(failed.MailText(*job, mail::kMailJobAborted, "the body"));
  const std::string first = ReadValue("0A" + job->id(), "Message");
  const std::string second = ReadValue("1A" + job->id(), "Message");
  EXPECT_NE(first.find("the body"), std::string::npos) << first;
  EXPECT_EQ(first.find(error_text), std::string::npos) << first;
  EXPECT_NE(second.find(std::string("the body") + error_text), std::string::npos) << second;
}

TEST_F(MailQueue, PendingEndNoticesDifferInTheCounter) {
  StartWithServer(RefusingPort());  // every delivery is tried again later
  auto job = MailJob(std::string("a@example.org\0", 15), 0x20);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  std::vector<std::string> names = EntryNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0E" + job->id(), "1E" + job->id()}));
}

TEST_F(MailQueue, CountersUseDigitsAndCapitalsAndReportWhenTheyRunOut) {
  StartWithServer(RefusingPort());
  auto job = MailJob(std::string("a@example.org\0", 15), 0x20);
  ASSERT_NE(job, nullptr);
  for (int i = 0; i < 36; ++i) ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  std::vector<std::string> names = EntryNames();
  ASSERT_EQ(names.size(), 36u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[0])) ||
                std::isupper(static_cast<unsigned char>(name[0])));
  }
  EXPECT_FALSE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(MailQueue, AnEndNoticeArrivesAtTheServerComposed) {
  if (SkipWithoutServer()) GTEST_SKIP();
  mail_test::RecordingSmtpServer smtp("normal");
  ASSERT_NE(smtp.port(), 0) << smtp.error();
  StartWithServer(smtp.port());
  auto job = MailJob(std::string("ops@example.org\0", 17), 0x20);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobEnded, "extra words"));
  ASSERT_TRUE(WaitFor([&] { return !smtp.Messages().empty() && EntryNames().empty(); }));
  std::vector<mail_test::RecordedMessage> messages = smtp.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients, "ops@example.org");
  const std::string& data = messages[0].data;
  EXPECT_NE(data.find("Subject: Batch job " + job->id() + ": ended"), std::string::npos) << data;
  EXPECT_NE(
      data.find("Batch job " + job->id() + " (nightly) on server " + computer_ + ", queue Work."),
      std::string::npos)
      << data;
  EXPECT_NE(data.find("The job ended at "), std::string::npos) << data;
  EXPECT_NE(data.find("extra words"), std::string::npos) << data;
  EXPECT_TRUE(WaitFor([] { return mail::MailThreadState() == mail::kMailIdle; }));
}

TEST_F(MailQueue, ATemporaryFailureKeepsOnlyThatRecipient) {
  if (SkipWithoutServer()) GTEST_SKIP();
  mail_test::RecordingSmtpServer smtp("mail451");
  ASSERT_NE(smtp.port(), 0) << smtp.error();
  StartWithServer(smtp.port());
  const std::string computer = "\\\\" + computer_;
  auto job = MailJob(computer + '\0' + "later@example.org" + '\0' + '\0', 0x20);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  const std::string entry = "0E" + job->id();
  ASSERT_TRUE(WaitFor([&] {
    return ReadValue(entry, "Recipient") == std::string("later@example.org\0\0", 19);
  })) << ReadValue(entry, "Recipient");
  // The computer was served: its notice is in this computer's log, category-2 text the message.
  bool noticed = false;
  for (const auto& record : host_test::ReadEvents())
    if (record.id == kEventNotice && !record.strings.empty() &&
        record.strings[0].find(job->id()) != std::string::npos)
      noticed = true;
  EXPECT_TRUE(noticed);
  EXPECT_EQ(mail::MailThreadState(), mail::kMailThreadRunning);  // waiting to rescan
}

// The thread waits an hour for its rescan after a recipient whose server is busy; a notice queued
// meanwhile is delivered without that wait.
TEST_F(MailQueue, ANoticeQueuedWhileTheThreadWaitsToRescanGoesAtOnce) {
  if (SkipWithoutServer()) GTEST_SKIP();
  mail_test::RecordingSmtpServer smtp("mail451");
  ASSERT_NE(smtp.port(), 0) << smtp.error();
  options_.rescan_interval_ms = 3600 * 1000;
  StartWithServer(smtp.port());
  auto busy = MailJob(std::string("later@example.org\0", 19), 0x20);
  ASSERT_NE(busy, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*busy, mail::kMailJobEnded, nullptr));
  const std::string kept = "0E" + busy->id();
  // One pass has ended: the entry stays and the thread waits to rescan.
  ASSERT_TRUE(WaitFor([&] { return EntryNames() == std::vector<std::string>{kept}; }));
  std::this_thread::sleep_for(200ms);  // lets a pass still under way end (either way passes)
  auto other = MailJob("\\\\" + computer_ + '\0' + '\0', 0x20);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*other, mail::kMailJobEnded, nullptr));
  EXPECT_TRUE(WaitFor([&] { return EntryNames() == std::vector<std::string>{kept}; }))
      << "the new notice waited for the rescan";
  bool noticed = false;
  for (const auto& record : host_test::ReadEvents())
    if (record.id == kEventNotice && !record.strings.empty() &&
        record.strings[0].find(other->id()) != std::string::npos)
      noticed = true;
  EXPECT_TRUE(noticed);
}

TEST_F(MailQueue, AComputerWhoseLogCannotBeOpenedGetsTheNoticeInTheLocalLog) {
  StartWithServer(RefusingPort());
  auto job = MailJob(std::string("\\\\elsewhere\0", 12), 0x10);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobBegan, nullptr));
  ASSERT_TRUE(WaitFor([] { return EntryNames().empty(); }));
  bool noticed = false;
  for (const auto& record : host_test::ReadEvents())
    if (record.id == kEventNotice && record.type == EVENTLOG_INFORMATION_TYPE &&
        !record.strings.empty() &&
        record.strings[0].find("The job started running at ") != std::string::npos)
      noticed = true;
  EXPECT_TRUE(noticed);
}

TEST_F(MailQueue, APermanentFailureIsReportedAndDropped) {
  if (SkipWithoutServer()) GTEST_SKIP();
  server_.SetDebug(kDebugFilesAndMail);
  mail_test::RecordingSmtpServer smtp("rcpt550");
  ASSERT_NE(smtp.port(), 0) << smtp.error();
  StartWithServer(smtp.port());
  auto job = MailJob(std::string("nobody@example.org\0", 20), 0x20);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  ASSERT_TRUE(WaitFor([] { return EntryNames().empty(); }));
  int reports = 0;
  for (const auto& record : host_test::ReadEvents())
    if (record.id == kEventMailFailed && !record.strings.empty() &&
        record.strings[0] == "nobody@example.org")
      ++reports;
  EXPECT_EQ(reports, 1);
}

TEST_F(MailQueue, EntriesLeftFromAnEarlierRunAreDeliveredAfterStart) {
  if (SkipWithoutServer()) GTEST_SKIP();
  mail_test::RecordingSmtpServer smtp("normal");
  ASSERT_NE(smtp.port(), 0) << smtp.error();
  WriteEntry("0E7.left", std::string("left@example.org\0", 18), "Batch job 7.left: ended",
             "left over\n");
  StartWithServer(smtp.port());
  ASSERT_TRUE(WaitFor([&] { return smtp.Messages().size() == 1 && EntryNames().empty(); }));
  EXPECT_EQ(smtp.Messages()[0].recipients, "left@example.org");
  EXPECT_NE(smtp.Messages()[0].data.find("left over"), std::string::npos);
}

TEST_F(MailQueue, HeaderTextWithLineBreaksIsRefusedWithoutAConnection) {
  if (SkipWithoutServer()) GTEST_SKIP();
  mail_test::RecordingSmtpServer smtp("normal");
  ASSERT_NE(smtp.port(), 0) << smtp.error();
  const struct {
    const char* recipient;
    const char* subject;
  } cases[] = {
      {"a@example.org\r\nBcc: b@example.org", "plain"},
      {"a@example.org\nX: y", "plain"},
      {"a@example.org", "subject\r\nBcc: b@example.org"},
  };
  mail::SmtpSettings settings;
  settings.relay_host = "127.0.0.1";
  settings.port = static_cast<WORD>(smtp.port());
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    EXPECT_EQ(mail::SendJobMail(settings, c.subject, "body", c.recipient), mail::kMailFailed);
  }
  WSACleanup();
  EXPECT_TRUE(smtp.Messages().empty());
}

// An entry that cannot be opened counts as a failure: the thread goes on to the next entry and
// rescans, so the entry is delivered later without any new notice to wake the thread.
TEST_F(MailQueue, AnEntryThatCannotBeOpenedIsTriedAgainOnTheRescan) {
  options_.rescan_interval_ms = 50;
  StartWithServer(RefusingPort());
  ASSERT_TRUE(WaitFor([] { return mail::MailThreadState() == mail::kMailIdle; }));
  const std::string computer = "\\\\" + computer_;
  const std::string recipients = computer + '\0' + '\0';
  WriteEntry("0I1.first", recipients, "first", "the first notice");
  WriteEntry("0I2.second", recipients, "second", "the second notice");
  {
    // The mail thread's third registry statement is the opening of the first entry (after the
    // two of reading the entry's name): it fails as a disk read would (SQLite's I/O error, 10).
    platform_test::ScopedSystemCallFault fault(
        "sqlite3_step", 10, 3, 1, platform_test::ScopedSystemCallFault::Threads::kAnyThread);
    mail::KickMailThread();
    ASSERT_TRUE(WaitFor([&] { return fault.injected() == 1; }));
  }
  ASSERT_TRUE(WaitFor([] { return EntryNames().empty(); }));
  // The second entry went first: the first was passed over and delivered on the rescan.
  std::vector<std::string> delivered;
  for (const auto& record : host_test::ReadEvents())
    if (record.id == kEventNotice && !record.strings.empty())
      delivered.push_back(record.strings[0]);
  EXPECT_EQ(delivered, (std::vector<std::string>{"the second notice", "the first notice"}));
}

// A notice queued just as the thread ends after a scan that saw nothing is delivered, not left
// waiting for a later notice.
TEST_F(MailQueue, ANoticeQueuedAsTheThreadGoesIdleIsDelivered) {
  const std::string computer = "\\\\" + computer_;
  auto job = MailJob(computer + '\0' + '\0', 0);
  ASSERT_NE(job, nullptr);
  std::atomic<int> queued{0};
  options_.empty_scan_ended = [&] {
    if (queued.fetch_add(1) == 0) EXPECT_TRUE(mail::QueueJobMail(*job, mail::kMailPlain, nullptr));
  };
  StartWithServer(RefusingPort());                           // the first scan sees nothing
  ASSERT_TRUE(WaitFor([&] { return queued.load() >= 2; }));  // the thread it kicked scanned too
  EXPECT_TRUE(EntryNames().empty());
}

TEST_F(MailQueue, StopEndsPromptlyWhileTheServerRefusesConnections) {
  options_.connect_sleep = nullptr;  // the real waits between attempts: 1 + 2 + 4 + 8 + 16 s
  options_.stop_wait_ms = 120000;
  StartWithServer(RefusingPort());
  auto job = MailJob(std::string("a@example.org\0", 15), 0x20);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(mail::QueueJobMail(*job, mail::kMailJobEnded, nullptr));
  std::this_thread::sleep_for(100ms);  // let the thread reach the connection attempts
  auto begun = std::chrono::steady_clock::now();
  mail::StopMail();
  // Generous: well short of the 31 s the attempts would take, far beyond a prompt stop.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 25s);
  EXPECT_EQ(mail::MailThreadState(), mail::kMailNotStarted);
  EXPECT_EQ(EntryNames(), std::vector<std::string>{"0E" + job->id()});  // kept for the next start
}

}  // namespace
