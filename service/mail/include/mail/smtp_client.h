// The SMTP client of the mail notices: one notice to one address per connection, to the relay
// host or the address's own mail host, with a fixed command sequence (RSET, MAIL, RCPT, DATA,
// the data lines, QUIT). Only the mail thread calls it, one delivery at a time; the caller starts
// and ends the socket library (WSAStartup, WSACleanup). Calls block; a failure leaves the WSA
// code of its cause in the last error where a socket call failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "platform/winsock.h"

namespace mail {

// Results of SendJobMail.
constexpr int kMailDelivered = 0;
constexpr int kMailTryLater = 1;  // the recipient stays queued
constexpr int kMailFailed = 2;    // the recipient is dropped

// Results of the inner steps.
constexpr int kSmtpDone = 0;
constexpr int kSmtpTemporary = -1;
constexpr int kSmtpPermanent = -2;

// The command table: SmtpCommand's index.
enum SmtpVerb {
  kSmtpNoop = 0,
  kSmtpHelo = 1,
  kSmtpMail = 2,
  kSmtpRcpt = 3,
  kSmtpData = 4,
  kSmtpSend = 5,
  kSmtpSoml = 6,
  kSmtpSaml = 7,
  kSmtpRset = 8,
  kSmtpVrfy = 9,
  kSmtpExpn = 10,
  kSmtpHelp = 11,
  kSmtpTurn = 12,
  kSmtpQuit = 13,
};
constexpr int kSmtpVerbCount = 14;

// Substitute reply code of SmtpCommand for an index outside the table (nothing is sent).
constexpr int kSmtpBadCommand = 502;
// Reply lines are read up to this many bytes with their NUL, the reply to the end of data one more.
constexpr int kSmtpReplyLimit = 2047;
constexpr int kSmtpDataReplyLimit = 2048;

struct SmtpSettings {
  // The relay host (the SMTPhost setting); empty: the host after the recipient's "@".
  std::string relay_host;
  // The mail server's port.
  WORD port = 25;
  // The local port tried first; it is lowered while taken, down to first_local_port - 510. A port
  // that cannot be bound for want of the privilege gives way to any free port.
  WORD first_local_port = 1023;
  // The longest wait for a reply or for a send to go out, in milliseconds: a server that stops
  // answering leaves the notice for a later try instead of holding the mail thread.
  DWORD reply_timeout_ms = 5 * 60 * 1000;
  // Waits between connection attempts (1, 2, 4, 8 and 16 seconds); empty: Sleep.
  std::function<void(DWORD milliseconds)> sleep;
};

// Delivers `message` with `subject` to `recipient`: kMailDelivered, kMailTryLater or kMailFailed.
// Refused with kMailFailed before any connection: a null argument, a recipient or subject with a
// carriage return or line feed (they would add header lines), a recipient without "@" when no
// relay host is set. kMailFailed after a connection only on an authoritative "no such host"
// (WSAHOST_NOT_FOUND) or a class-5 reply of the server; everything else that fails (a resolver
// with no answer now, refused or reset connections, a reply that cannot be read, a failed send,
// no local host or user name) is kMailTryLater.
int SendJobMail(const SmtpSettings& settings, const char* subject, const char* message,
                const char* recipient);

// Connects to `host` (SmtpConnect), reads the greeting and says HELO with this computer's host
// name: kSmtpDone with *socket connected, or kSmtpTemporary / kSmtpPermanent with the connection
// closed. A greeting or HELO reply of class 5 is permanent; class 4, any other class and no reply
// are temporary; so is a host name that cannot be read (before any connection is made).
int SmtpOpen(const SmtpSettings& settings, const char* host, SOCKET* socket);

// Resolves `host` and connects to its first address from a local port counted down from
// settings.first_local_port: kSmtpDone with *socket, kSmtpPermanent for a null host or one the
// name server says does not exist, kSmtpTemporary otherwise (no free local port, refused six
// times with waits of 1, 2, 4, 8 and 16 seconds between the tries, other errors).
int SmtpConnect(const SmtpSettings& settings, const char* host, SOCKET* socket);

// Sends the verb of `index` followed by `argument` (which brings its own leading space) as one
// line and reads the whole reply: its code, kSmtpBadCommand for an index outside the table, or -1
// when the line could not be sent or no reply could be read. `reply`, when given, receives the
// reply's last line from its fourth character on.
int SmtpCommand(int index, const char* argument, SOCKET socket, std::string* reply);

// Reads one reply to its last line: continuation lines ("250-...") and the rest of a line longer
// than `limit` - 1 bytes are read and passed over. The last line's code, or -1 when the connection
// failed or closed before a reply; `text`, when given, receives the last line from its fourth
// character on.
int SmtpReadReply(SOCKET socket, int limit, std::string* text);

// RSET, MAIL FROM the service's account at this host, RCPT TO `recipient`, DATA, the header
// lines "Subject:", "From: Batch Server <user@host>" and "To:", one empty line, the message's
// lines and the end of data: kSmtpDone, kSmtpTemporary or kSmtpPermanent (as SendJobMail).
// Message lines end at a line feed, a carriage return and line feed, or a lone carriage return;
// the text after the last line end is one more line (empty when the message ends with a line end).
int SmtpSendMessage(SOCKET socket, const char* recipient, const char* subject, const char* message);

// Sends `line` and a carriage return and line feed in one send, with one more "." in front when it
// begins with ".": send's result.
int SmtpSendDataLine(SOCKET socket, std::string_view line);

// Receives one byte at a time into `buffer` until a line feed has been stored or `limit` - 1 bytes
// have arrived; a closed connection ends the line where it stands. The line feed and a carriage
// return right before it become NULs, and the text always ends with a NUL. The bytes received, or
// -1 when a receive failed.
int SmtpReadLine(SOCKET socket, char* buffer, int limit);

// QUIT (its reply read and passed over), then shutdown of both directions and closesocket.
void SmtpQuit(SOCKET socket);

}  // namespace mail
