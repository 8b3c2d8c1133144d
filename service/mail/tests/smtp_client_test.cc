// The SMTP client against mail servers on loopback: a real one (python3-aiosmtpd) for deliveries
// and the answers it can be told to give, and a scripted one in a thread for what a real server
// does not do on request (multi-line and over-long replies, a reset connection, ports it sees).
#include "mail/smtp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/winsock.h"
#include "smtp_test_server.h"
#include "testing/fault_injection.h"

namespace {

using mail::SendJobMail;
using mail::SmtpSettings;
using platform_test::ScopedSystemCallFault;

// The resolver's answers as the C library numbers them (netdb.h cannot meet winsock.h).
constexpr int kEaiNoName = -2;
constexpr int kEaiAgain = -3;

sockaddr_in Loopback(u_short port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

u_short PortOf(SOCKET s) {
  sockaddr_in in{};
  int size = sizeof in;
  getsockname(s, reinterpret_cast<sockaddr*>(&in), &size);
  return ntohs(in.sin_port);
}

std::string LocalHostName() {
  char name[1024] = {};
  gethostname(name, static_cast<int>(sizeof name));
  return name;
}

std::string UserName() {
  char name[1024] = {};
  DWORD size = sizeof name;
  GetUserNameA(name, &size);
  return name;
}

// A mail server that plays a script on one connection in a thread of its own and records what
// it was sent: the command lines, and the data lines as they came (dots not removed).
class ScriptedServer {
 public:
  struct Script {
    std::string greeting = "220 scripted ready";  // lines joined by CR LF, the last one unended
    std::map<std::string, std::string> replies;   // by verb, replacing the usual reply
    std::string reset_on;                         // the verb whose arrival resets the connection
    // An empty reply is never sent.
  };

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = Loopback(0);
    bind(listener_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    listen(listener_, 4);
    port_ = PortOf(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() { Finish(); }

  u_short port() const { return port_; }

  // Ends the server (call when the client is done) and gives what it recorded.
  void Finish() {
    if (thread_.joinable()) {
      closesocket(listener_);
      thread_.join();
    }
  }
  const std::vector<std::string>& commands() const { return commands_; }
  const std::vector<std::string>& data() const { return data_; }
  u_short peer_port() const { return peer_port_; }
  bool connected() const { return peer_port_ != 0; }

 private:
  static std::string Verb(const std::string& line) {
    std::string verb = line.substr(0, 4);
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
  }

  std::string Reply(const std::string& verb) const {
    auto it = script_.replies.find(verb);
    if (it != script_.replies.end()) return it->second;
    static const std::map<std::string, std::string> kUsual = {
        {"HELO", "250 hello"},        {"RSET", "250 reset"}, {"MAIL", "250 sender ok"},
        {"RCPT", "250 recipient ok"}, {"DATA", "354 go on"}, {".", "250 queued"},
        {"QUIT", "221 bye"}};
    auto usual = kUsual.find(verb);
    return usual != kUsual.end() ? usual->second : "500 unknown command";
  }

  bool SendText(SOCKET s, const std::string& text) {
    std::string line = text + "\r\n";
    return send(s, line.data(), static_cast<int>(line.size()), 0) == static_cast<int>(line.size());
  }

  // One line without its CR LF; false at the end of the stream.
  static bool ReadLine(SOCKET s, std::string* line) {
    line->clear();
    char c;
    for (;;) {
      int got = recv(s, &c, 1, 0);
      if (got <= 0) return false;
      if (c == '\n') break;
      *line += c;
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

  void Serve() {
    sockaddr_in peer{};
    int size = sizeof peer;
    SOCKET s = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &size);
    if (s == INVALID_SOCKET) return;
    peer_port_ = ntohs(peer.sin_port);
    SendText(s, script_.greeting);
    bool in_data = false;
    std::string line;
    while (ReadLine(s, &line)) {
      if (in_data) {
        if (line == ".") {
          in_data = false;
          SendText(s, Reply("."));
        } else {
          data_.push_back(line);
        }
        continue;
      }
      commands_.push_back(line);
      std::string verb = Verb(line);
      if (verb == script_.reset_on) {
        linger reset{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
        break;
      }
      std::string reply = Reply(verb);
      if (!reply.empty()) SendText(s, reply);
      if (verb == "DATA" && reply.rfind("354", 0) == 0) in_data = true;
      if (verb == "QUIT") break;
    }
    closesocket(s);
  }

  Script script_;
  SOCKET listener_ = INVALID_SOCKET;
  u_short port_ = 0;
  std::thread thread_;
  // Written by the server's thread, read after Finish joined it.
  std::vector<std::string> commands_;
  std::vector<std::string> data_;
  std::atomic<u_short> peer_port_{0};
};

class SmtpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    settings_.relay_host = "127.0.0.1";
    settings_.sleep = [this](DWORD ms) {
      std::lock_guard<std::mutex> guard(lock_);
      waits_.push_back(ms);
    };
  }
  void TearDown() override { WSACleanup(); }

  std::vector<DWORD> Waits() {
    std::lock_guard<std::mutex> guard(lock_);
    return waits_;
  }

  // The data lines the client sends for these texts (before the end of data).
  static std::vector<std::string> ExpectedData(const std::string& subject,
                                               const std::string& recipient,
                                               const std::vector<std::string>& body) {
    std::vector<std::string> lines = {
        "Subject: " + subject, "From: Batch Server <" + UserName() + "@" + LocalHostName() + ">",
        "To: " + recipient, ""};
    lines.insert(lines.end(), body.begin(), body.end());
    return lines;
  }

  SmtpSettings settings_;
  std::mutex lock_;
  std::vector<DWORD> waits_;
};

class SmtpClientWithServer : public SmtpClient {
 protected:
  void SetUp() override {
    SmtpClient::SetUp();
    std::string why;
    if (!mail_test::RecordingSmtpServer::Available(&why)) GTEST_SKIP() << why;
  }

  // Starts a recording server in `mode` and points the settings at it.
  std::unique_ptr<mail_test::RecordingSmtpServer> Start(const std::string& mode) {
    auto server = std::make_unique<mail_test::RecordingSmtpServer>(mode);
    EXPECT_NE(server->port(), 0) << server->error();
    settings_.port = static_cast<WORD>(server->port());
    return server;
  }
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

TEST_F(SmtpClientWithServer, DeliversTheComposedHeaderAndBody) {
  auto server = Start("normal");
  ASSERT_NE(server->port(), 0);
  // Line ends of every kind arrive as one CR LF each; a final line end gives one empty line.
  const char* message = "Job 12.HOST ended.\r\nQueue: night\nbare\rreturn\n";
  ASSERT_EQ(SendJobMail(settings_, "Job 12.HOST", message, "ops@example.invalid"),
            mail::kMailDelivered);
  auto messages = server->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from, UserName() + "@" + LocalHostName());
  EXPECT_EQ(messages[0].recipients, "ops@example.invalid");
  EXPECT_EQ(messages[0].data,
            Joined(ExpectedData("Job 12.HOST", "ops@example.invalid",
                                {"Job 12.HOST ended.", "Queue: night", "bare", "return", ""})));
}

TEST_F(SmtpClientWithServer, LinesBeginningWithADotArriveUnchanged) {
  auto server = Start("normal");
  ASSERT_NE(server->port(), 0);
  const char* message = ".hidden\n..\n.\nend";
  ASSERT_EQ(SendJobMail(settings_, "dots", message, "ops@example.invalid"), mail::kMailDelivered);
  auto messages = server->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data,
            Joined(ExpectedData("dots", "ops@example.invalid", {".hidden", "..", ".", "end"})));
}

TEST_F(SmtpClientWithServer, TemporaryAndPermanentRepliesKeepOrDropTheRecipient) {
  const struct {
    const char* mode;
    int expected;
  } kCases[] = {{"mail451", mail::kMailTryLater}, {"rcpt550", mail::kMailFailed}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    auto server = Start(c.mode);
    ASSERT_NE(server->port(), 0);
    EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), c.expected);
    EXPECT_TRUE(server->Messages().empty());
  }
}

// Each reply is read to its last line, so the next command meets its own reply: continuation
// lines and the rest of a line longer than the limit are passed over.
TEST_F(SmtpClient, ReadsMultiLineAndOverLongRepliesToTheirEnd) {
  ScriptedServer::Script script;
  script.greeting = "220-first greeting line\r\n220-" + std::string(3000, 'x') + "\r\n220 ready";
  script.replies["HELO"] = "250-hello\r\n250-SIZE 1000\r\n250 HELP";
  script.replies["RSET"] = "250 reset done";
  ScriptedServer server(script);
  settings_.port = server.port();
  SOCKET s = INVALID_SOCKET;
  ASSERT_EQ(mail::SmtpOpen(settings_, "127.0.0.1", &s), mail::kSmtpDone);
  std::string text;
  EXPECT_EQ(mail::SmtpCommand(mail::kSmtpRset, "", s, &text), 250);
  EXPECT_EQ(text, " reset done");
  EXPECT_EQ(mail::SmtpCommand(mail::kSmtpVerbCount, "", s, &text), mail::kSmtpBadCommand);
  mail::SmtpQuit(s);
  server.Finish();
  EXPECT_EQ(server.commands(),
            (std::vector<std::string>{"HELO " + LocalHostName(), "RSET", "QUIT"}));
}

// A client that read one line per reply would meet an earlier command's reply at the end of data
// here: a stale 250 instead of the 554.
TEST_F(SmtpClient, DeliversThroughMultiLineRepliesInStep) {
  const struct {
    const char* end_of_data_reply;
    int expected;
  } kCases[] = {{"250-queued\r\n250 as 7", mail::kMailDelivered},
                {"554-rejected\r\n554 for good", mail::kMailFailed}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.end_of_data_reply);
    ScriptedServer::Script script;
    script.greeting = "220-one\r\n220-two\r\n220 three";
    script.replies = {{"HELO", "250-a\r\n250 b"}, {"RSET", "250-c\r\n250 d"},
                      {"MAIL", "250-e\r\n250 f"}, {"RCPT", "250-g\r\n250 h"},
                      {"DATA", "354-i\r\n354 j"}, {".", c.end_of_data_reply}};
    ScriptedServer server(script);
    settings_.port = server.port();
    EXPECT_EQ(SendJobMail(settings_, "s", "body", "ops@example.invalid"), c.expected);
    server.Finish();
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"HELO " + LocalHostName(), "RSET",
                                        "MAIL FROM:<" + UserName() + "@" + LocalHostName() + ">",
                                        "RCPT TO:<ops@example.invalid>", "DATA", "QUIT"}));
    EXPECT_EQ(server.data(), ExpectedData("s", "ops@example.invalid", {"body"}));
  }
}

TEST_F(SmtpClient, AResetConnectionIsForALaterTry) {
  ScriptedServer::Script script;
  script.reset_on = "MAIL";
  ScriptedServer server(script);
  settings_.port = server.port();
  EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), mail::kMailTryLater);
  server.Finish();
  ASSERT_FALSE(server.commands().empty());
  EXPECT_EQ(server.commands().back().substr(0, 4), "MAIL");
}

TEST_F(SmtpClient, AServerThatStopsAnsweringIsLeftForALaterTry) {
  ScriptedServer::Script script;
  script.replies["MAIL"] = "";  // the reply never comes
  ScriptedServer server(script);
  settings_.port = server.port();
  settings_.reply_timeout_ms = 100;
  EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), mail::kMailTryLater);
  server.Finish();
  ASSERT_FALSE(server.commands().empty());
  EXPECT_EQ(server.commands().back().substr(0, 4), "QUIT");
}

TEST_F(SmtpClient, ServerRepliesOfClassFiveFailForGoodOthersLater) {
  const struct {
    const char* verb;
    const char* reply;
    int expected;
  } kCases[] = {
      {"", "554 go away", mail::kMailFailed},  // the greeting
      {"", "421 busy", mail::kMailTryLater},      {"HELO", "550 not you", mail::kMailFailed},
      {"HELO", "451 later", mail::kMailTryLater}, {"RSET", "500 no", mail::kMailFailed},
      {"DATA", "451 later", mail::kMailTryLater}, {".", "552 too big", mail::kMailFailed},
      {".", "451 later", mail::kMailTryLater},    {".", "354 what", mail::kMailTryLater},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.reply);
    ScriptedServer::Script script;
    if (*c.verb)
      script.replies[c.verb] = c.reply;
    else
      script.greeting = c.reply;
    ScriptedServer server(script);
    settings_.port = server.port();
    EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), c.expected);
  }
}

TEST_F(SmtpClient, RefusedConnectionsAreTriedSixTimesThenLeftForLater) {
  SOCKET quiet = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: refused
  sockaddr_in in = Loopback(0);
  ASSERT_EQ(bind(quiet, reinterpret_cast<const sockaddr*>(&in), sizeof in), 0);
  settings_.port = PortOf(quiet);
  EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), mail::kMailTryLater);
  EXPECT_EQ(Waits(), (std::vector<DWORD>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(quiet);
}

// What is refused or decided before any connection is made: the settings point at a port that
// refuses, so an attempt would show as a wait.
TEST_F(SmtpClient, DecidesWithoutConnectingWhereNoConnectionCanHelp) {
  SOCKET quiet = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in = Loopback(0);
  ASSERT_EQ(bind(quiet, reinterpret_cast<const sockaddr*>(&in), sizeof in), 0);
  settings_.port = PortOf(quiet);
  const struct {
    const char* label;
    const char* subject;
    const char* recipient;
    bool relay;
    int expected;
  } kCases[] = {
      {"no at sign, no relay", "s", "nobody", false, mail::kMailFailed},
      {"line feed in the recipient", "s", "a@b\nRCPT TO:<c@d>", true, mail::kMailFailed},
      {"carriage return in the recipient", "s", "a@b\rx", true, mail::kMailFailed},
      {"header in the subject", "s\r\nBcc: all@example.invalid", "a@b", true, mail::kMailFailed},
      {"null subject", nullptr, "a@b", true, mail::kMailFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    SmtpSettings settings = settings_;
    if (!c.relay) settings.relay_host.clear();
    EXPECT_EQ(SendJobMail(settings, c.subject, "m", c.recipient), c.expected);
  }
  {
    SCOPED_TRACE("no local host name");
    ScopedSystemCallFault fault("gethostname", EFAULT);
    EXPECT_EQ(SendJobMail(settings_, "s", "m", "a@b"), mail::kMailTryLater);
  }
  EXPECT_TRUE(Waits().empty());
  closesocket(quiet);
}

// Only the name server's "no such host" drops the recipient; no answer now keeps it.
TEST_F(SmtpClient, OnlyAnAuthoritativeNoSuchHostFailsForGood) {
  const struct {
    int resolver_code;
    int expected;
  } kCases[] = {{kEaiNoName, mail::kMailFailed}, {kEaiAgain, mail::kMailTryLater}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.resolver_code);
    ScopedSystemCallFault fault("getaddrinfo", c.resolver_code);
    EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), c.expected);
  }
}

// A command or data line that cannot be sent is for a later try, whichever it is.
TEST_F(SmtpClient, AFailedSendIsForALaterTry) {
  // The client's sends: HELO, RSET, MAIL, RCPT, DATA, then the data lines.
  for (unsigned nth : {1u, 3u, 5u, 6u, 9u}) {
    SCOPED_TRACE(nth);
    ScriptedServer server({});
    settings_.port = server.port();
    ScopedSystemCallFault fault("send", EPIPE, nth);
    EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), mail::kMailTryLater);
  }
}

TEST_F(SmtpClient, BindsTheFirstFreeLocalPortCountingDown) {
  // Holds two neighbouring ports, P and P - 1, and starts the client at P.
  SOCKET held[2] = {INVALID_SOCKET, INVALID_SOCKET};
  u_short first = 0;
  for (int tries = 0; tries < 50 && first == 0; ++tries) {
    held[0] = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(held[0], reinterpret_cast<const sockaddr*>(&any), sizeof any);
    u_short port = PortOf(held[0]);
    held[1] = socket(AF_INET, SOCK_STREAM, 0);
    any.sin_port = htons(static_cast<u_short>(port - 1));
    if (port > 2000 && bind(held[1], reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
      first = port;
    } else {
      closesocket(held[0]);
      closesocket(held[1]);
    }
  }
  ASSERT_NE(first, 0);
  ScriptedServer server({});
  settings_.port = server.port();
  settings_.first_local_port = first;
  EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), mail::kMailDelivered);
  server.Finish();
  // P - 2 unless another program took it meanwhile; never a port that was held.
  EXPECT_LE(server.peer_port(), first - 2);
  EXPECT_GT(server.peer_port(), first - 511);
  closesocket(held[0]);
  closesocket(held[1]);
}

TEST_F(SmtpClient, FallsBackToAnyPortWithoutThePrivilegeOfLowPorts) {
  ScriptedServer server({});
  settings_.port = server.port();
  ScopedSystemCallFault fault("bind", EACCES);  // as for an ordinary account binding 1023
  EXPECT_EQ(SendJobMail(settings_, "s", "m", "ops@example.invalid"), mail::kMailDelivered);
  server.Finish();
  EXPECT_TRUE(server.connected());
  EXPECT_NE(server.peer_port(), 1023);
}

TEST_F(SmtpClient, SendsADataLineWithItsDotStuffedAndItsLineEnd) {
  ScriptedServer server({});
  settings_.port = server.port();
  SOCKET s = INVALID_SOCKET;
  ASSERT_EQ(mail::SmtpOpen(settings_, "127.0.0.1", &s), mail::kSmtpDone);
  std::string text;
  ASSERT_EQ(mail::SmtpCommand(mail::kSmtpData, "", s, &text), 354);
  std::string long_line(5000, 'y');
  for (std::string line : {std::string("."), std::string(".x"), std::string("a.b"), long_line})
    EXPECT_EQ(mail::SmtpSendDataLine(s, line),
              static_cast<int>(line.size() + (line[0] == '.' ? 3 : 2)));
  send(s, ".\r\n", 3, 0);
  EXPECT_EQ(mail::SmtpReadReply(s, mail::kSmtpDataReplyLimit, &text), 250);
  mail::SmtpQuit(s);
  server.Finish();
  EXPECT_EQ(server.data(), (std::vector<std::string>{"..", "..x", "a.b", long_line}));
}

}  // namespace
