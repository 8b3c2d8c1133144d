// Test helper: a recording mail server (python3-aiosmtpd, tests/smtp_recorder.py) started on a
// free loopback port for one test, and the messages it has taken. Its file includes no socket
// declarations, so tests that use the platform's sockets can include it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mail_test {

struct RecordedMessage {
  std::string from;        // the MAIL FROM address
  std::string recipients;  // the RCPT TO addresses, one a line
  std::string data;        // the data as received, dots of stuffed lines removed
};

class RecordingSmtpServer {
 public:
  // Whether python3 with aiosmtpd is there; *why says what is missing when not.
  static bool Available(std::string* why);

  // Starts the server: `mode` is "normal", "mail451" or "rcpt550" (see smtp_recorder.py).
  explicit RecordingSmtpServer(const std::string& mode);
  // The same on `port` of the loopback interface of the network namespace `network_namespace`
  // (made by the test, which must be the superuser).
  RecordingSmtpServer(const std::string& mode, const std::string& network_namespace, int port);
  ~RecordingSmtpServer();
  RecordingSmtpServer(const RecordingSmtpServer&) = delete;
  RecordingSmtpServer& operator=(const RecordingSmtpServer&) = delete;

  // The port it listens on; 0 when it did not start (error() says why).
  int port() const;
  std::string error() const;

  // The messages taken so far, in the order they came.
  std::vector<RecordedMessage> Messages() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mail_test
