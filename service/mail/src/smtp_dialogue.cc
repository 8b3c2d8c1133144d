// The SMTP dialogue's lines: reading a reply to its last line (continuation lines and the rest of
// an over-long line included, so the next command meets its own reply), sending a command or a
// data line as one send, and ending a session.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mail/smtp_client.h"

namespace mail {
namespace {

// The command table, by SmtpVerb.
constexpr const char* kVerbs[kSmtpVerbCount] = {"NOOP", "HELO", "MAIL", "RCPT", "DATA",
                                                "SEND", "SOML", "SAML", "RSET", "VRFY",
                                                "EXPN", "HELP", "TURN", "QUIT"};

// SmtpReadLine, also telling whether the line ended with its line feed.
int ReadLine(SOCKET socket, char* buffer, int limit, bool* ended) {
  *ended = false;
  if (!buffer || limit < 1) return 0;
  int count = 0;
  while (count < limit - 1) {
    int got = recv(socket, buffer + count, 1, 0);
    if (got < 0) {
      buffer[count] = '\0';
      return -1;
    }
    if (got == 0) break;
    if (buffer[count++] == '\n') {
      *ended = true;
      break;
    }
  }
  buffer[count] = '\0';
  if (*ended) {
    buffer[count - 1] = '\0';
    if (count >= 2 && buffer[count - 2] == '\r') buffer[count - 2] = '\0';
  }
  return count;
}

bool IsContinuation(const char* line) { return std::strlen(line) >= 4 && line[3] == '-'; }

}  // namespace

int SmtpReadLine(SOCKET socket, char* buffer, int limit) {
  bool ended;
  return ReadLine(socket, buffer, limit, &ended);
}

int SmtpReadReply(SOCKET socket, int limit, std::string* text) {
  std::vector<char> line(static_cast<size_t>(limit > 4 ? limit : 4));
  std::vector<char> rest(line.size());
  for (;;) {
    bool ended;
    int got = ReadLine(socket, line.data(), static_cast<int>(line.size()), &ended);
    if (got < 0) return -1;
    if (got == 0) {
      SetLastError(WSAECONNABORTED);  // the server closed the connection before its reply
      return -1;
    }
    // Passes over the rest of a line longer than the limit.
    while (!ended) {
      int more = ReadLine(socket, rest.data(), static_cast<int>(rest.size()), &ended);
      if (more < 0) return -1;
      if (more == 0) break;
    }
    if (IsContinuation(line.data())) continue;
    if (text) *text = std::strlen(line.data()) > 3 ? line.data() + 3 : "";
    return std::atoi(line.data());
  }
}

int SmtpCommand(int index, const char* argument, SOCKET socket, std::string* reply) {
  if (index < 0 || index >= kSmtpVerbCount) return kSmtpBadCommand;
  std::string line = kVerbs[index];
  if (argument) line += argument;
  line += "\r\n";
  if (send(socket, line.data(), static_cast<int>(line.size()), 0) < 1) return -1;
  return SmtpReadReply(socket, kSmtpReplyLimit, reply);
}

int SmtpSendDataLine(SOCKET socket, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 3);
  if (!line.empty() && line.front() == '.') text += '.';
  text.append(line);
  text += "\r\n";
  return send(socket, text.data(), static_cast<int>(text.size()), 0);
}

void SmtpQuit(SOCKET socket) {
  SmtpCommand(kSmtpQuit, "", socket, nullptr);
  shutdown(socket, SD_BOTH);
  closesocket(socket);
}

}  // namespace mail
