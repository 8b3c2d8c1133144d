// The HTTP side of the web program served in process with a fixed snapshot: content types and
// the policy of every reply, the methods and paths it refuses, and hostile clients (a huge
// header, a body, thousands of idle connections) that are refused or bounded while another
// client is still served.
#include "http_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "page.h"
#include "sample_snapshot.h"
#include "testing/http_probe.h"

namespace {

using qweb_test::Exchange;
using qweb_test::Get;
using qweb_test::HttpAnswer;

// Runs a real WebServer in the test's own process over one snapshot that does not change, so the
// tests speak to it through sockets as a browser would.
class Served : public testing::Test {
 protected:
  void SetUp() override {
    snapshot_ = std::make_shared<const qweb::Snapshot>(qweb_test::SampleSnapshot());
    server_ = std::make_unique<qweb::WebServer>([this] { return snapshot_; });
    qweb::ListenAddress address;
    // Port 0 lets the system choose a free port, so that tests can run side by side; port() then
    // tells which one it was.
    address.port = 0;
    std::string problem;
    // A fatal failure in SetUp keeps the test body from running against a server that never
    // started.
    ASSERT_TRUE(server_->Start(address, &problem)) << problem;
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Whether the page is still served, as a well-behaved client asks for it.
  void ExpectPageServed() {
    HttpAnswer page = Get(port_, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Batch server status"), std::string::npos);
  }

  std::shared_ptr<const qweb::Snapshot> snapshot_;
  // The server's callback reads `snapshot_` through `this`. Members are destroyed in reverse
  // order, so the server must stay declared after the snapshot in order to go first.
  std::unique_ptr<qweb::WebServer> server_;
  unsigned short port_ = 0;
};

// The nonce is taken from the policy header and then looked for in the page, because a browser
// runs a script only when the two agree.
TEST_F(Served, ThePageNamesItsNonceInItsPolicyAndAllowsNoOtherSource) {
  HttpAnswer page = Get(port_, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  std::string policy = page.Header("Content-Security-Policy");
  std::smatch nonce;
  ASSERT_TRUE(
      std::regex_search(policy, nonce, std::regex("script-src 'nonce-([A-Za-z0-9+/]{24})'")))
      << policy;
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  // Rules out 'unsafe-inline' and 'unsafe-eval', and the next two lines rule out sources given by
  // address or wildcard.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  EXPECT_EQ(policy.find("http"), std::string::npos);
  EXPECT_EQ(policy.find("*"), std::string::npos);
  // Every script and style element carries the nonce; the page loads nothing by address.
  std::string body = page.body;
  for (const char* tag : {"<script", "<style"}) {
    // Compares the tag's name, the 8 characters of ` nonce="` and the 24 of the nonce, which makes
    // 7 + 8 + 24 = 39 for "<script". An element added without the nonce fails here before a
    // browser silently ignores it.
    for (size_t at = body.find(tag); at != std::string::npos; at = body.find(tag, at + 1))
      EXPECT_EQ(body.compare(at, std::strlen(tag) + 8 + 24,
                             std::string(tag) + " nonce=\"" + nonce[1].str()),
                0);
  }
  EXPECT_EQ(body.find("src="), std::string::npos);
  EXPECT_EQ(body.find("href="), std::string::npos);
  // A nonce covers style elements but not style attributes, so under this policy an inline
  // attribute would have no effect.
  EXPECT_EQ(body.find("style=\""), std::string::npos);
  HttpAnswer again = Get(port_, "/");
  EXPECT_NE(again.Header("Content-Security-Policy"), policy) << "a nonce is used once";
}

TEST_F(Served, DocumentsAreJsonAndEveryOtherPathOrMethodIsRefused) {
  // Alice owns three sample jobs and one of them runs, so both filters have to reach the document
  // for a single job to come back.
  HttpAnswer jobs = Get(port_, "/api/jobs?owner=alice&state=running");
  ASSERT_EQ(jobs.status, 200);
  EXPECT_EQ(jobs.Header("Content-Type"), "application/json; charset=utf-8");
  // JSON has no scripts to admit, so its policy carries no nonce.
  EXPECT_EQ(jobs.Header("Content-Security-Policy").find("nonce"), std::string::npos);
  nlohmann::json listed = nlohmann::json::parse(jobs.body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "1.HOST");
  EXPECT_EQ(Get(port_, "/api/queues/Night").status, 200);

  // A path that climbs with ".." is refused with 400, written plainly or percent-encoded, while a
  // harmless path that names nothing gets 404. Other methods get 405 even on paths that exist.
  struct Case {
    std::string request_line;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1", 405},
      {"PUT /api/jobs HTTP/1.1", 405},
      {"DELETE /api/jobs/1.HOST HTTP/1.1", 405},
      {"OPTIONS / HTTP/1.1", 405},
      {"GET /../../etc/passwd HTTP/1.1", 400},
      {"GET /api/../../etc/passwd HTTP/1.1", 400},
      {"GET /%2e%2e/etc/passwd HTTP/1.1", 400},
      {"GET /api/jobs/..%2f..%2fetc HTTP/1.1", 400},
      {"GET /etc/passwd HTTP/1.1", 404},
      {"GET /tools/ HTTP/1.1", 404},
      {"GET /api/nothing HTTP/1.1", 404},
      {"GET /api/queues/None HTTP/1.1", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_line);
    HttpAnswer answer =
        Exchange(port_, c.request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, c.status) << answer.head;
    // Refusals must carry the policy header as well, not just successful replies.
    EXPECT_NE(answer.Header("Content-Security-Policy"), "");
    // "root:" is how a password file usually begins, so finding it would mean that a path had
    // reached the disk.
    EXPECT_EQ(answer.body.find("root:"), std::string::npos);
    // HTTP requires a 405 reply to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(answer.Header("Allow"), "GET, HEAD");
    }
  }
  // HEAD must give the status and content type of a GET with no body after them.
  HttpAnswer head = Get(port_, "/api/status", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/json; charset=utf-8");
}

// Both requests go out together before any answer is read. The first leaves the connection open
// and the second closes it, which ends the exchange. What follows the first head, including the
// second answer's own head, therefore lands in `both.body`.
TEST_F(Served, OneConnectionCarriesSeveralRequests) {
  HttpAnswer both =
      Exchange(port_,
               "GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
               "GET /api/queues HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(both.Header("Connection"), "");
  // The blank line ends the second head, so the queue array must follow it directly. "admission"
  // comes first because the JSON library writes members in alphabetical order.
  EXPECT_NE(both.body.find("\r\n\r\n[{\"admission\":\"open\""), std::string::npos) << both.body;
  EXPECT_NE(both.body.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(Served, AHugeHeaderOrABodyIsRefusedAndThePageStaysServed) {
  // One header of 1 MiB tests the size of a single line; the 20,000 short ones below reach the
  // bound by their number. Both end in 431, while an overlong request target has its own status,
  // 414.
  std::string huge = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(1 << 20, 'a') +
                     "\r\nConnection: close\r\n\r\n";
  HttpAnswer refused = Exchange(port_, huge);
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.body.find("Batch server status"), std::string::npos);
  std::string many_headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 20000; ++i) many_headers += "X-H" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(Exchange(port_, many_headers + "\r\n").status, 431);
  EXPECT_EQ(
      Exchange(port_, "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
          .status,
      414);
  std::string post =
      "POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n"
      "Connection: close\r\n\r\n" +
      std::string(1 << 20, 'x');
  // The method is judged before the body: this POST gets 405 and not 413, though it carries 1 MiB.
  EXPECT_EQ(Exchange(port_, post).status, 405);
  // Even five bytes of body on a GET are refused, since no document here takes one.
  HttpAnswer get_body =
      Exchange(port_,
               "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
               "Connection: close\r\n\r\nhello");
  EXPECT_EQ(get_body.status, 413);
  ExpectPageServed();
}

TEST_F(Served, TwoThousandIdleConnectionsFromOneAddressDoNotKeepOthersOut) {
  // The idle clients come from 127.0.0.2; the one that wants the page from 127.0.0.1.
  ASSERT_TRUE(qweb_test::AllowOpenFiles(2200)) << "needs 2,200 open descriptors";
  std::vector<int> idle;
  int refused_at_once = 0;
  for (int i = 0; i < 2000; ++i) {
    // The kernel completes a connection before the server accepts it, so connecting succeeds even
    // for clients the server will then close.
    int fd = qweb_test::Connect(port_, "127.0.0.2");
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), 2000u);
  ExpectPageServed();
  HttpAnswer status = Get(port_, "/api/status");
  EXPECT_EQ(status.status, 200);
  // The server keeps at most its per-address bound of them: the others are closed by it.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    // A readable socket whose recv gives 0 or an error has been closed or reset by the server.
    // Polling with a time of 0 keeps the loop from waiting on connections that are still open.
    if (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++refused_at_once;
  }
  // Connections the server has not accepted yet are still in its backlog; wait for it to close
  // what it accepts past the bound, with a generous limit.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open = static_cast<int>(idle.size()) - refused_at_once;
  while (open > static_cast<int>(qweb::ServerLimits{}.per_address) &&
         std::chrono::steady_clock::now() < until) {
    // Each round counts afresh, since the server may have closed more connections in the meantime.
    // MSG_PEEK leaves waiting bytes in place, so a look does not change what the next round sees.
    open = 0;
    for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      bool closed = ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
      if (!closed) ++open;
    }
    if (open > static_cast<int>(qweb::ServerLimits{}.per_address))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Checked again after the loop, because the loop also ends when its minute runs out.
  EXPECT_LE(open, static_cast<int>(qweb::ServerLimits{}.per_address));
  ExpectPageServed();
  for (int fd : idle) ::close(fd);
}

TEST_F(Served, AnIdleConnectionIsClosedAfterItsTimeOut) {
  qweb::ServerLimits limits;
  limits.idle_seconds = 1;
  // A second server is needed because limits are given at construction and the fixture's server
  // has the defaults.
  qweb::WebServer quick([this] { return snapshot_; }, limits);
  qweb::ListenAddress address;
  address.port = 0;
  std::string problem;
  ASSERT_TRUE(quick.Start(address, &problem)) << problem;
  int fd = qweb_test::Connect(quick.port());
  ASSERT_GE(fd, 0);
  // Closed by the server, not by this wait's bound: recv sees the end.
  pollfd p{fd, POLLIN, 0};
  // The wait may last a minute although the limit is one second, so a slow machine does not fail
  // the test.
  ASSERT_GT(::poll(&p, 1, 60000), 0);
  char byte;
  // Zero is an orderly end with no bytes before it, so the server sends no reply to a client that
  // asked nothing.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST_F(Served, ThePageIsServedOnIPv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // Creating the socket is not proof enough: a system may know IPv6 and have no ::1 address.
  // Binding to it, with port 0, settles the question.
  bool has_ipv6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) ::close(probe);
  if (!has_ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback";

  qweb::WebServer six([this] { return snapshot_; });
  qweb::ListenAddress address;
  std::string problem;
  // Goes through the parser, so that the bracketed form is tested together with the listening
  // socket it leads to.
  ASSERT_TRUE(qweb::ParseListenAddress("[::1]:0", &address, &problem)) << problem;
  ASSERT_TRUE(six.Start(address, &problem)) << problem;
  ASSERT_NE(six.port(), 0);

  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Reuses the probe's address and changes only its port, which must be in network byte order.
  loopback.sin6_port = htons(six.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  // "Connection: close" makes the server end the stream, and that end is what stops the receiving
  // loop below.
  const std::string request = "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  ::close(fd);
  // rfind with position 0 can match only at the start, so this asks whether the answer begins with
  // the status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Batch server status"), std::string::npos);
}

}  // namespace
