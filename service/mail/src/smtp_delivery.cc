// One delivery: the checks made before any connection (header texts without line ends, a mail
// host to ask), the greeting and HELO, and the message's command sequence and data lines. Only an
// authoritative "no such host" and a real class-5 reply fail for good; anything else that goes
// wrong is for a later try.
#include <cstring>
#include <string>
#include <string_view>

#include "mail/smtp_client.h"
#include "platform/system.h"

namespace mail {
namespace {

constexpr int kHostNameSize = 1023;
constexpr int kUserNameSize = 1024;

bool HasLineEnd(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// This computer's host name and the service account's user name.
bool LocalIdentity(std::string* user, std::string* host) {
  char host_name[kHostNameSize];
  if (gethostname(host_name, kHostNameSize) != 0) return false;
  char user_name[kUserNameSize];
  DWORD size = kUserNameSize;
  if (!GetUserNameA(user_name, &size)) return false;
  *host = host_name;
  *user = user_name;
  return true;
}

// A reply's class as a step's result: class 4 and no reply at all are temporary, class 5
// permanent, anything else lets the dialogue go on (kSmtpDone).
int StepResult(int code) {
  if (code < 0 || code / 100 == 4) return kSmtpTemporary;
  if (code / 100 == 5) return kSmtpPermanent;
  return kSmtpDone;
}

void Close(SOCKET socket) {
  shutdown(socket, SD_BOTH);
  closesocket(socket);
}

// Sends the data lines of the header and of `message`: -1 when a send failed.
int SendData(SOCKET socket, const std::string& user, const std::string& host, const char* recipient,
             const char* subject, std::string_view message) {
  const std::string header[] = {
      std::string("Subject: ") + subject, "From: Batch Server <" + user + "@" + host + ">",
      std::string("To: ") + recipient,
      "",  // the one empty line between the header and the body
  };
  for (const std::string& line : header)
    if (SmtpSendDataLine(socket, line) < 0) return -1;
  size_t start = 0;
  for (;;) {
    size_t end = message.find_first_of("\r\n", start);
    if (end == message.npos) break;
    if (SmtpSendDataLine(socket, message.substr(start, end - start)) < 0) return -1;
    start = end + 1;
    if (message[end] == '\r' && start < message.size() && message[start] == '\n') ++start;
  }
  return SmtpSendDataLine(socket, message.substr(start)) < 0 ? -1 : 0;
}

}  // namespace

int SendJobMail(const SmtpSettings& settings, const char* subject, const char* message,
                const char* recipient) {
  if (!subject || !message || !recipient) return kMailFailed;
  if (HasLineEnd(recipient) || HasLineEnd(subject)) return kMailFailed;
  std::string host;
  if (!settings.relay_host.empty()) {
    host = settings.relay_host;
  } else {
    const char* at = std::strchr(recipient, '@');
    if (!at) return kMailFailed;
    host = at + 1;
  }
  std::string user, local_host;
  if (!LocalIdentity(&user, &local_host)) return kMailTryLater;
  if (HasLineEnd(user) || HasLineEnd(local_host)) return kMailFailed;

  SOCKET socket = INVALID_SOCKET;
  int opened = SmtpOpen(settings, host.c_str(), &socket);
  if (opened != kSmtpDone) return opened == kSmtpPermanent ? kMailFailed : kMailTryLater;
  int sent = SmtpSendMessage(socket, recipient, subject, message);
  SmtpQuit(socket);
  return -sent;
}

int SmtpOpen(const SmtpSettings& settings, const char* host, SOCKET* result) {
  char local_name[kHostNameSize];
  // Without its own name the client cannot introduce itself; that says nothing about the
  // recipient, so the notice waits for a later try.
  if (gethostname(local_name, kHostNameSize) != 0) return kSmtpTemporary;
  const std::string helo_argument = std::string(" ") + local_name;

  SOCKET socket = INVALID_SOCKET;
  int connected = SmtpConnect(settings, host, &socket);
  if (connected != kSmtpDone) return connected;
  int greeting = SmtpReadReply(socket, kSmtpReplyLimit, nullptr);
  int outcome;
  if (greeting < 0) {
    outcome = kSmtpTemporary;
  } else if (greeting / 100 == 2) {
    int code = SmtpCommand(kSmtpHelo, helo_argument.c_str(), socket, nullptr);
    outcome = code >= 0 && code / 100 == 2   ? kSmtpDone
              : code >= 0 && code / 100 == 5 ? kSmtpPermanent
                                             : kSmtpTemporary;
  } else {
    outcome = greeting / 100 == 5 ? kSmtpPermanent : kSmtpTemporary;
  }
  if (outcome != kSmtpDone) {
    Close(socket);
    return outcome;
  }
  *result = socket;
  return kSmtpDone;
}

int SmtpSendMessage(SOCKET socket, const char* recipient, const char* subject,
                    const char* message) {
  if (!recipient || !subject || !message) return kSmtpPermanent;
  if (HasLineEnd(recipient) || HasLineEnd(subject)) return kSmtpPermanent;
  int step = StepResult(SmtpCommand(kSmtpRset, "", socket, nullptr));
  if (step != kSmtpDone) return step;
  std::string user, host;
  if (!LocalIdentity(&user, &host)) return kSmtpTemporary;
  if (HasLineEnd(user) || HasLineEnd(host)) return kSmtpPermanent;
  const std::string from = " FROM:<" + user + "@" + host + ">";
  step = StepResult(SmtpCommand(kSmtpMail, from.c_str(), socket, nullptr));
  if (step != kSmtpDone) return step;
  const std::string to = std::string(" TO:<") + recipient + ">";
  step = StepResult(SmtpCommand(kSmtpRcpt, to.c_str(), socket, nullptr));
  if (step != kSmtpDone) return step;
  step = StepResult(SmtpCommand(kSmtpData, "", socket, nullptr));
  if (step != kSmtpDone) return step;

  // The end of data is sent as it is, not as a data line. After a failed send the server may be
  // waiting inside the data for the rest of a line: the connection cannot carry a QUIT any more.
  if (SendData(socket, user, host, recipient, subject, message) < 0 ||
      send(socket, ".\r\n", 3, 0) < 1) {
    shutdown(socket, SD_BOTH);
    return kSmtpTemporary;
  }
  int code = SmtpReadReply(socket, kSmtpDataReplyLimit, nullptr);
  if (code < 0) return kSmtpTemporary;
  if (code / 100 == 2) return kSmtpDone;
  return code / 100 == 5 ? kSmtpPermanent : kSmtpTemporary;
}

}  // namespace mail
