// The event log calls: event sources and log readers are handles over the instance's event store;
// ReadEventLogA packs records in the standard layout, and NotifyChangeEventLog watches the
// database files with inotify so that a reader learns of records written by any process.
#include "platform/eventlog.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/kernel_object.h"
#include "core/out_of_memory.h"
#include "core/syscall_table.h"
#include "core/unique_fd.h"
#include "eventlog/eventlog_store.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/instance.h"
#include "platform/sync.h"

namespace platform {
namespace {

// Exposes the event log calls on top of EventStore. A source handle or a reader handle opens its
// own database connection when it is created. ReportEventA validates its arguments, builds an
// EventRecord and passes it through EventSource to the store. ReadEventLogA fetches rows in
// batches and packs them into the caller's buffer, keeping its position in the EventLogReader.
// Calls on one reader are serialised by its lock, while change notification runs on a separate
// thread that shares nothing with the reader but the directory name it was started with.
constexpr DWORD kSignature = 0x654c664c;  // "LfLe"
constexpr DWORD kMaxRecordSize = 0x7FFFF;
constexpr const char kDatabaseName[] = "eventlog.db";

// A null or empty name means this machine. One leading pair of backslashes is skipped and case is
// ignored, so "\\HOST" and "host" both match a computer name of "Host".
bool IsLocalServer(LPCSTR server) {
  if (!server || !*server) return true;
  const char* name = server;
  if (name[0] == '\\' && name[1] == '\\') name += 2;
  return strcasecmp(name, ComputerNameSetting().c_str()) == 0;
}

// The length of a SID in its binary form, or 0 when it is not a valid SID.
size_t SidLength(const BYTE* sid) {
  if (sid[0] != 1 || sid[1] > 15) return 0;  // revision 1, at most 15 sub-authorities
  // Eight fixed bytes, then four for each sub-authority: a SID with one sub-authority takes 12
  // bytes, and the largest accepted, with 15, takes 68.
  return 8 + 4 * static_cast<size_t>(sid[1]);
}

class EventSource : public KernelObject {
 public:
  EventSource(std::unique_ptr<EventStore> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  bool Report(EventRecord& record) {
    // Append inserts a row and then asks the connection for the last inserted key. The lock keeps
    // another thread using this handle from inserting between the two, which would give the wrong
    // record number.
    std::lock_guard<std::mutex> guard(lock_);
    record.source = name_;
    return store_->Append(record);
  }

 private:
  std::mutex lock_;
  std::unique_ptr<EventStore> store_;
  std::string name_;
};

// Sets a duplicated event handle whenever a file of the event database changes.
class ChangeWatcher {
 public:
  static std::unique_ptr<ChangeWatcher> Start(const std::string& directory, HANDLE event) {
    // Non-blocking mode is what lets the read loop in Run end once the queue is drained; a
    // blocking descriptor would hang there and never look at the stop event.
    UniqueFd notify(sys::InotifyInit1(IN_CLOEXEC | IN_NONBLOCK));
    if (!notify.valid()) {
      FailWithErrno(errno);
      return nullptr;
    }
    // The directory is watched rather than the files because the write-ahead log can be removed
    // and created again while the watch lasts. Run picks out the relevant names.
    if (sys::InotifyAddWatch(notify.get(), directory.c_str(),
                             IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      FailWithErrno(errno, ErrnoContext::kPath);
      return nullptr;
    }
    UniqueFd stop(sys::Eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) {
      FailWithErrno(errno);
      return nullptr;
    }
    HANDLE copy = nullptr;
    // The watcher signals its own duplicate, so the caller may close the original event handle
    // while the thread is still running.
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return nullptr;
    std::unique_ptr<ChangeWatcher> watcher(
        new (std::nothrow) ChangeWatcher(std::move(notify), std::move(stop), copy));
    // Until a watcher exists nothing else owns the duplicated handle, so this path closes it by
    // hand; later failures leave that to the destructor.
    if (!watcher) {
      CloseHandle(copy);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // The watcher's destructor closes what it holds when its thread cannot be had.
    try {
      // The thread starts only after every member is built, and it uses a raw pointer. That stays
      // valid because the destructor joins the thread before any member goes away.
      watcher->thread_ = std::thread([w = watcher.get()] { w->Run(); });
    } catch (const std::system_error& error) {
      SetLastError(Win32FromErrno(error.code().value(), ErrnoContext::kThread));
      return nullptr;
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return watcher;
  }

  // The order matters: the write wakes Run from its endless poll, the join waits for it to finish,
  // and only then is the event closed, since Run may still be setting it. A watcher whose thread
  // never started skips the join.
  ~ChangeWatcher() {
    uint64_t one = 1;
    (void)!sys::Write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    CloseHandle(event_);
  }

 private:
  ChangeWatcher(UniqueFd notify, UniqueFd stop, HANDLE event)
      : notify_(std::move(notify)), stop_(std::move(stop)), event_(event) {}

  void Run() {
    // The alignment allows the buffer to be read as inotify_event structures, and 4096 bytes leave
    // room for at least one event with the longest file name.
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      struct pollfd fds[2] = {{notify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (sys::Poll(fds, 2, -1) < 0) {
        // An interrupted wait is simply retried. Another poll error ends the thread, and the
        // destructor can still join it.
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked before the notifications, so a pending shutdown is not delayed by a busy
      // directory.
      if (fds[1].revents) return;
      bool changed = false;
      ssize_t n;
      while ((n = sys::Read(notify_.get(), buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + n;) {
          auto* event = reinterpret_cast<struct inotify_event*>(at);
          // Readers touch only the shared-memory file, so watching the database and its
          // write-ahead log sees writes and nothing a reader does.
          if (event->len && (std::strcmp(event->name, kDatabaseName) == 0 ||
                             std::strcmp(event->name, "eventlog.db-wal") == 0))
            changed = true;
          // Events vary in size: len counts the name together with its padding, so both parts must
          // be skipped to land on the next header.
          at += sizeof(struct inotify_event) + event->len;
        }
      }
      // The event is set once per drained batch, so a burst of writes may wake the reader only
      // once. A woken reader should therefore read on until the end of the log.
      if (changed) SetEvent(event_);
    }
  }

  UniqueFd notify_;
  UniqueFd stop_;
  HANDLE event_;
  std::thread thread_;
};

// State of one open log. The lock guards the read position and the watcher, and is held around
// each use of the store.
class EventLogReader : public KernelObject {
 public:
  EventLogReader(std::unique_ptr<EventStore> store, std::string directory)
      : store_(std::move(store)), directory_(std::move(directory)) {}

  std::mutex lock;
  std::unique_ptr<EventStore> store_;
  std::string directory_;
  // False until a record has been delivered. While it is false, the first sequential read picks
  // its starting end of the log from the direction flag.
  bool positioned = false;
  ULONGLONG last = 0;  // number of the record read last
  std::unique_ptr<ChangeWatcher> watcher;
};

// Rounds up to a multiple of four: 63 becomes 64, and 64 stays 64.
DWORD Align4(DWORD value) { return (value + 3) & ~3u; }

// Must mirror Pack step by step, because callers check buffer space with this result. With a
// 56-byte header, source "App", computer "PC", no SID, one string "hi" and two data bytes: 56+4+3
// is 63, aligned to 64; plus 3 and 2 is 69, aligned to 72; the trailing length makes 76.
DWORD PackedSize(const EventRecord& r) {
  DWORD size = sizeof(EVENTLOGRECORD) + r.source.size() + 1 + r.computer.size() + 1;
  size = Align4(size) + r.user_sid.size();
  for (const std::string& s : r.strings) size += s.size() + 1;
  size += r.data.size();
  return Align4(size) + sizeof(DWORD);
}

// Writes exactly PackedSize(r) bytes, which the caller must have available at out. The header is
// filled in as the offsets become known and copied in last, by memcpy, so out needs no particular
// alignment.
void Pack(const EventRecord& r, BYTE* out) {
  DWORD length = PackedSize(r);
  // Clears the alignment gaps, which would otherwise carry whatever the caller's buffer held
  // before.
  std::memset(out, 0, length);
  EVENTLOGRECORD header{};
  header.Length = length;
  header.Reserved = kSignature;
  header.RecordNumber = r.record_number;
  header.TimeGenerated = r.time_generated;
  header.TimeWritten = r.time_written;
  header.EventID = r.event_id;
  header.EventType = r.type;
  header.NumStrings = static_cast<WORD>(r.strings.size());
  header.EventCategory = r.category;
  DWORD at = sizeof(EVENTLOGRECORD);
  std::memcpy(out + at, r.source.c_str(), r.source.size() + 1);
  at += r.source.size() + 1;
  std::memcpy(out + at, r.computer.c_str(), r.computer.size() + 1);
  at = Align4(at + r.computer.size() + 1);
  // Set even without a SID; the length is then 0 and the offset equals that of the strings.
  header.UserSidOffset = at;
  header.UserSidLength = r.user_sid.size();
  if (!r.user_sid.empty()) std::memcpy(out + at, r.user_sid.data(), r.user_sid.size());
  at += r.user_sid.size();
  header.StringOffset = at;
  for (const std::string& s : r.strings) {
    std::memcpy(out + at, s.c_str(), s.size() + 1);
    at += s.size() + 1;
  }
  header.DataOffset = at;
  header.DataLength = r.data.size();
  if (!r.data.empty()) std::memcpy(out + at, r.data.data(), r.data.size());
  std::memcpy(out, &header, sizeof header);
  // The length is repeated in the last four bytes, so a program can step backwards from the end of
  // one record to its start.
  std::memcpy(out + length - sizeof(DWORD), &length, sizeof length);
}

std::unique_ptr<EventStore> OpenStore() { return EventStore::Open(InstancePath(kDatabaseName)); }

}  // namespace
}  // namespace platform

using platform::EventLogReader;
using platform::EventRecord;
using platform::EventSource;

// The source name lives only in the handle; nothing is written to the database until an event is
// reported.
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  return platform::OrOutOfMemory<HANDLE>(nullptr, [&]() -> HANDLE {
    if (!source || !*source) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (!platform::IsLocalServer(server)) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return nullptr;
    }
    auto store = platform::OpenStore();
    if (!store) return nullptr;
    return platform::InsertHandle(std::make_shared<EventSource>(std::move(store), source));
  });
}

BOOL DeregisterEventSource(HANDLE source) {
  if (!platform::LookupHandleAs<EventSource>(source)) return FALSE;
  return CloseHandle(source);
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID data) {
  return platform::OrOutOfMemory<BOOL>(FALSE, [&]() -> BOOL {
    auto object = platform::LookupHandleAs<EventSource>(source);
    if (!object) return FALSE;
    // The type must be exactly one of these values; a combination of their bits is refused.
    switch (type) {
      case EVENTLOG_SUCCESS:
      case EVENTLOG_ERROR_TYPE:
      case EVENTLOG_WARNING_TYPE:
      case EVENTLOG_INFORMATION_TYPE:
      case EVENTLOG_AUDIT_SUCCESS:
      case EVENTLOG_AUDIT_FAILURE:
        break;
      default:
        return platform::Fail(ERROR_INVALID_PARAMETER);
    }
    if ((num_strings && !strings) || (data_size && !data)) {
      return platform::Fail(ERROR_INVALID_PARAMETER);
    }
    EventRecord record;
    record.event_id = event_id;
    record.type = type;
    record.category = category;
    record.computer = platform::ComputerNameSetting();
    if (user_sid) {
      const BYTE* sid = static_cast<const BYTE*>(user_sid);
      size_t length = platform::SidLength(sid);
      if (!length) return platform::Fail(ERROR_INVALID_SID);
      record.user_sid.assign(sid, sid + length);
    }
    for (WORD i = 0; i < num_strings; ++i) {
      if (!strings[i]) return platform::Fail(ERROR_INVALID_PARAMETER);
      record.strings.emplace_back(strings[i]);
    }
    if (data_size) {
      const BYTE* bytes = static_cast<const BYTE*>(data);
      record.data.assign(bytes, bytes + data_size);
    }
    // Report sets the source again, but the size check below needs it now, since the name counts
    // towards the packed length.
    record.source = object->name();
    if (platform::PackedSize(record) > platform::kMaxRecordSize) {
      return platform::Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD now = static_cast<DWORD>(std::time(nullptr));
    record.time_generated = now;
    record.time_written = now;
    return object->Report(record) ? TRUE : FALSE;
  });
}

// The log name is only checked for null; every name opens the same set of records.
HANDLE OpenEventLogA(LPCSTR server, LPCSTR log_name) {
  return platform::OrOutOfMemory<HANDLE>(nullptr, [&]() -> HANDLE {
    if (!log_name) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (!platform::IsLocalServer(server)) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return nullptr;
    }
    auto store = platform::OpenStore();
    if (!store) return nullptr;
    return platform::InsertHandle(
        std::make_shared<EventLogReader>(std::move(store), platform::InstanceRoot()));
  });
}

BOOL CloseEventLog(HANDLE log) {
  if (!platform::LookupHandleAs<EventLogReader>(log)) return FALSE;
  return CloseHandle(log);
}

BOOL ReadEventLogA(HANDLE log, DWORD flags, DWORD record_offset, LPVOID buffer, DWORD bytes_to_read,
                   DWORD* bytes_read, DWORD* min_bytes_needed) {
  auto reader = platform::LookupHandleAs<EventLogReader>(log);
  if (!reader) return FALSE;
  bool sequential = flags & EVENTLOG_SEQUENTIAL_READ;
  bool seek = flags & EVENTLOG_SEEK_READ;
  bool forwards = flags & EVENTLOG_FORWARDS_READ;
  bool backwards = flags & EVENTLOG_BACKWARDS_READ;
  // Comparing the paired flags for equality refuses both "neither" and "both". A null buffer is
  // accepted with a size of 0, which lets a caller ask for the space the next record needs.
  if (sequential == seek || forwards == backwards || !bytes_read || !min_bytes_needed ||
      (bytes_to_read && !buffer)) {
    return platform::Fail(ERROR_INVALID_PARAMETER);
  }
  *bytes_read = 0;
  *min_bytes_needed = 0;
  std::lock_guard<std::mutex> guard(reader->lock);
  ULONGLONG from;
  if (seek) {
    bool exists = false;
    if (!reader->store_->Exists(record_offset, &exists)) return FALSE;
    if (!exists) return platform::Fail(ERROR_INVALID_PARAMETER);
    // ReadFrom excludes its starting number, so the start is moved one step back. Seeking record 5
    // passes 4 forwards or 6 backwards, and both return 5 first. Widening before the arithmetic
    // keeps the largest DWORD from wrapping.
    from = forwards ? ULONGLONG(record_offset) - 1 : ULONGLONG(record_offset) + 1;
  } else if (reader->positioned) {
    from = reader->last;
  } else {
    // Backwards starts from the largest signed 64-bit value, because the store binds the number as
    // a signed integer; all ones would become -1 and match nothing.
    from = forwards ? 0 : ~ULONGLONG(0) >> 1;
  }
  BYTE* out = static_cast<BYTE*>(buffer);
  DWORD used = 0;
  for (;;) {
    std::vector<EventRecord> records;
    if (!reader->store_->ReadFrom(from, forwards, 32, &records)) return FALSE;
    if (records.empty()) break;
    for (const EventRecord& record : records) {
      DWORD size = platform::PackedSize(record);
      // used never exceeds bytes_to_read, so the subtraction cannot wrap. With 200 bytes and
      // records of 76, two fit (152) and the third is left for the next call. Only when the first
      // record does not fit does the call fail and report the size needed.
      if (size > bytes_to_read - used) {
        if (used == 0) {
          *min_bytes_needed = size;
          return platform::Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        *bytes_read = used;
        return TRUE;
      }
      platform::Pack(record, out + used);
      used += size;
      from = record.record_number;
      reader->positioned = true;
      // Advances only past records already packed. Seek reads move it as well, so a later
      // sequential read continues from there.
      reader->last = from;
    }
  }
  // The position is left alone at the end of the log, so a later forward read picks up records
  // added since.
  if (used == 0) return platform::Fail(ERROR_HANDLE_EOF);
  *bytes_read = used;
  return TRUE;
}

BOOL GetNumberOfEventLogRecords(HANDLE log, PDWORD count) {
  auto reader = platform::LookupHandleAs<EventLogReader>(log);
  if (!reader) return FALSE;
  if (!count) return platform::Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(reader->lock);
  return reader->store_->Summary(count, nullptr) ? TRUE : FALSE;
}

BOOL GetOldestEventLogRecord(HANDLE log, PDWORD oldest) {
  auto reader = platform::LookupHandleAs<EventLogReader>(log);
  if (!reader) return FALSE;
  if (!oldest) return platform::Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(reader->lock);
  return reader->store_->Summary(nullptr, oldest) ? TRUE : FALSE;
}

BOOL NotifyChangeEventLog(HANDLE log, HANDLE event) {
  auto reader = platform::LookupHandleAs<EventLogReader>(log);
  if (!reader) return FALSE;
  // The new watcher is started before the old one is touched, so a failure leaves the existing
  // notification in place.
  auto watcher = platform::ChangeWatcher::Start(reader->directory_, event);
  if (!watcher) return FALSE;
  std::lock_guard<std::mutex> guard(reader->lock);
  // Destroys any previous watcher, which waits for its thread while the lock is held. This cannot
  // deadlock, because Run never takes the reader's lock.
  reader->watcher = std::move(watcher);
  return TRUE;
}

DWORD platform::CheckEventLogIntegrity(std::string* problems) {
  std::string ignored;
  if (!problems) problems = &ignored;
  return platform::OrOutOfMemory<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
    auto store = platform::OpenStore();
    if (!store) return GetLastError();
    return store->IntegrityCheck(problems);
  });
}
