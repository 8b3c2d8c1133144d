// The table of admitted connections: per-account counts, deadlines and the watcher thread that
// disconnects connections whose deadline has passed. The watcher sleeps until the earliest
// deadline; it is woken only when a deadline earlier than that one appears.
#include "request/connections.h"

#include <map>
#include <string>

#include "host/event_report.h"
#include "platform/account.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/pipe_peer.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "qclient/protocol.h"
#include "request/limits.h"

namespace {

// How often a warning about one account's refused connections may be written.
constexpr ULONGLONG kRefusalReportInterval = 60'000;  // ms
constexpr ULONGLONG kNoDeadline = ~0ull;

struct Entry {
  std::string account;               // the client's SID, bytes as they are
  ULONGLONG deadline = kNoDeadline;  // GetTickCount64 time
  bool disconnected = false;
  bool replying = false;   // its status and reply are being written
  bool streaming = false;  // a file transfer's data is on its way, in either direction
};

// Refusals of one kind, reported at most once a minute with how many there were meanwhile.
struct Refusals {
  ULONGLONG last_report = 0;
  bool reported = false;
  DWORD since_report = 0;

  // Counts one refusal; true (with the count to report, this one included) when a report is due.
  bool Count(DWORD* count) {
    ++since_report;
    ULONGLONG now = GetTickCount64();
    if (reported && now - last_report < kRefusalReportInterval) return false;
    *count = since_report;
    since_report = 0;
    last_report = now;
    reported = true;
    return true;
  }
};

struct Table {
  CRITICAL_SECTION lock;
  std::map<HANDLE, Entry> entries;    // every admitted connection: at most max_connections
  std::map<std::string, DWORD> held;  // per account; an account's entry goes with its last one
  bool closing = false;
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  bool watcher_running = false;
  ULONGLONG watcher_due = kNoDeadline;  // when the watcher wakes up by itself
  Refusals account_refusals;            // an account at its limit
  Refusals server_refusals;             // the service at its limit
  Table() { InitializeCriticalSection(&lock); }
};

Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

class Locked {
 public:
  explicit Locked(Table& table) : table_(table) { EnterCriticalSection(&table_.lock); }
  ~Locked() { LeaveCriticalSection(&table_.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Table& table_;
};

void DisconnectLocked(HANDLE pipe, Entry& entry) {
  if (entry.disconnected) return;
  // A file cut off on its way must not look like its whole to the receiving client: the cut is
  // abortive (without waiting for the client, under the table's lock).
  if (entry.streaming)
    platform::AbortPipeConnectionNow(pipe);
  else
    DisconnectNamedPipe(pipe);
  entry.disconnected = true;
  entry.deadline = kNoDeadline;
}

DWORD WINAPI WatchDeadlines(LPVOID) {
  Table& table = TheTable();
  for (;;) {
    DWORD wait = INFINITE;
    {
      Locked locked(table);
      ULONGLONG now = GetTickCount64();
      ULONGLONG earliest = kNoDeadline;
      for (auto& [pipe, entry] : table.entries) {
        if (entry.deadline <= now) DisconnectLocked(pipe, entry);
        if (entry.deadline < earliest) earliest = entry.deadline;
      }
      table.watcher_due = earliest;
      if (earliest != kNoDeadline) {
        ULONGLONG left = earliest - now;
        wait = left < INFINITE ? static_cast<DWORD>(left) : INFINITE - 1;
      }
    }
    WaitForSingleObject(table.wake, wait);
  }
}

// Starts the watcher on first need; a failure is tried again at the next admission.
void EnsureWatcherLocked(Table& table) {
  if (table.watcher_running) return;
  HANDLE thread = CreateThread(nullptr, 0, WatchDeadlines, nullptr, 0, nullptr);
  if (!thread) return;
  CloseHandle(thread);
  table.watcher_running = true;
  table.watcher_due = 0;  // it looks at the table as soon as it runs
}

void SetDeadlineLocked(Table& table, Entry& entry, DWORD milliseconds) {
  if (entry.disconnected) return;
  entry.deadline = milliseconds == INFINITE ? kNoDeadline : GetTickCount64() + milliseconds;
  if (entry.deadline < table.watcher_due) {
    table.watcher_due = entry.deadline;
    SetEvent(table.wake);
  }
}

std::string AccountName(const std::string& account) {
  char name[256] = {}, domain[256] = {};
  DWORD name_length = sizeof name, domain_length = sizeof domain;
  SID_NAME_USE use;
  std::string sid = account;  // LookupAccountSidA takes a non-const SID
  if (LookupAccountSidA(nullptr, sid.data(), name, &name_length, domain, &domain_length, &use))
    return std::string(domain) + "\\" + name;
  return "(an account without a name)";
}

}  // namespace

DWORD AdmitConnection(HANDLE pipe) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD length = 0;
  if (!platform::GetNamedPipeClientSid(pipe, sid, sizeof sid, &length)) {
    DWORD error = GetLastError();
    return error ? error : ERROR_PIPE_NOT_CONNECTED;
  }
  std::string account(reinterpret_cast<const char*>(sid), length);
  RequestLimits limits = CurrentRequestLimits();
  Table& table = TheTable();
  enum { kNoReport, kAccountReport, kServerReport } report = kNoReport;
  DWORD refused = 0;
  {
    Locked locked(table);
    if (table.closing) return BATCH_ERR_SERVER_STOPPING;
    auto held = table.held.find(account);
    DWORD account_held = held == table.held.end() ? 0 : held->second;
    if (account_held >= limits.account_connections) {
      if (table.account_refusals.Count(&refused)) report = kAccountReport;
    } else if (table.entries.size() >= limits.max_connections) {
      // The account is within its share, but the service holds all the connections it may.
      if (table.server_refusals.Count(&refused)) report = kServerReport;
    } else {
      ++table.held[account];
      Entry& entry = table.entries[pipe];
      entry = Entry{account};
      EnsureWatcherLocked(table);
      SetDeadlineLocked(table, entry, limits.request_timeout_ms);
      return 0;
    }
  }
  std::string count = std::to_string(refused);
  if (report == kAccountReport) {
    std::string name = AccountName(account);
    std::string limit = std::to_string(limits.account_connections);
    ReportEventText(0, EVENTLOG_WARNING_TYPE, kEventConnectionsRefused, nullptr, 0,
                    {name.c_str(), limit.c_str(), count.c_str()}, nullptr);
  } else if (report == kServerReport) {
    std::string limit = std::to_string(limits.max_connections);
    ReportEventText(0, EVENTLOG_WARNING_TYPE, kEventServerConnectionsRefused, nullptr, 0,
                    {limit.c_str(), count.c_str()}, nullptr);
  }
  return ERROR_PIPE_BUSY;
}

void SetConnectionDeadline(HANDLE pipe, DWORD milliseconds) {
  Table& table = TheTable();
  Locked locked(table);
  auto it = table.entries.find(pipe);
  if (it != table.entries.end()) SetDeadlineLocked(table, it->second, milliseconds);
}

void ReleaseConnection(HANDLE pipe) {
  Table& table = TheTable();
  Locked locked(table);
  auto it = table.entries.find(pipe);
  if (it == table.entries.end()) return;
  auto held = table.held.find(it->second.account);
  if (held != table.held.end() && --held->second == 0) table.held.erase(held);
  table.entries.erase(it);
}

void BeginReply(HANDLE pipe, DWORD milliseconds) {
  Table& table = TheTable();
  Locked locked(table);
  auto it = table.entries.find(pipe);
  if (it == table.entries.end()) return;
  it->second.replying = true;
  SetDeadlineLocked(table, it->second, milliseconds);
}

void BeginTransferStream(HANDLE pipe) {
  Table& table = TheTable();
  Locked locked(table);
  auto it = table.entries.find(pipe);
  if (it != table.entries.end()) it->second.streaming = true;
}

void CloseWaitingConnections() {
  Table& table = TheTable();
  Locked locked(table);
  table.closing = true;
  for (auto& [pipe, entry] : table.entries)
    if (!entry.replying) DisconnectLocked(pipe, entry);
}

void CloseAllConnections() {
  Table& table = TheTable();
  Locked locked(table);
  table.closing = true;
  for (auto& [pipe, entry] : table.entries) DisconnectLocked(pipe, entry);
}

void OpenConnections() {
  Table& table = TheTable();
  Locked locked(table);
  table.closing = false;
}
