// The mail queue's state, its start and stop, the mail thread with its rescans, and the
// composition of an entry (QueueJobMail).
#include "mail/mail_queue.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host/batch_server.h"
#include "host/event_report.h"
#include "host/status_text.h"
#include "job/batch_job.h"
#include "platform/error.h"
#include "platform/system.h"
#include "platform/time.h"
#include "platform/winsock.h"
#include "ucstring/user_text.h"

namespace mail {
namespace {

constexpr char kMailKeyName[] = "\\Mail";
constexpr char kSmtpHostValue[] = "SMTPhost";
constexpr DWORD kEntryNameChars = 270;

// qardenres strings of the composition.
constexpr UINT kSubjectString = 30;
constexpr UINT kHeadString = 35;
constexpr UINT kErrorHeadingString = 74;

struct KindTexts {
  char letter;
  DWORD flag;
  UINT subject_suffix;
  UINT body_line;
  UINT closing_line;
};
constexpr KindTexts kKinds[] = {
    {'I', 0, 31, 36, 42},
    {'B', 0x10, 32, 37, 42},
    {'E', 0x20, 33, 38, 42},
    {'A', 0x40, 34, 39, 41},  // 40 instead of 41 when the job is exiting
};
constexpr UINT kAbortedExitingClosing = 40;

// One start of the mail queue. The mail thread holds it too, so a thread that outlives a bounded
// StopMail still finds its state, and the last holder releases it.
struct MailState {
  std::mutex lock;                  // the mail lock
  std::condition_variable changed;  // enabled cleared, thread ended
  bool enabled = true;
  // A notice was queued while the thread was running: its wait for the rescan ends at once.
  bool kicked = false;
  int thread_state = kMailNotStarted;
  HKEY queue_key = nullptr;
  std::string relay_host;
  bool sockets_started = false;
  MailOptions options;

  ~MailState() {
    if (queue_key) RegCloseKey(queue_key);
    if (sockets_started) WSACleanup();
  }

  // Waits `ms` or until the mail stops: whether the mail is still enabled.
  bool WaitWhileEnabled(DWORD ms) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !enabled; });
    return enabled;
  }
  // The wait between passes: `ms`, or until the mail stops or a notice is queued. Whether the
  // mail is still enabled.
  bool WaitToRescan(DWORD ms) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !enabled || kicked; });
    return enabled;
  }
  bool Enabled() {
    std::lock_guard<std::mutex> hold(lock);
    return enabled;
  }
};

std::mutex g_current_lock;  // guards g_current and g_options
std::shared_ptr<MailState> g_current;
MailOptions g_options;

std::shared_ptr<MailState> Current() {
  std::lock_guard<std::mutex> hold(g_current_lock);
  return g_current;
}

SmtpSettings SettingsOf(const std::shared_ptr<MailState>& state) {
  SmtpSettings settings;
  settings.relay_host = state->relay_host;
  settings.port = state->options.smtp_port;
  if (state->options.connect_sleep) {
    settings.sleep = state->options.connect_sleep;
    return settings;
  }
  // The waits between connection attempts end at once when the mail stops.
  std::weak_ptr<MailState> weak = state;
  settings.sleep = [weak](DWORD ms) {
    if (auto held = weak.lock()) held->WaitWhileEnabled(ms);
  };
  return settings;
}

void RunMailThread(std::shared_ptr<MailState> state) {
  const SmtpSettings settings = SettingsOf(state);
  for (;;) {
    DWORD position = 0;
    DWORD failures = 0;
    {
      // A notice queued from here on is seen by this pass or wakes the wait after it.
      std::lock_guard<std::mutex> hold(state->lock);
      state->kicked = false;
    }
    for (;;) {
      std::unique_lock<std::mutex> hold(state->lock);
      if (!state->enabled) {
        state->thread_state = kMailIdle;
        state->changed.notify_all();
        return;
      }
      char name[kEntryNameChars];
      DWORD name_size = sizeof(name);
      LONG result = RegEnumKeyExA(state->queue_key, position, name, &name_size, nullptr, nullptr,
                                  nullptr, nullptr);
      if (result != ERROR_SUCCESS) {
        if (result != ERROR_NO_MORE_ITEMS) ++failures;
        if (failures == 0) {
          // Idle under the same hold as the scan that saw nothing: an entry made before this is
          // seen by the scan, one made after it finds the thread idle and starts a new one.
          state->thread_state = kMailIdle;
          state->changed.notify_all();
          hold.unlock();
          if (state->options.empty_scan_ended) state->options.empty_scan_ended();
          return;
        }
        break;
      }
      HKEY entry = nullptr;
      result = RegOpenKeyExA(state->queue_key, name, 0, KEY_READ | KEY_WRITE, &entry);
      hold.unlock();
      if (result != ERROR_SUCCESS) {
        // Counted, so the queue is scanned again rather than left with an entry nobody visits.
        ++position;
        ++failures;
        continue;
      }
      BOOL finished = DeliverMailEntry(entry, settings);
      RegCloseKey(entry);
      if (finished) {
        hold.lock();
        RegDeleteKeyA(state->queue_key, name);
      } else {
        ++position;
        ++failures;
      }
    }
    if (!state->WaitToRescan(state->options.rescan_interval_ms)) {
      std::lock_guard<std::mutex> hold(state->lock);
      state->thread_state = kMailIdle;
      state->changed.notify_all();
      return;
    }
  }
}

// The local date in long format, two spaces, and the local time.
GUserText DateAndTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  GUserText date;
  date.FormatDate(&now, nullptr, 2);
  GUserText time;
  time.FormatTime(&now, nullptr, 0);
  date += "  ";
  date += time;
  return date;
}

std::string MultiString(const std::vector<std::string>& entries) {
  std::string bytes;
  for (const std::string& entry : entries) {
    bytes += entry;
    bytes.push_back('\0');
  }
  bytes.push_back('\0');
  return bytes;
}

}  // namespace

void SetMailOptions(const MailOptions& options) {
  std::lock_guard<std::mutex> hold(g_current_lock);
  g_options = options;
}

int MailThreadState() {
  std::shared_ptr<MailState> state = Current();
  if (!state) return kMailNotStarted;
  std::lock_guard<std::mutex> hold(state->lock);
  return state->thread_state;
}

BOOL StartMail() {
  if (Current()) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  auto state = std::make_shared<MailState>();
  {
    std::lock_guard<std::mutex> hold(g_current_lock);
    state->options = g_options;
  }
  std::string mail_path = std::string(kBatchServiceKey) + kMailKeyName;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, mail_path.c_str(), 0, nullptr, 0,
                                KEY_READ | KEY_WRITE, nullptr, &state->queue_key, nullptr);
  if (result != ERROR_SUCCESS) {
    state->queue_key = nullptr;
    SetLastError(static_cast<DWORD>(result));
    return FALSE;
  }
  HKEY service_key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBatchServiceKey, 0, KEY_READ, &service_key) ==
      ERROR_SUCCESS) {
    char host[1024];
    DWORD size = sizeof(host);
    DWORD type = 0;
    if (RegQueryValueExA(service_key, kSmtpHostValue, nullptr, &type, reinterpret_cast<BYTE*>(host),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ && size > 0) {
      host[size < sizeof(host) ? size : sizeof(host) - 1] = '\0';
      state->relay_host = host;
    }
    RegCloseKey(service_key);
  }
  WSADATA data;
  state->sockets_started = WSAStartup(MAKEWORD(1, 1), &data) == 0;
  state->thread_state = kMailIdle;
  {
    std::lock_guard<std::mutex> hold(g_current_lock);
    g_current = state;
  }
  SetQueueMailRoutine(&QueueJobMail);
  KickMailThread();
  return TRUE;
}

void StopMail() {
  std::shared_ptr<MailState> state;
  {
    std::lock_guard<std::mutex> hold(g_current_lock);
    state.swap(g_current);
  }
  if (!state) return;
  std::unique_lock<std::mutex> hold(state->lock);
  state->enabled = false;
  state->changed.notify_all();
  state->changed.wait_for(hold, std::chrono::milliseconds(state->options.stop_wait_ms),
                          [&] { return state->thread_state != kMailThreadRunning; });
  state->thread_state = kMailNotStarted;
  // The key and the socket library go with the last holder: here, or the thread still delivering.
}

void KickMailThread() {
  std::shared_ptr<MailState> state = Current();
  if (!state) return;
  std::lock_guard<std::mutex> hold(state->lock);
  if (!state->enabled) return;
  if (state->thread_state == kMailThreadRunning) {
    // A thread waiting to rescan after a failure goes on at once rather than after its wait.
    state->kicked = true;
    state->changed.notify_all();
    return;
  }
  if (state->thread_state != kMailIdle) return;
  state->thread_state = kMailThreadRunning;
  std::thread(RunMailThread, state).detach();
}

BOOL QueueJobMail(const BatchJob& job, int kind, const char* extra) {
  std::shared_ptr<MailState> state = Current();
  if (!state) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  if (kind < kMailPlain || kind > kMailJobAborted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<std::string> names = job.mail_names();
  if (names.empty()) return TRUE;
  const KindTexts& texts = kKinds[kind];
  if (texts.flag != 0 && (job.flags() & texts.flag) == 0) return TRUE;

  char computer[16 + 1] = "";
  DWORD computer_size = sizeof(computer);
  GetComputerNameA(computer, &computer_size);
  HMODULE resources = ResourceModule();
  const std::string id = job.id();

  GUserText subject;
  subject.FormatString(resources, kSubjectString, id.c_str());
  GUserText piece;
  piece.LoadStringResource(resources, texts.subject_suffix);
  subject += piece;

  const std::string job_name = job.job_name();
  const std::string queue_name = job.queue();
  GUserText message;
  message.FormatString(resources, kHeadString, id.c_str(), job_name.c_str(), computer,
                       queue_name.c_str());
  GUserText when = DateAndTime();
  piece.FormatString(resources, texts.body_line, when);
  message += piece;
  UINT closing = texts.closing_line;
  if (kind == kMailJobAborted && job.state() == JobExiting) closing = kAbortedExitingClosing;
  piece = "";
  piece.LoadStringResource(resources, closing);
  message += piece;
  piece = "";
  piece.LoadStringResource(resources, kErrorHeadingString);
  message += piece;
  if (extra) message += extra;

  const std::string recipients = MultiString(names);
  const std::string subject_text = static_cast<const char*>(subject);
  const std::string message_text = static_cast<const char*>(message);

  std::string entry_name = std::string("0") + texts.letter + id;
  HKEY entry = nullptr;
  {
    std::lock_guard<std::mutex> hold(state->lock);
    for (;;) {
      DWORD disposition = 0;
      LONG result = RegCreateKeyExA(state->queue_key, entry_name.c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &entry, &disposition);
      if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        return FALSE;
      }
      if (disposition != REG_OPENED_EXISTING_KEY) break;
      RegCloseKey(entry);
      entry = nullptr;
      // Key names do not tell case apart, so the counter runs over 0-9 and A-Z only.
      char& counter = entry_name[0];
      if (counter == 'Z') {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
      }
      counter = counter == '9' ? 'A' : static_cast<char>(counter + 1);
    }
    RegSetValueExA(entry, "Recipient", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(recipients.data()),
                   static_cast<DWORD>(recipients.size()));
    RegSetValueExA(entry, "Message", 0, REG_SZ, reinterpret_cast<const BYTE*>(message_text.c_str()),
                   static_cast<DWORD>(message_text.size() + 1));
    RegSetValueExA(entry, "Subject", 0, REG_SZ, reinterpret_cast<const BYTE*>(subject_text.c_str()),
                   static_cast<DWORD>(subject_text.size() + 1));
  }
  RegCloseKey(entry);
  KickMailThread();
  return TRUE;
}

}  // namespace mail
