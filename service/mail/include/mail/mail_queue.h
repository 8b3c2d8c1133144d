// The mail queue: notices about jobs are composed into entries under the Mail key (so they outlive
// a restart and a mail server that is down), and one mail thread delivers them, each to every one
// of its recipients, by SMTP or to a computer's event log, retrying what could not go yet.
//
// Locks: the mail lock guards the enumeration of the Mail key, the creation of an entry with its
// values and the thread state; deliveries run without it. Callers (job threads, the main loop)
// never wait for a delivery.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mail/smtp_client.h"
#include "platform/registry.h"
#include "platform/types.h"

class BatchJob;

namespace mail {

// The notification kinds, with the job Flags bit each needs (kind 0 needs none).
enum MailKind : int {
  kMailPlain = 0,       // letter I
  kMailJobBegan = 1,    // letter B, flag 0x10
  kMailJobEnded = 2,    // letter E, flag 0x20
  kMailJobAborted = 3,  // letter A, flag 0x40
};

// The thread state.
constexpr int kMailNotStarted = 0;
constexpr int kMailIdle = 1;
constexpr int kMailThreadRunning = 2;

// What the service leaves at its defaults and tests change (before StartMail).
struct MailOptions {
  // Wait between rescans while some entry could not be delivered.
  DWORD rescan_interval_ms = 60000;
  // The mail server's port.
  WORD smtp_port = 25;
  // The longest StopMail waits for a mail thread in the middle of a delivery; a thread still busy
  // then is left to end on its own and releases the mail state itself.
  DWORD stop_wait_ms = 5000;
  // The waits between connection attempts; empty: waits that end at once when the mail stops.
  std::function<void(DWORD milliseconds)> connect_sleep;
  // Called by the mail thread, without the mail lock, once a scan that saw no entry has ended and
  // just before the thread ends (tests queue a notice there).
  std::function<void()> empty_scan_ended;
};
void SetMailOptions(const MailOptions& options);

// Starts the mail queue: creates or opens SOFTWARE\Corvath\Batch Service\Mail, reads the relay
// host (SMTPhost), starts the socket library and kicks the mail thread, which delivers what was
// left. FALSE with the last error when the mail was started already or the key cannot be opened.
BOOL StartMail();

// Stops the mail queue: the mail thread is told to end (a wait between connection attempts or
// between rescans ends at once) and waited for up to stop_wait_ms; the key, the lock and the
// socket library are released once it has ended. Nothing when the mail is not started.
void StopMail();

// Composes one notice of `kind` about `job` and stores it as an entry named counter, kind letter
// and job id, then kicks the mail thread. `extra`, when given, is appended to the message. TRUE
// also when nothing is to be sent (no MailNames, or kinds 1 to 3 without their Flags bit). FALSE
// with the last error when the mail is not started (ERROR_SERVICE_NOT_ACTIVE), the entry cannot be
// created, or the counter characters 0-9 and A-Z are all taken (ERROR_ALREADY_EXISTS).
BOOL QueueJobMail(const BatchJob& job, int kind, const char* extra);

// Starts the mail thread when the mail is started and the thread idle; a running thread that
// waits for its rescan after a failure rescans at once instead.
void KickMailThread();

// The thread state (kMailNotStarted, kMailIdle, kMailThreadRunning).
int MailThreadState();

// ---- Delivery (the mail thread's; declared for its tests) --------------------------------------

// Delivers the entry `entry` (opened with read and write access) to each of its recipients: TRUE
// when the entry is finished (every recipient served or dropped, or no recipient), FALSE when it
// stays (a value cannot be read, or some recipient is to be tried again, which alone is written
// back). A recipient that fails for good is reported (kEventMailFailed) and dropped.
BOOL DeliverMailEntry(HKEY entry, const SmtpSettings& settings);

// Writes `message` to the event log of `computer` ("\\name"), or to the local one when that
// cannot be opened: kMailDelivered, kMailTryLater, or kMailFailed when access is denied.
int NotifyEventLog(const char* subject, const char* message, const char* computer);

}  // namespace mail
